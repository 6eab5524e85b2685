// The service manager stand-in with real service processes, and the owner checks built on it.
#include <cctype>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <tolvane/harness/harness.hpp>
#include <tolvane/platform/file_lock.hpp>
#include <tolvane/platform/pipe.hpp>
#include <tolvane/platform/process.hpp>
#include <tolvane/platform/service.hpp>

namespace tolvane::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kScmProgram = std::string(TOLVANE_SIM_BIN_DIR) + "/tolvane-scm";
const std::string kServiceProgram = std::string(TOLVANE_SIM_BIN_DIR) + "/tolvane-scm-test-service";

// The value of "key": in one JSON line (numbers and words only).
std::string field(const std::string& json, const std::string& key) {
  std::smatch match;
  const std::regex pattern("\"" + key + "\":(\"[^\"]*\"|[^,}]*)");
  if (!std::regex_search(json, match, pattern)) return {};
  std::string value = match[1];
  if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
  return value;
}

class ScmTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("TOLVANE_HOST_ROOT", root_.path().c_str(), 1); }
  void TearDown() override {
    // Nothing of a test outlives it: every service is deleted (so no failure action restarts it), and
    // one still running is stopped, or killed.
    for (const auto& name : created_) {
      (void)scm({"delete", name});
      auto status = query_service_status(name);
      if (!status || status->status.current_state == service_state::kStopped) continue;
      (void)scm({"stop", name});
      auto gone = [&] { return state(name) == "STOPPED" || state(name).empty(); };
      if (!harness::wait_until(gone, 10s) && status->pid > 0) {
        ::kill(status->pid, SIGKILL);
        (void)harness::wait_until(gone, 5s);
      }
    }
    // A monitor writes its last words after the service has stopped; the host root goes only after it.
    for (const auto& name : created_) {
      std::string file = name;
      for (auto& c : file)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const auto lock = root_.path() / "scm" / "run" / (file + ".lock");
      (void)harness::wait_until(
          [&] { return !std::filesystem::exists(lock) || FileLock::try_acquire(lock).has_value(); }, 10s);
    }
    ::unsetenv("TOLVANE_HOST_ROOT");
  }

  harness::ProgramResult scm(std::vector<std::string> args) {
    args.insert(args.begin(), kScmProgram);
    return harness::run_program(args);
  }

  std::string create(const std::string& name, const std::string& options,
                     const std::string& start = "demand") {
    auto result =
        scm({"create", name, "binPath=", kServiceProgram + " " + name + " " + options, "start=", start});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    created_.push_back(name);
    return result.out;
  }

  std::string state(const std::string& name) { return field(scm({"query", name}).out, "state"); }

  pid_t pid_of(const std::string& name) { return std::stoi(field(scm({"query", name}).out, "pid")); }

  // Deadlines are generous: a loaded machine starts and stops processes slowly, and a wait that holds
  // returns at once.
  bool wait_state(const std::string& name, const std::string& wanted,
                  std::chrono::milliseconds timeout = 60s) {
    return harness::wait_until([&] { return state(name) == wanted; }, timeout);
  }

  std::vector<std::string> reports(const std::string& name) {
    std::vector<std::string> lines;
    std::string text = harness::read_file(root_.path() / "scm" / "logs" / (name + ".status.jsonl"));
    std::size_t start = 0;
    for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }

  // The pid of the process serving `endpoint`, as a client sees it.
  std::optional<pid_t> pipe_server(const std::string& endpoint) {
    auto client = connect_pipe(endpoint, Clock::now() + 30s);
    if (!client) return std::nullopt;
    return client->peer_pid();
  }

  // The owner check of the pipe's clients: the server must be the running service.
  bool owner_check(const std::string& endpoint, const std::string& service) {
    auto server = pipe_server(endpoint);
    auto running = running_service_pid(service);
    return server && running && static_cast<std::uint32_t>(*server) == *running;
  }

  harness::TempDir root_;
  std::vector<std::string> created_;
};

TEST_F(ScmTest, ServiceRunsStopsAndOwnsItsPipe) {
  const std::string pipe = R"(\\.\pipe\tv-agent)";
  // The stop stays pending until the test has looked at it: no race against a wind-down of fixed length.
  const auto release_stop = root_.path() / "release-stop";
  create("TvAgent", pipe + " --stop-delay-ms 400 --stop-until " + release_stop.string());
  // A descriptor the starter leaked (no close-on-exec) must reach neither the monitor nor the service.
  int leaked[2];
  ASSERT_EQ(::pipe(leaked), 0);
  const std::string leaked_link = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(leaked[0]));
  auto holds_leak = [&](pid_t holder) {
    std::error_code ec;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(holder) + "/fd", ec)) {
      if (std::filesystem::read_symlink(entry.path(), ec).string() == leaked_link) return true;
    }
    return false;
  };
  auto started = scm({"start", "TvAgent"});
  ASSERT_EQ(started.exit_code, 0) << started.err;
  ASSERT_TRUE(wait_state("TvAgent", "RUNNING")) << scm({"query", "TvAgent"}).out;
  const pid_t pid = pid_of("TvAgent");
  ASSERT_GT(pid, 0);
  const std::string stat = harness::read_file("/proc/" + std::to_string(pid) + "/stat");
  const pid_t monitor = std::stoi(stat.substr(stat.rfind(')') + 4));  // field 4, after the state
  EXPECT_FALSE(holds_leak(monitor));
  EXPECT_FALSE(holds_leak(pid));
  ::close(leaked[0]);
  ::close(leaked[1]);
  EXPECT_EQ(running_service_pid("TvAgent"), static_cast<std::uint32_t>(pid));
  EXPECT_EQ(running_service_pid("tvagent"), static_cast<std::uint32_t>(pid));  // names ignore case
  ASSERT_TRUE(harness::wait_until([&] { return pipe_server(pipe).has_value(); }, 60s));
  EXPECT_EQ(pipe_server(pipe), pid);
  EXPECT_TRUE(owner_check(pipe, "TvAgent"));

  // Controls reach the handler; its answer is the caller's result.
  EXPECT_EQ(scm({"control", "TvAgent", "4"}).exit_code, 0);
  auto undefined = scm({"control", "TvAgent", "200"});
  EXPECT_EQ(undefined.exit_code, 1);
  EXPECT_NE(undefined.err.find("FAILED 120"), std::string::npos) << undefined.err;
  auto pause = scm({"control", "TvAgent", "2"});  // not accepted: the manager refuses it itself
  EXPECT_NE(pause.err.find("FAILED 1052"), std::string::npos) << pause.err;

  auto stopped = scm({"stop", "TvAgent"});
  ASSERT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_EQ(field(stopped.out, "state"), "STOP_PENDING");
  EXPECT_FALSE(running_service_pid("TvAgent"));  // stop pending is not running
  auto again = scm({"stop", "TvAgent"});
  EXPECT_NE(again.err.find("FAILED 1061"), std::string::npos) << again.err;
  EXPECT_EQ(state("TvAgent"), "STOP_PENDING");
  harness::write_file(release_stop, "");
  ASSERT_TRUE(wait_state("TvAgent", "STOPPED"));
  EXPECT_EQ(field(scm({"query", "TvAgent"}).out, "win32_exit_code"), "0");
  EXPECT_FALSE(running_service_pid("TvAgent"));

  // Every report the service made is recorded, in order.
  std::vector<std::string> seen;
  for (const auto& line : reports("tvagent")) {
    if (field(line, "source") == "service")
      seen.push_back(field(line, "state") + "/" + field(line, "checkpoint"));
  }
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen.front(), "RUNNING/0");
  EXPECT_EQ(seen[1], "STOP_PENDING/1");
  EXPECT_EQ(seen[2], "STOP_PENDING/2");
  EXPECT_EQ(seen.back(), "STOPPED/0");
}

// Once a service has reported STOPPED it is stopped for the manager, even while its process is still on
// its way out: a start then waits for that process and starts the service anew.
TEST_F(ScmTest, AStartRightAfterTheStoppedReportStartsTheServiceAnew) {
  const auto release_exit = root_.path() / "release-exit";
  create("TvLinger", std::string(R"(\\.\pipe\tv-linger)") + " --exit-until " + release_exit.string());
  ASSERT_EQ(scm({"start", "TvLinger"}).exit_code, 0);
  ASSERT_TRUE(wait_state("TvLinger", "RUNNING"));
  const pid_t first = pid_of("TvLinger");
  ASSERT_EQ(scm({"stop", "TvLinger"}).exit_code, 0);
  ASSERT_TRUE(wait_state("TvLinger", "STOPPED"));
  ASSERT_EQ(::kill(first, 0), 0) << "the first process lingers after its STOPPED report";
  std::thread release([&] {
    // The start below is on its way or held by now; either way it must start the service.
    std::this_thread::sleep_for(200ms);
    harness::write_file(release_exit, "");
  });
  auto again = scm({"start", "TvLinger"});
  release.join();
  EXPECT_EQ(again.exit_code, 0) << again.err;
  ASSERT_TRUE(wait_state("TvLinger", "RUNNING"));
  EXPECT_NE(pid_of("TvLinger"), first);
  ASSERT_EQ(scm({"stop", "TvLinger"}).exit_code, 0);
  EXPECT_TRUE(wait_state("TvLinger", "STOPPED"));
}

TEST_F(ScmTest, ForegroundServerOfThePipeFailsTheOwnerCheck) {
  const std::string pipe = R"(\\.\pipe\tv-fg)";
  create("TvFg", pipe);
  SpawnOptions options;
  options.program = kServiceProgram;
  options.args = {"TvFg", pipe, "--foreground"};
  auto foreground = spawn(options);
  ASSERT_TRUE(foreground) << foreground.error().display();
  ASSERT_TRUE(harness::wait_until([&] { return pipe_server(pipe).has_value(); }));
  EXPECT_EQ(pipe_server(pipe), foreground->pid());
  EXPECT_FALSE(owner_check(pipe, "TvFg"));  // the service is not running
  // The service cannot take the pipe while the foreground process serves it: its start fails.
  ASSERT_EQ(scm({"start", "TvFg"}).exit_code, 0);
  ASSERT_TRUE(wait_state("TvFg", "STOPPED"));
  EXPECT_EQ(field(scm({"query", "TvFg"}).out, "win32_exit_code"), "1");
  EXPECT_FALSE(owner_check(pipe, "TvFg"));

  // With the service running on a pipe of its own, a foreground server of another pipe still fails.
  const std::string own = R"(\\.\pipe\tv-own)";
  ASSERT_EQ(scm({"config", "TvFg", "binPath=", kServiceProgram + " TvFg " + own}).exit_code, 0);
  ASSERT_EQ(scm({"start", "TvFg"}).exit_code, 0);
  ASSERT_TRUE(wait_state("TvFg", "RUNNING"));
  ASSERT_TRUE(harness::wait_until([&] { return pipe_server(own).has_value(); }));
  EXPECT_TRUE(owner_check(own, "TvFg"));
  EXPECT_FALSE(owner_check(pipe, "TvFg"));
  foreground->kill_and_reap();
}

TEST_F(ScmTest, DispatcherWithoutTheManagerFails) {
  auto result = harness::run_program({kServiceProgram, "TvLone", R"(\\.\pipe\tv-lone)"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err,
            "dispatcher: The service process could not connect to the service controller. (os error 1063)\n");
}

TEST_F(ScmTest, FailureActionsRestartAFailedService) {
  // Crashes: restart once after 100 ms, then the second action (none) leaves it stopped.
  create("TvCrash", R"(\\.\pipe\tv-crash --crash-after-ms 300)");
  ASSERT_EQ(scm({"failure", "TvCrash", "reset=", "60", "actions=", "restart/100/none/0"}).exit_code, 0);
  ASSERT_EQ(scm({"start", "TvCrash"}).exit_code, 0);
  auto service_reports = [&](const std::string& wanted) {
    std::vector<std::string> pids;
    for (const auto& line : reports("tvcrash")) {
      if (field(line, "source") == "service" && field(line, "state") == wanted)
        pids.push_back(field(line, "pid"));
    }
    return pids;
  };
  // Two runs, each reported RUNNING by its own process, then stopped for good.
  ASSERT_TRUE(harness::wait_until(
      [&] { return service_reports("RUNNING").size() == 2 && state("TvCrash") == "STOPPED"; }, 30s));
  const auto runs = service_reports("RUNNING");
  EXPECT_NE(runs[0], runs[1]);
  std::this_thread::sleep_for(400ms);  // long past the restart delay: no third run
  EXPECT_EQ(state("TvCrash"), "STOPPED");
  EXPECT_EQ(service_reports("RUNNING").size(), 2u);
  EXPECT_EQ(field(scm({"query", "TvCrash"}).out, "win32_exit_code"), "1067");
  int starts = 0;
  for (const auto& line : reports("tvcrash"))
    starts += field(line, "state") == "START_PENDING";
  EXPECT_EQ(starts, 2);

  // A clean stop with a failure exit code counts as a failure only with the failure flag set.
  struct Case {
    const char* name;
    const char* flag;
    bool restarts;
  };
  for (const Case c : {Case{"TvFlagOff", "0", false}, Case{"TvFlagOn", "1", true}}) {
    SCOPED_TRACE(c.name);
    create(c.name, std::string(R"(\\.\pipe\)") + c.name + " --exit-code 5");
    ASSERT_EQ(scm({"failure", c.name, "reset=", "60", "actions=", "restart/100"}).exit_code, 0);
    ASSERT_EQ(scm({"failureflag", c.name, c.flag}).exit_code, 0);
    ASSERT_EQ(scm({"start", c.name}).exit_code, 0);
    ASSERT_TRUE(wait_state(c.name, "RUNNING"));
    const pid_t before = pid_of(c.name);
    ASSERT_EQ(scm({"stop", c.name}).exit_code, 0);
    if (c.restarts) {
      EXPECT_TRUE(
          harness::wait_until([&] { return state(c.name) == "RUNNING" && pid_of(c.name) != before; }, 20s));
    } else {
      ASSERT_TRUE(wait_state(c.name, "STOPPED"));
      std::this_thread::sleep_for(400ms);
      EXPECT_EQ(state(c.name), "STOPPED");
      EXPECT_EQ(field(scm({"query", c.name}).out, "win32_exit_code"), "5");
    }
  }
}

TEST_F(ScmTest, RebootStopsEverythingAndStartsAutoServices) {
  create("TvAuto", R"(\\.\pipe\tv-auto)", "auto");
  create("TvManual", R"(\\.\pipe\tv-manual)", "demand");
  ASSERT_EQ(scm({"start", "TvAuto"}).exit_code, 0);
  ASSERT_EQ(scm({"start", "TvManual"}).exit_code, 0);
  ASSERT_TRUE(wait_state("TvAuto", "RUNNING"));
  ASSERT_TRUE(wait_state("TvManual", "RUNNING"));
  const pid_t before = pid_of("TvAuto");

  auto reboot = scm({"reboot"});
  ASSERT_EQ(reboot.exit_code, 0) << reboot.err;
  EXPECT_TRUE(std::filesystem::exists(root_.path() / "scm" / "last-boot-ms"));
  EXPECT_EQ(state("TvManual"), "STOPPED");
  ASSERT_TRUE(wait_state("TvAuto", "RUNNING"));
  EXPECT_NE(pid_of("TvAuto"), before);
  EXPECT_EQ(::kill(before, 0), -1);  // the old process is gone
  // The shutdown reached the services as a control of their own.
  bool shutdown_seen = false;
  for (const auto& line : reports("tvmanual")) {
    shutdown_seen =
        shutdown_seen || (field(line, "state") == "STOP_PENDING" && field(line, "source") == "service");
  }
  EXPECT_TRUE(shutdown_seen);
}

TEST_F(ScmTest, ManagerErrors) {
  create("TvErr", R"(\\.\pipe\tv-err)");
  struct Case {
    std::vector<std::string> args;
    const char* failure;
  };
  const Case cases[] = {
      {{"query", "TvMissing"}, "FAILED 1060"},
      {{"start", "TvMissing"}, "FAILED 1060"},
      {{"create", "TvErr", "binPath=", "x"}, "FAILED 1073"},
      {{"create", "Tv/Bad", "binPath=", "x"}, "FAILED 123"},
      {{"stop", "TvErr"}, "FAILED 1062"},
      {{"failure", "TvErr", "actions=", "restart/x"}, "FAILED 87"},
      {{"config", "TvErr", "start=", "sometimes"}, "FAILED 87"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    auto result = scm(c.args);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find(c.failure), std::string::npos) << result.err;
  }

  ASSERT_EQ(scm({"config", "TvErr", "start=", "disabled"}).exit_code, 0);
  EXPECT_NE(scm({"start", "TvErr"}).err.find("FAILED 1058"), std::string::npos);
  ASSERT_EQ(scm({"config", "TvErr", "start=", "demand"}).exit_code, 0);

  // A program that is not a service is started, never connects, and is reported as such.
  create("TvNotService", "");
  ASSERT_EQ(scm({"config", "TvNotService", "binPath=", "/bin/true"}).exit_code, 0);
  auto not_service = scm({"start", "TvNotService"});
  EXPECT_NE(not_service.err.find("FAILED 1053"), std::string::npos) << not_service.err;
  EXPECT_EQ(state("TvNotService"), "STOPPED");

  // A running service is deleted once it has stopped.
  ASSERT_EQ(scm({"start", "TvErr"}).exit_code, 0);
  ASSERT_TRUE(wait_state("TvErr", "RUNNING"));
  ASSERT_EQ(scm({"delete", "TvErr"}).exit_code, 0);
  EXPECT_NE(scm({"start", "TvErr"}).err.find("FAILED 1072"), std::string::npos);
  ASSERT_EQ(scm({"stop", "TvErr"}).exit_code, 0);
  EXPECT_TRUE(harness::wait_until([&] { return scm({"query", "TvErr"}).exit_code == 1; }));
  EXPECT_FALSE(std::filesystem::exists(service_record_path("TvErr")));
}

}  // namespace
}  // namespace tolvane::platform
