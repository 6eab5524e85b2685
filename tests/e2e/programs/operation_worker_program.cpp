// The operation worker as the run task starts it, for the end-to-end tests: `PROGRAM CONFIG` takes the
// appliance lock, loads the credential bundle, provisions the local runtime, builds the Windows runtime
// context and runs `operation_worker_main` until SIGTERM or SIGINT. Its clocks are the host's moved by the
// number of milliseconds in the file that `TOLVANE_TEST_CLOCK_FILE` names, so a test reaches a phase
// deadline by writing that file. `PROGRAM backup CONFIG` is the agent's own `backup` command: the scheduled
// backup starts the running executable with those arguments.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <pthread.h>
#include <signal.h>

#include <tolvane/agent/cli.hpp>
#include <tolvane/agent/executor/operation_worker.hpp>
#include <tolvane/agent/executor/provisioning.hpp>
#include <tolvane/agent/executor/wsl_operation_runtime.hpp>
#include <tolvane/agent/lib/config.hpp>
#include <tolvane/agent/runtime/apply.hpp>
#include <tolvane/platform/log.hpp>
#include <tolvane/store/appliance_lock.hpp>
#include <tolvane/zor-client/credentials.hpp>

namespace {

using namespace tolvane;

// The host's clocks plus an offset the test writes; read on every call, so a change applies at once.
class OffsetClock final : public platform::Clock {
 public:
  explicit OffsetClock(std::string path) : path_(std::move(path)) {}

  [[nodiscard]] std::int64_t wall_ms() const override {
    return platform::system_clock().wall_ms() + offset_ms();
  }
  [[nodiscard]] Monotonic monotonic() const override {
    return platform::system_clock().monotonic() + std::chrono::milliseconds(offset_ms());
  }

 private:
  [[nodiscard]] std::int64_t offset_ms() const {
    if (path_.empty()) return 0;
    std::ifstream in(path_);
    std::int64_t offset = 0;
    if (in >> offset) return offset;
    return 0;
  }
  std::string path_;
};

int fail(std::string_view what, std::string_view why) {
  (void)std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
                     static_cast<int>(why.size()), why.data());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "backup") return agent::agent_main(argc, argv);
  if (argc != 2) return fail("usage", "operation-worker CONFIG | backup CONFIG");

  // The signals are taken by sigwait below, not by a handler: every thread started from here blocks them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  (void)::signal(SIGPIPE, SIG_IGN);

  auto config = agent::load_config(argv[1]);
  if (!config) return fail("config", config.error().display());
  platform::set_log_file(config->state_dir / "agent.log");
  auto lock = store::acquire_appliance_lock(config->database);
  if (!lock) return fail("lock", lock.error().display());
  auto bundle = zor_client::load_credential_bundle(config->credentials);
  if (!bundle) return fail("bundle", bundle.error().display());
  if (auto provisioned = agent::provision_local_runtime(*config); !provisioned)
    return fail("provisioning", provisioned.error().display());

  const char* clock_file = std::getenv("TOLVANE_TEST_CLOCK_FILE");
  static OffsetClock clock(clock_file != nullptr ? clock_file : "");
  auto context = [&]() {
    auto store = store::open_store(config->database, store::kDefaultCapacity);
    if (!store)
      return std::expected<agent::RuntimeContext, std::string>(std::unexpected(store.error().display()));
    auto built = agent::build_wsl_runtime_context(*config, *store, bundle->cluster_uuid,
                                                  bundle->cluster_secret_key, clock);
    if (!built)
      return std::expected<agent::RuntimeContext, std::string>(std::unexpected(built.error().display()));
    return std::expected<agent::RuntimeContext, std::string>(std::move(*built));
  }();
  if (!context) return fail("runtime context", context.error());

  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> ended{false};
  std::expected<void, agent::WorkerError> result;
  std::thread thread([&] {
    result = agent::operation_worker_main(std::move(*context), *config, config->database, stop,
                                          agent::new_connection_status(clock));
    ended.store(true);
  });
  const timespec tick{0, 100'000'000};
  while (!ended.load()) {
    if (sigtimedwait(&signals, nullptr, &tick) > 0) stop->store(true);
  }
  thread.join();
  if (!result) return fail("worker", result.error().display());
  return 0;
}
