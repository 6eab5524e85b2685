// The agent's services under the service manager stand-in: the agent started by tolvane-scm from a copy
// in the test's own directory (so that agent.default.json can sit beside it), and the service host with a
// slow body for the stop transcript.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>

#include <tolvane/harness/harness.hpp>
#include <tolvane/json/json.hpp>
#include <tolvane/platform/file_lock.hpp>
#include <tolvane/platform/text.hpp>

#include "agent_config_test.hpp"
#include "service_manager.hpp"

namespace tolvane::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr unsigned long long kEpochTicks = 621355968000000000ull;
const std::string kFailed = "Tolvane Agent service failed: ";
const std::string kCutover = "ingress recovery owns startup until current-boot cutover permission";
// What the agent's body says when its pipe cannot be made: a directory stands where the socket would be.
const std::string kPipeRefused = "local management I/O: Is a directory (os error 21)";

std::string quoted(const fs::path& path) {
  return "\"" + path.string() + "\"";
}

std::string last_line(const std::string& text) {
  auto end = text.find_last_not_of('\n');
  if (end == std::string::npos) return {};
  auto start = text.rfind('\n', end);
  return text.substr(start == std::string::npos ? 0 : start + 1,
                     end - (start == std::string::npos ? 0 : start + 1) + 1);
}

struct ServiceTest : AgentConfigTest {
  fs::path bin = root.path() / "bin";
  fs::path agent = bin / "tolvane-agent";
  fs::path state_dir = root.path() / "agent" / "state";
  tolvane::e2e::ServiceManager services{root.path(), options};

  void SetUp() override {
    AgentConfigTest::SetUp();
    fs::create_directories(bin);
    std::error_code ec;
    fs::create_hard_link(TOLVANE_AGENT_BIN, agent, ec);
    if (ec) fs::copy_file(TOLVANE_AGENT_BIN, agent);
    fs::create_directories(state_dir);
    // The gate runs PowerShell from the system directory, which the host root holds as the stand-in.
    const fs::path powershell = root.path() / "windows/System32/WindowsPowerShell/v1.0";
    fs::create_directories(powershell);
    fs::create_symlink(std::string(TOLVANE_SIM_BIN_DIR) + "/powershell", powershell / "powershell.exe");
    options.env["SystemRoot"] = (root.path() / "windows").string();
  }

  void TearDown() override {
    // Nothing outlives the test: every service is deleted (so no failure action restarts it) and stopped,
    // and its run lock let go.
    const std::vector<std::string> names = services.created();
    services.remove_all();
    for (const auto& name : names) {
      const auto lock = root.path() / "scm" / "run" / (platform::ascii_lowercase(name) + ".lock");
      (void)harness::wait_until(
          [&] { return !fs::exists(lock) || platform::FileLock::try_acquire(lock).has_value(); }, 10s);
    }
  }

  harness::ProgramResult scm(std::vector<std::string> args) { return services.scm(std::move(args)); }
  std::string state(const std::string& name) { return services.state(name); }
  void create(const std::string& name, const std::string& command) {
    auto refused = services.create(name, command);
    ASSERT_FALSE(refused) << *refused;
  }
  std::vector<json::Value> reports(const std::string& name) { return services.reports(name); }

  std::size_t stopped_reports(const std::string& name) {
    auto all = reports(name);
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [](const json::Value& v) {
      return *v.find("state")->as_string() == "STOPPED" && *v.find("source")->as_string() != "manager";
    }));
  }

  std::string service_log(const std::string& name) { return services.log(name); }

  // Starts the service and waits for its stopped report; returns the last line of its standard error.
  std::string run_until_stopped(const std::string& name) {
    const auto before = stopped_reports(name);
    auto r = scm({"start", name});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(harness::wait_until([&] { return stopped_reports(name) > before; }, 60s));
    EXPECT_TRUE(harness::wait_until([&] { return state(name) == "STOPPED"; }, 20s));
    return last_line(service_log(name));
  }

  // TolvaneAgent with the command line `agent service CONFIG`, created or reconfigured.
  void install_agent(const std::string& config_argument) {
    if (std::ranges::find(services.created(), "TolvaneAgent") == services.created().end())
      create("TolvaneAgent", quoted(agent) + " service " + config_argument);
    else
      EXPECT_EQ(scm({"config", "TolvaneAgent", "binPath=", quoted(agent) + " service " + config_argument})
                    .exit_code,
                0);
  }

  // The agent service on CONFIG; the exit code of its stopped report must be 1 (every body ends in an
  // error in these tests).
  std::string run_agent(const std::string& config_argument) {
    install_agent(config_argument);
    auto line = run_until_stopped("TolvaneAgent");
    auto all = reports("TolvaneAgent");
    EXPECT_EQ(*all.back().find("state")->as_string(), "STOPPED");
    EXPECT_EQ(all.back().find("win32_exit_code")->as_u64(), std::optional<std::uint64_t>(1));
    return line;
  }

  // The agent service on CONFIG until it serves its pipe, then stopped; the exit code of its stopped report.
  std::optional<std::uint64_t> serve_then_stop(const std::string& config_argument) {
    install_agent(config_argument);
    const auto before = stopped_reports("TolvaneAgent");
    // The socket of an earlier run stays behind; only a new one shows that this run serves.
    fs::remove(pipe());
    const auto started = scm({"start", "TolvaneAgent"});
    EXPECT_EQ(started.exit_code, 0) << started.err;
    EXPECT_TRUE(harness::wait_until([&] { return harness::unix_socket_listening(pipe()); }, 30s))
        << service_log("TolvaneAgent");
    EXPECT_TRUE(harness::wait_until([&] { return state("TolvaneAgent") == "RUNNING"; }, 10s));
    const std::size_t reports_before_stop = reports("TolvaneAgent").size();
    // A refused stop names its code on standard error; the reports say what the manager saw before it.
    const auto stopped = scm({"stop", "TolvaneAgent"});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err << scm({"query", "TolvaneAgent"}).out
                                    << service_log("TolvaneAgent");
    EXPECT_TRUE(harness::wait_until([&] { return stopped_reports("TolvaneAgent") > before; }, 60s));
    EXPECT_TRUE(harness::wait_until([&] { return state("TolvaneAgent") == "STOPPED"; }, 20s));
    auto all = reports("TolvaneAgent");
    // The stop was reported pending (checkpoint 1 first) before the body had ended.
    std::vector<std::uint64_t> checkpoints;
    for (std::size_t i = reports_before_stop; i < all.size(); ++i)
      if (*all[i].find("state")->as_string() == "STOP_PENDING" &&
          *all[i].find("source")->as_string() != "manager")
        checkpoints.push_back(all[i].find("checkpoint")->as_u64().value_or(0));
    EXPECT_FALSE(checkpoints.empty());
    if (!checkpoints.empty()) {
      EXPECT_EQ(checkpoints.front(), 1u);
    }
    return all.back().find("win32_exit_code")->as_u64();
  }

  fs::path pipe() const { return root.path() / "pipe" / "tolvane-control"; }

  std::string agent_log() {
    const fs::path file = state_dir / "agent.log";
    return fs::exists(file) ? harness::read_file(file) : std::string();
  }

  unsigned long long boot_ticks() {
    const auto ms = std::stoull(harness::read_file(root.path() / "scm" / "last-boot-ms"));
    return kEpochTicks + ms * 10000;
  }
};

TEST_F(ServiceTest, ServiceAloneReportsRunningThenFailsForItsMissingConfiguration) {
  create("TolvaneAgent", quoted(agent) + " service");
  EXPECT_EQ(run_until_stopped("TolvaneAgent"), kFailed + "configuration path required");
  auto all = reports("TolvaneAgent");
  std::vector<std::string> states;
  for (const auto& v : all)
    if (*v.find("source")->as_string() != "manager") states.push_back(*v.find("state")->as_string());
  EXPECT_EQ(states, (std::vector<std::string>{"RUNNING", "STOPPED"}));
  EXPECT_EQ(all.back().find("win32_exit_code")->as_u64(), std::optional<std::uint64_t>(1));
}

TEST_F(ServiceTest, AbsentConfigurationIsSeededOnceFromTheDefaultBesideTheExecutable) {
  const std::string bytes = harness::read_file(config);
  // The default is copied as it is, never parsed: its own spacing survives.
  const std::string default_bytes = bytes + "\n\n";
  harness::write_file(bin / "agent.default.json", default_bytes);
  fs::remove(config);
  EXPECT_EQ(serve_then_stop(quoted(config)), std::optional<std::uint64_t>(0));
  EXPECT_EQ(harness::read_file(config), default_bytes);
  EXPECT_EQ(fs::status(config).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // A changed default is not copied over the configuration that now exists.
  harness::write_file(bin / "agent.default.json", "{\"changed\":true}");
  EXPECT_EQ(serve_then_stop(quoted(config)), std::optional<std::uint64_t>(0));
  EXPECT_EQ(harness::read_file(config), default_bytes);
}

TEST_F(ServiceTest, AbsentConfigurationWithoutDefaultIsNotCreated) {
  fs::remove(config);
  const auto line = run_agent(quoted(config));
  EXPECT_TRUE(line.starts_with(kFailed)) << line;
  EXPECT_NE(line.find("(os error 2)"), std::string::npos) << line;
  EXPECT_FALSE(fs::exists(config));
  EXPECT_EQ(agent_log(), "");  // no configuration, no log file: standard error only
}

TEST_F(ServiceTest, ConfigurationThatIsALoopIsNotReplaced) {
  fs::remove(config);
  fs::create_symlink(config, config);
  harness::write_file(bin / "agent.default.json", "{}");
  const auto line = run_agent(quoted(config));
  EXPECT_EQ(line, kFailed + "Too many levels of symbolic links (os error 40)");
  EXPECT_TRUE(fs::is_symlink(config));
}

TEST_F(ServiceTest, EmptyConfigurationHasNoParent) {
  EXPECT_EQ(run_agent("\"\""), kFailed + "configuration parent required");
}

TEST_F(ServiceTest, ConfigurationThatDoesNotLoadStaysOnStandardError) {
  harness::write_file(config, "{\"appliance\":");
  const auto line = run_agent(quoted(config));
  EXPECT_TRUE(line.starts_with(kFailed)) << line;
  EXPECT_NE(line.find("line 1 column"), std::string::npos) << line;
  EXPECT_EQ(agent_log(), "");
}

TEST_F(ServiceTest, ABodyFailureOfAValidConfigurationReachesTheAgentLog) {
  fs::create_directories(pipe());
  EXPECT_EQ(run_agent(quoted(config)), kFailed + kPipeRefused);
  const auto line = last_line(agent_log());
  ASSERT_NE(line.find(' '), std::string::npos);
  EXPECT_GT(std::stoll(line.substr(0, line.find(' '))), 1700000000);
  EXPECT_EQ(line.substr(line.find(' ') + 1), kFailed + kPipeRefused);
}

// Without its state directory the service cannot keep agent.log; the service manager's log, which then
// has every line, says so with the path.
TEST_F(ServiceTest, AMissingStateDirectoryIsNamedInTheServiceManagersLog) {
  fs::remove_all(state_dir);
  fs::create_directories(pipe());
  EXPECT_EQ(run_agent(quoted(config)), kFailed + kPipeRefused);
  EXPECT_NE(service_log("TolvaneAgent")
                .find("cannot open log file " + (state_dir / "agent.log").string() +
                      ": No such file or directory (os error 2); lines go to standard error only\n"),
            std::string::npos)
      << service_log("TolvaneAgent");
}

TEST_F(ServiceTest, AgentRoleGateRows) {
  ASSERT_EQ(scm({"reboot"}).exit_code, 0);
  const fs::path upgrade = root.path() / "proxy-upgrade";
  const fs::path pending = upgrade / "pending";
  const fs::path allow = upgrade / "allow-new.json";
  struct Row {
    std::string name;
    std::function<void()> setup;
    std::string line;
  };
  const std::vector<Row> rows = {
      {"no marker", [] {}, ""},
      {"matching ticks",
       [&] {
         fs::create_directories(upgrade);
         harness::write_file(pending, "");
         harness::write_file(allow, "{\"boot_id\":\"" + std::to_string(boot_ticks()) + "\"}");
       },
       ""},
      {"stale ticks after a reboot",
       [&] {
         std::this_thread::sleep_for(5ms);  // the new boot's time differs from the old one's
         ASSERT_EQ(scm({"reboot"}).exit_code, 0);
       },
       kFailed + kCutover},
      {"no permission file", [&] { fs::remove(allow); },
       kFailed + "No such file or directory (os error 2): " + allow.string()},
      {"boot_id as a number",
       [&] { harness::write_file(allow, "{\"boot_id\":" + std::to_string(boot_ticks()) + "}"); },
       kFailed + kCutover},
      // The marker's name is what counts: a link there, even one that loops, is a pending upgrade.
      {"a self-looping pending link",
       [&] {
         harness::write_file(allow, "{\"boot_id\":\"" + std::to_string(boot_ticks()) + "\"}");
         fs::remove(pending);
         fs::create_symlink(pending, pending);
       },
       ""},
      {"a self-looping link with stale ticks", [&] { harness::write_file(allow, "{\"boot_id\":\"1\"}"); },
       kFailed + kCutover},

  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.setup();
    fs::remove(state_dir / "agent.log");
    // An empty line: the gate lets the role through, and it serves until it is stopped.
    if (row.line.empty()) {
      EXPECT_EQ(serve_then_stop(quoted(config)), std::optional<std::uint64_t>(0));
      continue;
    }
    EXPECT_EQ(run_agent(quoted(config)), row.line);
    // Refused before the configuration is loaded: nothing reaches the agent's log.
    if (row.line.ends_with(kCutover)) {
      EXPECT_EQ(agent_log(), "");
    }
  }
}

TEST_F(ServiceTest, ProxyRoleLooksInsideItsStateDirectory) {
  const fs::path proxy_state = root.path() / "proxy";
  fs::create_directories(proxy_state);
  // A marker beside the directory is not the proxy's.
  fs::create_directories(root.path() / "proxy-upgrade");
  harness::write_file(root.path() / "proxy-upgrade" / "pending", "");
  harness::write_file(root.path() / "upgrade-pending", "");
  create("TolvaneProxy", quoted(agent) + " proxy-service " + quoted(proxy_state));
  // The markers outside do not hold the host up: it serves from the directory until the service stops.
  ASSERT_EQ(scm({"start", "TolvaneProxy"}).exit_code, 0);
  ASSERT_TRUE(harness::wait_until([&] { return fs::exists(proxy_state / "proxy-applied.json"); }, 60s));
  EXPECT_EQ(state("TolvaneProxy"), "RUNNING");
  ASSERT_EQ(scm({"stop", "TolvaneProxy"}).exit_code, 0);
  ASSERT_TRUE(harness::wait_until([&] { return state("TolvaneProxy") == "STOPPED"; }, 30s));
  const auto all = reports("TolvaneProxy");
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().find("win32_exit_code")->as_u64(), std::optional<std::uint64_t>(0));
  EXPECT_TRUE(fs::exists(proxy_state / "proxy-control.lock"));
  EXPECT_FALSE(fs::exists(root.path() / "proxy-applied.json"));

  harness::write_file(proxy_state / "upgrade-pending", "");
  EXPECT_EQ(run_until_stopped("TolvaneProxy"), kFailed + "No such file or directory (os error 2): " +
                                                   (proxy_state / "upgrade-allow.json").string());
}

TEST_F(ServiceTest, SlowStopTranscriptAndControls) {
  create("TolvaneAgent", quoted(TOLVANE_TEST_SERVICE_HOST_BIN) + " service x --stop-ms 10000");
  ASSERT_EQ(scm({"start", "TolvaneAgent"}).exit_code, 0);
  ASSERT_TRUE(harness::wait_until([&] { return state("TolvaneAgent") == "RUNNING"; }, 20s));
  const auto lines_before = reports("TolvaneAgent").size();

  auto interrogate = scm({"control", "TolvaneAgent", "4"});
  EXPECT_EQ(interrogate.exit_code, 0) << interrogate.err;
  auto undefined = scm({"control", "TolvaneAgent", "200"});
  EXPECT_EQ(undefined.exit_code, 1);
  EXPECT_NE(undefined.err.find("FAILED 120:"), std::string::npos) << undefined.err;
  auto pause = scm({"control", "TolvaneAgent", "2"});
  EXPECT_EQ(pause.exit_code, 1);
  EXPECT_NE(pause.err.find("FAILED 1052:"), std::string::npos) << pause.err;
  EXPECT_EQ(reports("TolvaneAgent").size(), lines_before);  // none of them reported a status

  ASSERT_EQ(scm({"stop", "TolvaneAgent"}).exit_code, 0);
  ASSERT_TRUE(harness::wait_until([&] { return state("TolvaneAgent") == "STOPPED"; }, 30s));

  std::vector<std::pair<std::uint64_t, std::int64_t>> heartbeats;  // checkpoint, time
  std::vector<std::string> words;
  std::int64_t stopped_ms = 0;
  for (const auto& v : reports("TolvaneAgent")) {
    if (*v.find("source")->as_string() == "manager") continue;
    const std::string s = *v.find("state")->as_string();
    const auto checkpoint = *v.find("checkpoint")->as_u64();
    EXPECT_EQ(v.find("wait_hint")->as_u64(), std::optional<std::uint64_t>(30000));
    EXPECT_EQ(v.find("type")->as_u64(), std::optional<std::uint64_t>(16));
    EXPECT_EQ(v.find("service_exit_code")->as_u64(), std::optional<std::uint64_t>(0));
    EXPECT_EQ(*v.find("controls_accepted")->as_u64(), s == "RUNNING" ? 5u : 0u);
    if (s == "STOP_PENDING" && checkpoint >= 2) {
      heartbeats.emplace_back(checkpoint, static_cast<std::int64_t>(*v.find("time_ms")->as_u64()));
      continue;
    }
    if (s == "STOPPED") {
      stopped_ms = static_cast<std::int64_t>(*v.find("time_ms")->as_u64());
      EXPECT_EQ(v.find("win32_exit_code")->as_u64(), std::optional<std::uint64_t>(0));
    }
    words.push_back(s + (s == "STOP_PENDING" ? "#" + std::to_string(checkpoint) : ""));
  }
  EXPECT_EQ(words, (std::vector<std::string>{"RUNNING", "STOP_PENDING#1", "STOPPED"}));
  ASSERT_GE(heartbeats.size(), 9u);
  EXPECT_LE(heartbeats.size(), 11u);
  // A second apart. The manager stamps each line as it reads it, so a stamp is late by as long as a loaded
  // machine keeps the manager from reading, and never early: each is held to the schedule of the least late.
  std::int64_t schedule = std::numeric_limits<std::int64_t>::max();
  for (std::size_t i = 0; i < heartbeats.size(); ++i) {
    EXPECT_EQ(heartbeats[i].first, i + 2);
    schedule = std::min(schedule, heartbeats[i].second - static_cast<std::int64_t>(i) * 1000);
  }
  for (std::size_t i = 0; i < heartbeats.size(); ++i) {
    const auto late = heartbeats[i].second - static_cast<std::int64_t>(i) * 1000 - schedule;
    EXPECT_LE(late, 1000) << "checkpoint " << heartbeats[i].first;
  }
  const std::string log = service_log("TolvaneAgent");
  const auto at = log.find("body ended ");
  ASSERT_NE(at, std::string::npos) << log;
  const auto body_end = std::stoll(log.substr(at + 11));
  EXPECT_GE(stopped_ms, body_end);
  EXPECT_LE(stopped_ms - body_end, 1000);
}

TEST_F(ServiceTest, FailingBodyIsRestartedByTheFailureActions) {
  create("TolvaneAgent", quoted(TOLVANE_TEST_SERVICE_HOST_BIN) + " service x --fail-after-ms 100");
  ASSERT_EQ(scm({"failure", "TolvaneAgent", "reset=", "86400", "actions=", "restart/1000"}).exit_code, 0);
  ASSERT_EQ(scm({"failureflag", "TolvaneAgent", "1"}).exit_code, 0);
  ASSERT_EQ(scm({"start", "TolvaneAgent"}).exit_code, 0);
  auto runs = [&] {
    std::size_t n = 0;
    for (const auto& v : reports("TolvaneAgent"))
      if (*v.find("state")->as_string() == "RUNNING" && *v.find("source")->as_string() != "manager") ++n;
    return n;
  };
  EXPECT_TRUE(harness::wait_until([&] { return runs() >= 2; }, 30s));
  EXPECT_GE(stopped_reports("TolvaneAgent"), 1u);
  const std::string log = service_log("TolvaneAgent");
  EXPECT_NE(log.find(kFailed + "scripted failure"), std::string::npos) << log;
}

}  // namespace
}  // namespace tolvane::e2e
