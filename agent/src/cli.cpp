#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <tolvane/agent/admission.hpp>
#include <tolvane/agent/adoption/adopted_config.hpp>
#include <tolvane/agent/adoption/run.hpp>
#include <tolvane/agent/backup.hpp>
#include <tolvane/agent/bootstrap/release_checks.hpp>
#include <tolvane/agent/bootstrap/run_task.hpp>
#include <tolvane/agent/cli.hpp>
#include <tolvane/agent/control/operations_summary.hpp>
#include <tolvane/agent/enrollment.hpp>
#include <tolvane/agent/lib/async_runtime.hpp>
#include <tolvane/agent/lib/config.hpp>
#include <tolvane/agent/local_api.hpp>
#include <tolvane/agent/proxy/proxy_publication.hpp>
#include <tolvane/agent/proxy_service/proxy_host.hpp>
#include <tolvane/agent/proxy_upgrade/coordinator.hpp>
#include <tolvane/agent/proxy_upgrade/installation.hpp>
#include <tolvane/agent/secrets_command.hpp>
#include <tolvane/agent/service.hpp>
#include <tolvane/agent/transfer/transfer.hpp>
#include <tolvane/appliance/error.hpp>
#include <tolvane/build_info.hpp>
#include <tolvane/host/backend_options.hpp>
#include <tolvane/host/quadlet.hpp>
#include <tolvane/json/json.hpp>
#include <tolvane/platform/log.hpp>
#include <tolvane/platform/text.hpp>
#include <tolvane/platform/threads.hpp>
#include <tolvane/proxy-control/worker/worker.hpp>
#include <tolvane/zor-client/grpc_exit.hpp>

#include "command_identity.hpp"

namespace tolvane::agent {

namespace {

using Args = std::vector<std::string>;
using Handler = CliResult (*)(AsyncRuntime&, const Args&);

constexpr std::string_view kUsage =
    "tolvane-agent bootstrap CONFIG ENROLLMENT.json | enroll CONFIG ENROLLMENT.json | check CONFIG | status "
    "CONFIG | backup CONFIG | admit CONFIG COMMAND.pb CORRELATION | import-secrets CONFIG SECRETS.json | run "
    "CONFIG | proxy CONFIG | proxy-activate CONFIG ARTIFACT_ID | service CONFIG | proxy-service CONFIG "
    "(Windows "
    "service hosts)\n";

void print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

CliResult version(AsyncRuntime&, const Args&) {
  print("tolvane-agent " + std::string(build_info::version) + " (" + std::string(build_info::revision) +
        ")\n");
  return {};
}

CliResult transfer_requires_linux() {
  return std::unexpected(CliError::message("appliance transfer requires Linux"));
}

// An unsigned 32-bit decimal with an optional leading "+", as process ids are given on the command line.
std::expected<uint32_t, CliError> parse_u32(std::string_view text) {
  if (text.empty()) return std::unexpected(CliError{"ParseIntError { kind: Empty }"});
  std::string_view digits = text;
  if (digits[0] == '+' && digits.size() > 1) digits.remove_prefix(1);
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(CliError{"ParseIntError { kind: InvalidDigit }"});
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > 0xFFFFFFFFull) return std::unexpected(CliError{"ParseIntError { kind: PosOverflow }"});
  }
  return static_cast<uint32_t>(v);
}

// The probe's unit files as one compact JSON object on one line, so a script can compare it byte for byte.
CliResult quadlet_probe(AsyncRuntime&, const Args&) {
  auto printed = host::quadlet_preflight_json();
  if (!printed) return std::unexpected(CliError::message(printed.error().display()));
  print(*printed);
  return {};
}

CliResult backend_options(AsyncRuntime& runtime, const Args&) {
  auto report =
      runtime.spawn_blocking([] { return host::discover_backend_options(host::SystemCommandRunner()); })
          .get();
  if (!report) return std::unexpected(CliError::message(report.error().display()));
  print(host::backend_options_pretty(*report) + "\n");
  return {};
}

// A refusal sentence is shown quoted; an operating-system, JSON or appliance error as its own text.
CliError config_error(const ConfigError& error) {
  if (error.kind == ConfigError::Kind::Message) return CliError::message(error.display());
  return CliError{error.display()};
}

CliResult init_config(AsyncRuntime&, const Args& args) {
  if (auto written = write_default_config(args[1]); !written)
    return std::unexpected(config_error(written.error()));
  return {};
}

CliResult check(AsyncRuntime& runtime, const Args& args) {
  auto checked = runtime.spawn_blocking([&] { return check_configuration_and_identity(args[1]); }).get();
  if (!checked) return checked;
  print("configuration and identity valid\n");
  return {};
}

// Registers the appliance with the control plane; prints nothing.
CliResult enroll(AsyncRuntime& runtime, const Args& args) {
  return runtime.spawn_blocking([&] { return enroll_command(args[1], args[2]); }).get();
}

// The operations summary from the store alone: no credentials, no appliance lock. A missing database is
// created empty.
CliResult status(AsyncRuntime& runtime, const Args& args) {
  auto config = load_config(args[1]);
  if (!config) return std::unexpected(config_error(config.error()));
  auto summary = runtime
                     .spawn_blocking([&]() -> std::expected<json::Value, CliError> {
                       auto store = store::open_store(config->database, 64);
                       if (!store) return std::unexpected(CliError::message(store.error().display()));
                       auto s = summarize_operations(*store, config->appliance);
                       if (!s) return std::unexpected(CliError::message(s.error().display()));
                       return std::move(*s);
                     })
                     .get();
  if (!summary) return std::unexpected(summary.error());
  print(json::write_json_value(*summary) + "\n");
  return {};
}

// Admits the command envelope stored in a file, as the control plane's session would admit it.
CliResult admit(AsyncRuntime& runtime, const Args& args) {
  auto operation =
      runtime.spawn_blocking([&] { return admit_command_file(args[1], args[2], args[3]); }).get();
  if (!operation) return std::unexpected(operation.error());
  print("accepted operation " + std::to_string(*operation) + "\n");
  return {};
}

// One backup of the installed appliance's PostgreSQL, on the blocking pool; no appliance lock.
CliResult backup(AsyncRuntime& runtime, const Args& args) {
  auto done = runtime.spawn_blocking([&] { return backup_command(args[1]); }).get();
  if (!done) return done;
  print("Postgres backup completed and validated\n");
  return {};
}

// The configuration of an adopted host, created from its legacy source manifest; no lock.
CliResult adoption_config(AsyncRuntime& runtime, const Args& args) {
  auto written =
      runtime.spawn_blocking([&] { return write_adopted_config(args[1], args[2], release_checks()); }).get();
  if (!written) return std::unexpected(CliError::message(written.error().display()));
  return {};
}

// Runs or resumes the adoption of the legacy installation to its commit, under the appliance lock.
CliResult adopt(AsyncRuntime& runtime, const Args& args) {
  auto config = load_config(args[1]);
  if (!config) return std::unexpected(config_error(config.error()));
  auto adopted =
      runtime.spawn_blocking([&] { return run_adoption(*config, args[2], args[3], release_checks()); }).get();
  if (!adopted) return std::unexpected(CliError::message(adopted.error().display()));
  print("legacy appliance adoption committed\n");
  return {};
}

// Stores the two database passwords of SECRETS.json; prints nothing.
CliResult import_secrets(AsyncRuntime& runtime, const Args& args) {
  return runtime.spawn_blocking([&] { return import_secrets_command(args[1], args[2]); }).get();
}

CliResult transfer_result(const std::expected<void, CommandError>& done) {
  if (!done) return std::unexpected(command_failure(done.error()));
  return {};
}

// The description of the installed appliance on standard output; no lock, nothing changed.
CliResult transfer_describe(AsyncRuntime& runtime, const Args& args) {
  auto description = runtime
                         .spawn_blocking([&] {
                           const ReleaseThreadOpenssl release_thread_openssl;
                           return describe_transfer_source(args[1]);
                         })
                         .get();
  if (!description) return std::unexpected(command_failure(description.error()));
  print(*description);
  return {};
}

CliResult transfer_prepare_images(AsyncRuntime& runtime, const Args& args) {
  return transfer_result(runtime
                             .spawn_blocking([&] {
                               const ReleaseThreadOpenssl release_thread_openssl;
                               return prepare_transfer_images(args[1]);
                             })
                             .get());
}

// Blocks one thread of the pool for at most the step's deadline.
CliResult transfer_activate_step(AsyncRuntime& runtime, const Args& args) {
  return transfer_result(runtime
                             .spawn_blocking([&] {
                               const ReleaseThreadOpenssl release_thread_openssl;
                               return activate_transfer_step(args[1], args[2]);
                             })
                             .get());
}

CliResult proxy_worker(AsyncRuntime& runtime, const Args& args) {
  auto pid = parse_u32(args[3]);
  if (!pid) return std::unexpected(pid.error());
  proxy_control::prepare_worker_process(runtime.io(), runtime.options().worker_threads);
  if (auto ran = proxy_control::run_worker_link(runtime.io(), args[1], args[2], *pid); !ran)
    return std::unexpected(CliError::from(ran.error()));
  return {};
}

// Ctrl+C as a stop signal: the handler only writes to a pipe; a thread of its own turns that into the
// stop. SIGTERM, what a process manager or `kill` sends, stops the same graceful way. An interrupt that
// cannot be registered stops at once.
class InterruptStop {
 public:
  InterruptStop() {
    auto [sender, future] = make_stop_channel();
    future_ = std::move(future);
    if (::pipe2(pipe_, O_CLOEXEC) != 0) return;  // the sender goes away: the stop completes at once
    write_end_.store(pipe_[1]);
    struct sigaction action {};
    action.sa_handler = [](int) {
      const char byte = 1;
      [[maybe_unused]] auto n = ::write(write_end_.load(), &byte, 1);
    };
    ::sigemptyset(&action.sa_mask);
    for (int number : kStopSignals)
      if (::sigaction(number, &action, nullptr) != 0) return;
    watcher_ = std::thread([this, sender = std::move(sender)]() mutable {
      char byte = 0;
      while (::read(pipe_[0], &byte, 1) < 0 && errno == EINTR) {
      }
      sender.send();
    });
  }
  ~InterruptStop() {
    for (int number : kStopSignals)
      (void)::signal(number, SIG_DFL);
    if (pipe_[1] >= 0) ::close(pipe_[1]);  // ends the watcher's read
    if (watcher_.joinable()) watcher_.join();
    if (pipe_[0] >= 0) ::close(pipe_[0]);
  }
  InterruptStop(const InterruptStop&) = delete;
  InterruptStop& operator=(const InterruptStop&) = delete;
  StopFuture take() { return std::move(future_); }

 private:
  static constexpr std::array<int, 2> kStopSignals = {SIGINT, SIGTERM};
  static inline std::atomic<int> write_end_{-1};
  int pipe_[2] = {-1, -1};
  StopFuture future_;
  std::thread watcher_;
};

// The agent's body in the foreground on `endpoint` until Ctrl+C: no seeding, no upgrade gate, no log file.
CliResult serve_until_interrupt(AsyncRuntime& runtime, const Config& config, std::string_view endpoint) {
  // A client that goes away must not end the agent.
  (void)::signal(SIGPIPE, SIG_IGN);
  InterruptStop interrupt;
  auto served = serve_local_api(runtime, config, endpoint, interrupt.take());
  if (served) return {};
  if (served.error().refusal) return std::unexpected(CliError::message(served.error().display()));
  return std::unexpected(CliError{served.error().display()});
}

CliResult run(AsyncRuntime& runtime, const Args& args) {
  auto config = load_config(args[1]);
  if (!config) return std::unexpected(config_error(config.error()));
  return serve_until_interrupt(runtime, *config, kDefaultControlEndpoint);
}

// As `run`, on the pipe named by the second argument.
CliResult serve(AsyncRuntime& runtime, const Args& args) {
  auto config = load_config(args[1]);
  if (!config) return std::unexpected(config_error(config.error()));
  return serve_until_interrupt(runtime, *config, args[2]);
}

// Enrollment, then the local provisioning under the same appliance lock.
CliResult bootstrap(AsyncRuntime& runtime, const Args& args) {
  auto done =
      runtime.spawn_blocking([&] { return bootstrap_command(args[1], args[2], agent_local_provisioning()); })
          .get();
  if (!done) return done;
  print("appliance identity, local credentials and ingress provisioned\n");
  return {};
}

CliResult host_result(const std::expected<void, proxy_control::IoError>& ran) {
  if (!ran) return std::unexpected(CliError::from(ran.error()));
  return {};
}

// The proxy host in the foreground until Ctrl+C.
CliResult proxy(AsyncRuntime& runtime, const Args& args) {
  auto config = load_config(args[1]);
  if (!config) return std::unexpected(config_error(config.error()));
  const host::SystemCommandRunner runner;
  if (auto prepared = prepare_proxy_state_dir(runner, *config); !prepared) return host_result(prepared);
  InterruptStop interrupt;
  return host_result(run_proxy_host(runtime, runner, proxy_state_dir(*config), interrupt.take()));
}

// The proxy host with no stop: it runs until it fails or the process is ended.
CliResult proxy_daemon(AsyncRuntime& runtime, const Args& args) {
  const host::SystemCommandRunner runner;
  auto [never_sent, stop] = make_stop_channel();
  return host_result(run_proxy_host(runtime, runner, args[1], std::move(stop)));
}

CliResult proxy_activate(AsyncRuntime& runtime, const Args& args) {
  auto config = load_config(args[1]);
  if (!config) return std::unexpected(config_error(config.error()));
  auto answer = runtime
                    .spawn_blocking([&] {
                      return stage_and_activate_worker(new_proxy_client(proxy_state_dir(*config)), args[2]);
                    })
                    .get();
  if (!answer) return std::unexpected(CliError::from(answer.error()));
  print(json::write_json_value(*answer) + "\n");
  return {};
}

// The installation package's verbs. They print nothing: the package judges them by their exit status.
template <class Verb>
CliResult installation_verb(Verb verb) {
  auto executable = running_executable();
  if (!executable) return std::unexpected(CliError{executable.error().message()});
  static const host::SystemCommandRunner kRunner;
  const InstallationHost host{.runner = kRunner, .executable = *executable};
  if (auto done = verb(host); !done) {
    const UpgradeError& error = done.error();
    if (error.kind == UpgradeError::Kind::Message) return std::unexpected(CliError::message(error.display()));
    return std::unexpected(CliError{error.display()});
  }
  return {};
}

CliResult proxy_upgrade_capture_verb(AsyncRuntime&, const Args& args) {
  return installation_verb([&](const InstallationHost& host) {
    return proxy_upgrade_capture(host, args[1], args[2], args[3], args[4]);
  });
}

CliResult proxy_upgrade_start_services_verb(AsyncRuntime&, const Args& args) {
  return installation_verb(
      [&](const InstallationHost& host) { return proxy_upgrade_start_services(host, args[1], args[2]); });
}

CliResult proxy_upgrade_uninstall_services_verb(AsyncRuntime&, const Args& args) {
  return installation_verb(
      [&](const InstallationHost& host) { return proxy_upgrade_uninstall_services(host, args[1], args[2]); });
}

CliError upgrade_error(const UpgradeError& error) {
  if (error.kind == UpgradeError::Kind::Message) return CliError::message(error.display());
  return CliError{error.display()};
}

// The coordinator in the foreground until the attempt is committed, it fails or hands off, or Ctrl+C.
CliResult drive_upgrade(const Args& args, bool once) {
  InterruptStop interrupt;
  StopFuture stop = interrupt.take();
  const host::SystemCommandRunner runner;
  PlatformUpgradeSteps steps(runner);
  CoordinatorHost coordinator{
      .steps = steps,
      .wait_second = [&stop] { return stop.wait_for(std::chrono::seconds(1)); },
      .print = {},
  };
  // Inline on this thread, which outlives every step and lock process the loop starts.
  if (auto driven = drive_upgrade_journal(args[1], once, coordinator); !driven)
    return std::unexpected(upgrade_error(driven.error()));
  return {};
}

CliResult proxy_upgrade(AsyncRuntime&, const Args& args) {
  return drive_upgrade(args, false);
}

CliResult proxy_upgrade_once(AsyncRuntime&, const Args& args) {
  return drive_upgrade(args, true);
}

CliResult proxy_upgrade_status(AsyncRuntime&, const Args& args) {
  auto line = upgrade_status_line(args[1]);
  if (!line) return std::unexpected(upgrade_error(line.error()));
  print(*line);
  return {};
}

// Whether a command may open a control-plane channel. Such a command leaves grpc's teardown running on
// grpc's own threads when it returns; the process must not exit under it.
enum class Channel : std::uint8_t { None, ControlPlane };

struct Command {
  std::string_view word;
  std::size_t arguments;  // the word included
  Handler handler;
  Channel channel = Channel::None;
};

// Words gated by the migration hold, whatever their number of operands.
constexpr std::array<std::string_view, 7> kHoldWords = {"run",    "serve",     "adopt",      "enroll",
                                                        "backup", "bootstrap", "init-config"};

const std::array<Command, 29> kCommands = {{
    {"quadlet-probe", 1, quadlet_probe},
    {"backend-options", 1, backend_options},
    {"--version", 1, version},
    {"version", 1, version},
    {"proxy-upgrade", 2, proxy_upgrade},
    {"proxy-upgrade-once", 2, proxy_upgrade_once},
    {"proxy-upgrade-status", 2, proxy_upgrade_status},
    {"proxy", 2, proxy},
    {"init-config", 2, init_config},
    {"proxy-daemon", 2, proxy_daemon},
    {"check", 2, check},
    {"backup", 2, backup},
    {"status", 2, status},
    {"run", 2, run, Channel::ControlPlane},
    {"proxy-upgrade-start-services", 3, proxy_upgrade_start_services_verb},
    {"proxy-upgrade-uninstall-services", 3, proxy_upgrade_uninstall_services_verb},
    {"serve", 3, serve, Channel::ControlPlane},
    {"adoption-config", 3, adoption_config},
    {"proxy-activate", 3, proxy_activate},
    {"bootstrap", 3, bootstrap, Channel::ControlPlane},
    {"import-secrets", 3, import_secrets},
    {"enroll", 3, enroll, Channel::ControlPlane},
    {"proxy-worker", 4, proxy_worker},
    {"adopt", 4, adopt},
    {"admit", 4, admit},
    {"proxy-upgrade-capture", 5, proxy_upgrade_capture_verb},
    {"transfer-describe", 2, transfer_describe},
    {"transfer-prepare-images", 2, transfer_prepare_images},
    {"transfer-activate-step", 3, transfer_activate_step},
}};

const Command* find_command(const Args& args) {
  if (args.empty()) return nullptr;
  for (const Command& c : kCommands)
    if (c.word == args[0] && c.arguments == args.size()) return &c;
  return nullptr;
}

// grpc ends a channel on its own threads after the last handle to it is gone, and the release of the
// library that follows runs grpc's cleanup on a detached thread; an exit during either races OpenSSL's
// exit cleanup and can crash the process after the command has succeeded. Commands that never touch
// grpc do not wait (and do not start grpc's bookkeeping by asking).
//
// Even then grpc's cleanup thread and its event engine's threads are detached and may still be ending: one
// that ends during the exit, after OpenSSL's exit cleanup has let go of the thread key that would free its
// per-thread state (the error queue and random generators a failed handshake left it), leaks that state.
// So the process exits only once this is its last thread; grpc's threads are gone within milliseconds.
void await_grpc_teardown() {
  constexpr std::chrono::seconds kGrpcExitLimit{30};
  constexpr std::chrono::seconds kThreadExitLimit{10};
  if (!zor_client::await_grpc_shutdown(kGrpcExitLimit))
    platform::log_message("control-plane channel still shutting down at exit");
  else if (!platform::await_single_thread(kThreadExitLimit))
    platform::log_message("threads still running at exit");
}

void await_channel_teardown(const Command* command) {
  if (command == nullptr || command->channel != Channel::ControlPlane) return;
  await_grpc_teardown();
}

constexpr std::array<std::string_view, 4> kTransferWords = {"migration", "activate", "export", "import"};

constexpr std::array<std::string_view, 5> kServiceWords = {
    "service", "proxy-service", "proxy-upgrade-service", "proxy-maintenance-service",
    "proxy-upgrade-fallback-service"};

// The service words run under the service manager; started any other way, the dispatcher cannot connect
// and says so.
CliResult run_service_host(const Args& args) {
  // A service lives long and talks to peers that may go away; a closed socket is an error, not a signal.
  ::signal(SIGPIPE, SIG_IGN);
  auto dispatched =
      dispatch_service(system_service_manager(), args, [](const ServiceRole& role, StopFuture stop) {
        const host::SystemCommandRunner runner;
        return run_service(role, std::move(stop), RoleHost{.runner = runner});
      });
  if (!dispatched)
    return std::unexpected(CliError{"IO error in winapi call: " + dispatched.error().display()});
  // The agent's own role keeps control-plane sessions; the proxy roles never open a channel.
  if (!ServiceRole::from_arguments(args).proxy_runtime()) await_grpc_teardown();
  return {};
}

}  // namespace

CliError CliError::message(std::string_view text) {
  return CliError{appliance::debug_quoted(text)};
}

CliError CliError::system(std::error_code code) {
  return CliError{code.message() + " (os error " + std::to_string(code.value()) + ")"};
}

CliResult run_cli(AsyncRuntime& runtime, std::vector<std::string> args) {
  if (args.empty()) {
    print(kUsage);
    return {};
  }
  const std::string& word = args[0];
  for (std::string_view hold : kHoldWords)
    if (word == hold) {
      if (auto gate = check_migration_hold(); !gate) return std::unexpected(CliError::message(gate.error()));
      break;
    }
  for (std::string_view transfer : kTransferWords)
    if (word == transfer) return transfer_requires_linux();
  if (const Command* command = find_command(args)) return command->handler(runtime, args);
  return std::unexpected(CliError::message(kInvalidArguments));
}

int agent_main(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; ++i)
    args.emplace_back(argv[i]);
  CliResult result;
  bool utf8 =
      std::all_of(args.begin(), args.end(), [](const std::string& a) { return platform::valid_utf8(a); });
  if (!utf8) {
    result = std::unexpected(CliError::message("command-line arguments must be valid Unicode text"));
  } else if (!args.empty() &&
             std::find(kServiceWords.begin(), kServiceWords.end(), args[0]) != kServiceWords.end()) {
    result = run_service_host(args);
  } else {
    bool proxy = !args.empty() && args[0].size() >= 5 && args[0].starts_with("proxy");
    auto runtime = proxy ? build_proxy_runtime() : build_default_runtime();
    if (!runtime) {
      result = std::unexpected(CliError::system(runtime.error()));
    } else {
      const Command* command = find_command(args);
      // On the entry thread: a command that serves for the process's life (a proxy worker) must not hold
      // one of the runtime's threads, of which a proxy process may have only one.
      result = run_cli(**runtime, std::move(args));
      runtime->reset();
      await_channel_teardown(command);
    }
  }
  if (result) return 0;
  std::string line = "Error: " + result.error().rendering + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return 1;
}

}  // namespace tolvane::agent
