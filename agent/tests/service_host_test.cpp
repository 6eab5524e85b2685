// The service host on a scripted manager (the races the manager stand-in cannot stage), and the role
// table with recording bodies.
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <tolvane/agent/lib/async_runtime.hpp>
#include <tolvane/agent/service.hpp>
#include <tolvane/harness/harness.hpp>

namespace tolvane::agent {
namespace {

using namespace std::chrono_literals;
using platform::ServiceError;
using platform::ServiceStatus;
namespace state = platform::service_state;

// The cases tell failures apart by the text, which the expected log lines repeat. The code 6 is
// the same for every scripted failure and no case looks at it.
ServiceError scripted_error(std::string text) {
  return ServiceError{6, std::move(text)};
}

// A manager that runs the service main on a thread of its own, as the dispatcher does, records every
// report and fails the calls a case names.
class ScriptedManager final : public ServiceManager {
 public:
  // These switches are set before dispatch_service and read on the service thread without the
  // lock. Starting that thread orders the writes before the reads, so they must not change once
  // the dispatch has begun.
  bool fail_registration = false;
  std::optional<std::uint32_t> fail_report_state;
  std::vector<std::uint32_t> controls_during_registration;

  // Runs main on a fresh thread with the service name as its single argument and joins it. The
  // call therefore returns after the service main has ended, which lets a case read its results
  // without racing that thread.
  std::expected<void, ServiceError> start_dispatcher(std::string_view name, Main main) override {
    dispatched_name = std::string(name);
    std::thread service_thread([&] { main({std::string(name)}); });
    service_thread.join();
    return {};
  }

  std::expected<Handle, ServiceError> register_handler(std::string_view name, Handler handler) override {
    registered_name = std::string(name);
    // A refusal leaves handler_ empty and delivers none of the early controls, so a later
    // control() would answer 1061.
    if (fail_registration) return std::unexpected(scripted_error("registration refused"));
    {
      // The lock covers the assignment alone. A handler may report a status, and set_status takes
      // the same non-recursive mutex, so calling the handler under the lock could deadlock.
      std::lock_guard lock(mutex_);
      handler_ = handler;
    }
    // Controls that arrive before the host holds its handle.
    for (auto code : controls_during_registration)
      registration_results.push_back(handler(code));
    // The host gets its handle after the early controls have been answered, which is what stages
    // the race. set_status expects this same 7 with every report.
    return 7;
  }

  std::expected<void, ServiceError> set_status(Handle handle, const ServiceStatus& status) override {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(handle, 7u);
    // Recorded before the failure is decided, so a refused report still shows in the transcript:
    // the case whose running report fails expects "RUNNING".
    reports_.push_back(status);
    // An empty fail_report_state is unequal to every state, so by default no report fails.
    if (fail_report_state == status.current_state) return std::unexpected(scripted_error("report refused"));
    return {};
  }

  // Delivers a control as the manager would, on the caller's thread. The handler is copied under
  // the lock and called outside it, because its own report comes back through set_status.
  std::uint32_t control(std::uint32_t code) {
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      handler = handler_;
    }
    return handler ? handler(code) : 1061;
  }

  // Returns a copy taken under the lock, so the caller can walk the reports while another thread
  // adds more.
  std::vector<ServiceStatus> reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }

  // Polled from the body's thread while the heartbeat is still reporting, hence the lock. The
  // state is compared too, because checkpoint numbers count for stop pending reports alone here.
  bool has_checkpoint(std::uint32_t checkpoint) const {
    std::lock_guard lock(mutex_);
    for (const auto& r : reports_)
      if (r.current_state == state::kStopPending && r.checkpoint == checkpoint) return true;
    return false;
  }

  // Written on the service thread without the lock and read by the tests after the join in
  // start_dispatcher.
  std::string dispatched_name, registered_name;
  std::vector<std::uint32_t> registration_results;

 private:
  // Guards handler_ and reports_ alone. It is mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  Handler handler_;
  std::vector<ServiceStatus> reports_;
};

// The reports in short: "RUNNING", "CP1" (the handler's stop pending), "HB" (the heartbeat's run of
// checkpoints 2, 3, ..., checked to rise by one), "STOPPED0"/"STOPPED1". Every report's fixed fields are
// checked on the way.
std::string transcript(const std::vector<ServiceStatus>& reports) {
  std::string out;
  // Checkpoint 1 belongs to the handler's own stop pending report, so the heartbeat's run starts
  // at 2.
  std::uint32_t next_heartbeat = 2;
  for (const auto& r : reports) {
    EXPECT_EQ(r.service_type, 0x10u);
    EXPECT_EQ(r.service_specific_exit_code, 0u);
    EXPECT_EQ(r.wait_hint, 30000u);
    // Controls are accepted in the running state alone; a pending or stopped report must carry 0.
    EXPECT_EQ(r.controls_accepted, r.current_state == state::kRunning ? 5u : 0u);
    std::string word;
    if (r.current_state == state::kRunning) {
      word = "RUNNING";
    } else if (r.current_state == state::kStopped) {
      EXPECT_EQ(r.checkpoint, 0u);
      word = "STOPPED" + std::to_string(r.win32_exit_code);
    } else if (r.current_state == state::kStopPending && r.checkpoint == 1) {
      word = "CP1";
    } else if (r.current_state == state::kStopPending) {
      EXPECT_EQ(r.checkpoint, next_heartbeat) << "heartbeat checkpoints rise by one from 2";
      // The count moves on before the repeated word is dropped, so collapsed reports are checked
      // too. Running, checkpoints 1, 2, 3, 4 and stopped with exit code 0 give "RUNNING CP1 HB
      // STOPPED0".
      ++next_heartbeat;
      if (out.ends_with("HB")) continue;
      word = "HB";
    } else {
      // No case expects this word. A state outside the known three shows up in the comparison by
      // its number instead of being dropped silently.
      word = "STATE" + std::to_string(r.current_state);
    }
    out += (out.empty() ? "" : " ") + word;
  }
  return out;
}

// The first two end without waiting for a stop. The third holds the body open until the heartbeat
// has reported checkpoint 3, so that "HB" is certain to be in the transcript.
enum class Body { EndsAtOnce, Fails, WaitsForStopThenLingers };
// InBody sends the controls one after another; TwoThreads starts one thread per control so that
// they can overlap.
enum class Controls { InBody, TwoThreads };

// Inputs first, expectations after. Cases name just the fields that differ from the defaults, and
// designated initializers must keep the order of declaration, so a new field has to go where the
// cases can still name it in order.
struct HostCase {
  std::string name;
  std::vector<std::uint32_t> during_registration;
  std::vector<std::uint32_t> controls;  // delivered from the body's thread while it runs
  Controls how = Controls::InBody;
  Body body = Body::EndsAtOnce;
  bool fail_registration = false;
  std::optional<std::uint32_t> fail_report_state;
  bool fail_heartbeat_thread = false;
  // Expected:
  std::vector<std::uint32_t> results;  // of the registration-time controls, then of the body's
  // Compared with transcript(); an empty text means that nothing was reported at all, as after a
  // refused registration.
  std::string reports;
  bool body_runs = true;
  std::vector<std::string> log;
};

// Each row is one whole run of dispatch_service on a manager of its own. What the handler
// answered, what was reported, what was logged and whether the body ran are then compared with the
// row.
TEST(ServiceHost, ControlSequencesGiveTheirReportsAndResults) {
  const std::string failed = std::string(kServiceFailedPrefix);
  const std::vector<HostCase> cases = {
      {.name = "stop before the handle is published",
       .during_registration = {1},
       .body = Body::WaitsForStopThenLingers,
       .results = {0},
       .reports = "RUNNING HB STOPPED0"},
      {.name = "stop then stop",
       .controls = {1, 1},
       .body = Body::WaitsForStopThenLingers,
       .results = {0, 0},
       .reports = "RUNNING CP1 HB STOPPED0"},
      {.name = "stop then shutdown",
       .controls = {1, 5},
       .body = Body::WaitsForStopThenLingers,
       .results = {0, 0},
       .reports = "RUNNING CP1 HB STOPPED0"},
      {.name = "stop and shutdown from two threads",
       .controls = {1, 5},
       .how = Controls::TwoThreads,
       .body = Body::WaitsForStopThenLingers,
       .results = {0, 0},
       .reports = "RUNNING CP1 HB STOPPED0"},
      {.name = "interrogate", .controls = {4}, .results = {0}, .reports = "RUNNING STOPPED0"},
      {.name = "pause, continue, parameter change, session change, undefined",
       .controls = {2, 3, 6, 14, 200},
       .results = {120, 120, 120, 120, 120},
       .reports = "RUNNING STOPPED0"},
      {.name = "a body ending by itself", .reports = "RUNNING STOPPED0"},
      {.name = "a failing body",
       .body = Body::Fails,
       .reports = "RUNNING STOPPED1",
       .log = {failed + "boom"}},
      {.name = "registration failure",
       .fail_registration = true,
       .reports = "",
       .body_runs = false,
       .log = {failed + "registration refused"}},
      {.name = "running report failure",
       .fail_report_state = state::kRunning,
       .reports = "RUNNING",
       .body_runs = false,
       .log = {failed + "report refused"}},
      {.name = "stopped report failure",
       .body = Body::Fails,
       .fail_report_state = state::kStopped,
       .reports = "RUNNING STOPPED1",
       .log = {failed + "boom", failed + "report refused"}},
      {.name = "heartbeat thread refused",
       .fail_heartbeat_thread = true,
       .reports = "RUNNING STOPPED1",
       .body_runs = false,
       .log = {failed +
               "cannot start the stop heartbeat thread: Resource temporarily unavailable (os error 11)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedManager manager;
    manager.fail_registration = c.fail_registration;
    manager.fail_report_state = c.fail_report_state;
    manager.controls_during_registration = c.during_registration;
    std::mutex log_mutex;
    std::vector<std::string> log;
    std::vector<std::uint32_t> results;
    std::atomic<bool> body_ran = false;
    // Stays empty when the body does not run, so the comparison with true at the end also fails if
    // an early stop kept the body from starting.
    std::optional<bool> stop_completed_at_start;

    ServiceHostOptions options;
    // Short enough for checkpoints 2 and 3 to arrive well inside the ten seconds that a lingering
    // body waits.
    options.heartbeat_period = 5ms;
    options.log = [&](std::string_view line) {
      std::lock_guard lock(log_mutex);
      log.emplace_back(line);
    };
    // Other cases leave start_thread as the options have it, so their heartbeat runs on a real
    // thread.
    if (c.fail_heartbeat_thread)
      options.start_thread = [](std::function<void()>) -> std::expected<std::thread, std::error_code> {
        // On Linux this condition is EAGAIN, number 11, which the expected log line spells out as
        // "os error 11".
        return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
      };
    auto run = [&](const ServiceRole& role, StopFuture stop) -> RoleResult {
      body_ran = true;
      EXPECT_EQ(role.config, std::optional<std::string>("agent.json"));
      // Read before the body sends controls of its own, so it is true here just when the stop came
      // during registration.
      stop_completed_at_start = stop.completed();
      if (c.how == Controls::TwoThreads) {
        // Each thread writes its own preallocated element, so no lock is needed and the results
        // keep the order of the controls, whichever thread finishes first.
        std::vector<std::uint32_t> out(c.controls.size());
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < c.controls.size(); ++i)
          threads.emplace_back([&, i] { out[i] = manager.control(c.controls[i]); });
        for (auto& t : threads)
          t.join();
        results.insert(results.end(), out.begin(), out.end());
      } else {
        for (auto code : c.controls)
          results.push_back(manager.control(code));
      }
      if (c.body == Body::Fails) return std::unexpected(RoleError{"boom"});
      if (c.body == Body::WaitsForStopThenLingers) {
        EXPECT_TRUE(stop.wait_for(10s));
        // A future also completes when its sender goes away, so this tells a stop that was sent
        // from a sender that vanished.
        EXPECT_TRUE(stop.sent());
        // Winding down until the heartbeat has reported twice.
        EXPECT_TRUE(harness::wait_until([&] { return manager.has_checkpoint(3); }, 10s));
      }
      return {};
    };
    auto dispatched = dispatch_service(manager, {"service", "agent.json"}, run, options);
    // Holds for the failing cases too: the scripted dispatcher itself succeeds, and a failure
    // inside the service main shows in the log and the reports.
    ASSERT_TRUE(dispatched.has_value());
    EXPECT_EQ(manager.dispatched_name, "TolvaneAgent");
    EXPECT_EQ(body_ran.load(), c.body_runs);
    // Registration-time answers come first, the order in which a row lists its results.
    std::vector<std::uint32_t> all = manager.registration_results;
    all.insert(all.end(), results.begin(), results.end());
    EXPECT_EQ(all, c.results);
    EXPECT_EQ(transcript(manager.reports()), c.reports);
    EXPECT_EQ(log, c.log);
    if (!c.during_registration.empty()) {
      EXPECT_EQ(stop_completed_at_start, std::optional<bool>(true));
    }
  }
}

TEST(ServiceHost, HandlerOutlivesTheServiceMain) {
  // The manager may deliver a control after the service main has returned; the handler's state is its
  // own, so the answer touches nothing freed (the sanitizer build checks).
  ScriptedManager manager;
  ServiceHostOptions options;
  options.log = [](std::string_view) {};
  ASSERT_TRUE(dispatch_service(
      manager, {"proxy-service", "d"}, [](const ServiceRole&, StopFuture) -> RoleResult { return {}; },
      options));
  EXPECT_EQ(manager.registered_name, "TolvaneProxy");
  // dispatch_service has returned, so the service thread is joined and the body is gone. The
  // answers must be those given during a run: 0 for 1 and 4, 120 for 2.
  EXPECT_EQ(manager.control(1), 0u);
  EXPECT_EQ(manager.control(4), 0u);
  EXPECT_EQ(manager.control(2), 120u);
}

TEST(ServiceHost, HeartbeatSleepEndsWithTheBody) {
  // With an hour's period, the stopped report still follows the body's end at once.
  ScriptedManager manager;
  ServiceHostOptions options;
  options.heartbeat_period = std::chrono::hours(1);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(dispatch_service(
      manager, {"service", "c"}, [](const ServiceRole&, StopFuture) -> RoleResult { return {}; }, options));
  // Thirty seconds leaves room for a slow machine yet is far below the hour that an uninterrupted
  // sleep would take.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_EQ(transcript(manager.reports()), "RUNNING STOPPED0");
}

// ---- Roles ----

struct RoleCase {
  std::vector<std::string> args;
  std::string service_name;
  std::optional<std::string> config;
  // Rows fill these by position, so their order matters. At most one is true in a row, and
  // proxy_runtime is true exactly in the rows where one is.
  bool proxy_service, upgrade, maintenance, fallback;
  bool proxy_runtime;
  std::string body;
};

// Checks first what the arguments select, then runs the selected body through run_service with
// recorders in place of the four proxy bodies. No arguments, "service" and "Service" all give the
// agent role, and words after the configuration are ignored.
TEST(ServiceRoles, ArgumentsChooseNameFlagsRuntimeAndBody) {
  const std::vector<RoleCase> cases = {
      {{}, "TolvaneAgent", std::nullopt, false, false, false, false, false, "serve_local_api"},
      {{"service"}, "TolvaneAgent", std::nullopt, false, false, false, false, false, "serve_local_api"},
      {{"service", "c.json", "extra"},
       "TolvaneAgent",
       "c.json",
       false,
       false,
       false,
       false,
       false,
       "serve_local_api"},
      {{"Service", "c.json"}, "TolvaneAgent", "c.json", false, false, false, false, false, "serve_local_api"},
      {{"proxy-service", "D"}, "TolvaneProxy", "D", true, false, false, false, true, "run_proxy_host"},
      {{"proxy-upgrade-service", "P"},
       "TolvaneIngressUpgrade",
       "P",
       false,
       true,
       false,
       false,
       true,
       "drive_upgrade_journal"},
      {{"proxy-maintenance-service", "C"},
       "TolvaneIngressUpgrade",
       "C",
       false,
       false,
       true,
       false,
       true,
       "run_upgrade_coordinator"},
      {{"proxy-upgrade-fallback-service", "M"},
       "TolvaneIngressFallback",
       "M",
       false,
       false,
       false,
       true,
       true,
       "run_previous_agent"},
      {{"proxy-upgrade-fallback-service"},
       "TolvaneIngressFallback",
       std::nullopt,
       false,
       false,
       false,
       true,
       true,
       "run_previous_agent"},
  };
  harness::TempDir dir;  // an empty proxy state: no upgrade pending
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    auto role = ServiceRole::from_arguments(c.args);
    EXPECT_EQ(role.service_name(), c.service_name);
    EXPECT_EQ(role.config, c.config);
    EXPECT_EQ(role.proxy_service, c.proxy_service);
    EXPECT_EQ(role.upgrade, c.upgrade);
    EXPECT_EQ(role.maintenance, c.maintenance);
    EXPECT_EQ(role.fallback, c.fallback);
    EXPECT_EQ(role.proxy_runtime(), c.proxy_runtime);
    EXPECT_EQ(role.body_name(), c.body);
    // Rows without a configuration or without the proxy runtime stop here; the recorders below
    // cover the proxy bodies alone.
    if (!role.config || !role.proxy_runtime()) continue;

    // The body that runs gets CONFIG unchanged, its stop future and the role's runtime.
    role.config = (dir.path() / *role.config).string();
    std::string ran;
    std::size_t blocking_threads = 0;
    // The name is captured by value because the returned body outlives this call's parameter. The
    // other captures refer to the loop's locals, which live until run_service has returned.
    auto record = [&](std::string name) {
      return
          [&, name](AsyncRuntime& runtime, const std::filesystem::path& path, StopFuture stop) -> RoleResult {
            ran = name;
            blocking_threads = runtime.options().max_blocking_threads;
            EXPECT_EQ(path, *role.config);
            EXPECT_TRUE(stop.completed());  // its sender went away below
            // An error with the body's name shows that run_service hands back what the body
            // returned rather than a result of its own.
            return std::unexpected(RoleError{name + " ended"});
          };
    };
    RoleBodies bodies = built_in_role_bodies();
    bodies.run_proxy_host = record("run_proxy_host");
    bodies.drive_upgrade_journal = record("drive_upgrade_journal");
    bodies.run_upgrade_coordinator = record("run_upgrade_coordinator");
    bodies.run_previous_agent = record("run_previous_agent");
    const host::SystemCommandRunner runner;
    // The sender is destroyed when the lambda returns, which completes the future without a stop
    // being sent. A structured binding is not moved implicitly on return, hence the explicit move.
    StopFuture stop = [] {
      auto [sender, future] = make_stop_channel();
      return std::move(future);
    }();
    auto result = run_service(role, std::move(stop), RoleHost{.bodies = bodies, .runner = runner});
    EXPECT_EQ(ran, c.body);
    // Stays 0 if no recorder ran, so this also fails when the body was skipped.
    EXPECT_EQ(blocking_threads, 32u);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, c.body + " ended");
  }
}

TEST(ServiceRoles, MissingConfigFailsBeforeAnythingRuns) {
  const host::SystemCommandRunner runner;
  // The word alone leaves the configuration empty; the agent role and the proxy roles must give
  // the same error.
  for (const char* word : {"service", "proxy-service", "proxy-upgrade-service"}) {
    auto result = run_service(ServiceRole::from_arguments({word}), StopFuture(), RoleHost{.runner = runner});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, "configuration path required");
  }
}

// The maintenance role runs its body: with no attempt in flight it goes to the worker turns, which need
// PowerShell from the system directory.
TEST(ServiceRoles, MaintenanceRoleNeedsSystemRoot) {
  harness::TempDir dir;
  const host::SystemCommandRunner runner;
  const char* saved = std::getenv("SystemRoot");
  // Copied before unsetenv, which may invalidate the pointer that getenv returned.
  const std::optional<std::string> system_root = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::unsetenv("SystemRoot");
  auto result = run_service(
      ServiceRole::from_arguments({"proxy-maintenance-service", (dir.path() / "agent.json").string()}),
      StopFuture(), RoleHost{.runner = runner});
  // Restored before the assertions, because a failed ASSERT leaves the test at once and later
  // tests would run without the variable.
  if (system_root) ::setenv("SystemRoot", system_root->c_str(), 1);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text, "SystemRoot required");
}

// The upgrade and fallback roles run their bodies: a preparation that is not there ends each with the
// read error naming it, and leaves no journal behind.
TEST(ServiceRoles, UpgradeRolesEndOnAMissingPreparation) {
  harness::TempDir dir;
  const host::SystemCommandRunner runner;
  const std::string manifest = (dir.path() / "preparation.json").string();
  for (const char* word : {"proxy-upgrade-service", "proxy-upgrade-fallback-service"}) {
    auto result =
        run_service(ServiceRole::from_arguments({word, manifest}), StopFuture(), RoleHost{.runner = runner});
    ASSERT_FALSE(result.has_value()) << word;
    EXPECT_EQ(result.error().text, "No such file or directory (os error 2): " + manifest) << word;
  }
  // Asked after both roles have run, so neither may have left the file.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "journal.json"));
}

}  // namespace
}  // namespace tolvane::agent
