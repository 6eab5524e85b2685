// tolvane-test-agent-run run CONFIG [--step-ms N]
// tolvane-test-agent-run service CONFIG [--step-ms N]   (under tolvane-scm)
//
// The agent's body as `run` and the agent service run it: the local API, the run task, its attempts and
// control-plane sessions, with an operation worker that stands in for the executor: it takes steps of
// --step-ms each (default 100) and, like the real one, looks at its stop flag only between steps. Each
// step's end is written to standard error as "worker step ended UNIX_MS". The local provisioning stands
// in too: the bundle, the store and the PostgreSQL credential checked or created. `run` stops at SIGINT.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include <tolvane/agent/lib/async_runtime.hpp>
#include <tolvane/agent/lib/config.hpp>
#include <tolvane/agent/lib/database_credential.hpp>
#include <tolvane/agent/lib/sealing.hpp>
#include <tolvane/agent/local_api.hpp>
#include <tolvane/agent/service.hpp>
#include <tolvane/host/wslc.hpp>
#include <tolvane/platform/clock.hpp>
#include <tolvane/store/store.hpp>
#include <tolvane/zor-client/credentials.hpp>
#include <tolvane/zor-client/grpc_exit.hpp>

using namespace tolvane;

namespace {

agent::RunTaskHooks stand_in_hooks(int step_ms) {
  agent::RunTaskHooks hooks;
  hooks.worker = [step_ms](const agent::RuntimeContext&, const agent::Config&, const std::filesystem::path&,
                           const agent::WorkerStopFlag& stop,
                           const agent::ConnectionStatusHandle&) -> agent::RunTaskResult<> {
    while (!stop->load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
      (void)std::fprintf(stderr, "worker step ended %lld\n",
                         static_cast<long long>(platform::system_clock().wall_ms()));
    }
    return {};
  };
  hooks.provision = [](const agent::Config& config) -> agent::RunTaskResult<> {
    auto bundle = zor_client::load_credential_bundle(config.credentials);
    if (!bundle) return std::unexpected(agent::RunTaskError{bundle.error().display()});
    auto store = store::open_store(config.database, store::kDefaultCapacity);
    if (!store) return std::unexpected(agent::RunTaskError{store.error().display()});
    auto key = agent::get_cluster_key(bundle->cluster_secret_key);
    if (!key) return std::unexpected(agent::RunTaskError{key.error().display()});
    auto client = host::new_wslc_client(config.state_dir, config.slot_probe_ports, std::chrono::seconds(30));
    auto credential =
        agent::ensure_database_credential(*store, bundle->cluster_uuid, *key, *client, config.state_dir);
    if (!credential) return std::unexpected(agent::RunTaskError{credential.error().display()});
    return {};
  };
  return hooks;
}

int run_foreground(const std::string& config_path, int step_ms) {
  // SIGINT is taken by one thread with sigwait; every other thread inherits the blocked mask.
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  (void)pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
  (void)std::signal(SIGPIPE, SIG_IGN);
  auto config = agent::load_config(config_path);
  if (!config) {
    (void)std::fprintf(stderr, "Error: %s\n", config.error().display().c_str());
    return 1;
  }
  auto runtime = agent::build_default_runtime();
  if (!runtime) return 1;
  auto [sender, stop] = agent::make_stop_channel();
  std::thread watcher([&interrupt, sender = std::move(sender)]() mutable {
    int signal_number = 0;
    (void)sigwait(&interrupt, &signal_number);
    sender.send();
  });
  auto served = agent::serve_local_api(**runtime, *config, agent::kDefaultControlEndpoint, std::move(stop),
                                       stand_in_hooks(step_ms));
  runtime->reset();
  // The watcher is still in sigwait when the body failed on its own.
  if (watcher.joinable()) {
    (void)pthread_kill(watcher.native_handle(), SIGINT);
    watcher.join();
  }
  (void)zor_client::await_grpc_shutdown(std::chrono::seconds(30));
  if (!served) {
    (void)std::fprintf(stderr, "Error: %s\n", served.error().display().c_str());
    return 1;
  }
  return 0;
}

int run_as_service(const std::string& config_path, int step_ms) {
  (void)std::signal(SIGPIPE, SIG_IGN);
  agent::RoleBodies bodies = agent::built_in_role_bodies();
  bodies.serve_local_api = [step_ms](agent::AsyncRuntime& runtime, const agent::Config& config,
                                     const std::string& endpoint,
                                     agent::StopFuture stop) -> agent::RoleResult {
    auto served = agent::serve_local_api(runtime, config, endpoint, std::move(stop), stand_in_hooks(step_ms));
    if (!served) return std::unexpected(agent::RoleError{served.error().display()});
    return {};
  };
  const host::SystemCommandRunner runner;
  auto dispatched = agent::dispatch_service(
      agent::system_service_manager(), {"service", config_path},
      [&](const agent::ServiceRole& role, agent::StopFuture stop) {
        return agent::run_service(role, std::move(stop), agent::RoleHost{.bodies = bodies, .runner = runner});
      });
  (void)zor_client::await_grpc_shutdown(std::chrono::seconds(30));
  if (!dispatched) {
    (void)std::fprintf(stderr, "Error: %s\n", dispatched.error().display().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    (void)std::fputs("usage: tolvane-test-agent-run run|service CONFIG [--step-ms N]\n", stderr);
    return 2;
  }
  int step_ms = 100;
  for (int i = 3; i + 1 < argc; i += 2)
    if (std::string(argv[i]) == "--step-ms") step_ms = std::atoi(argv[i + 1]);
  const std::string word = argv[1];
  if (word == "run") return run_foreground(argv[2], step_ms);
  if (word == "service") return run_as_service(argv[2], step_ms);
  return 2;
}
