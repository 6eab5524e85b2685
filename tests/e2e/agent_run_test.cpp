// The agent's body in its own processes beside the control-plane simulator program, with an operation
// worker that stands in for the executor's: `run` reaches the control plane and holds the appliance until
// Ctrl+C ends it with exit 0, after which an admission goes through; under tolvane-scm the agent service
// logs the retry line when the control plane goes away, and a stop waits for the worker's step with
// rising stop-pending checkpoints before it reports STOPPED with exit code 0.
#include <algorithm>

#include <gtest/gtest.h>
#include <signal.h>

#include <tolvane/harness/background.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/harness/releases.hpp>
#include <tolvane/harness/tls_backend.hpp>
#include <tolvane/json/json.hpp>
#include <tolvane/store/appliance_lock.hpp>

#include "control_plane_test.hpp"
#include "service_manager.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolvane::harness::BackgroundProgram;
using tolvane::harness::read_file;
using tolvane::harness::run_program;
using tolvane::harness::wait_until;
using tolvane::harness::write_file;
using tolvane::json::Value;

const std::string kLockRefusal = "Error: \"another agent or admission command owns this appliance\"\n";

// The smallest release an appliance takes: an app with its readiness port, and PostgreSQL.
const std::string kRelease = tolvane::harness::release_text("r1", tolvane::harness::base_release_commands());

struct AgentRun : tolvane::e2e::ControlPlaneTest {
  tolvane::e2e::ServiceManager services{root.path(), options};

  void SetUp() override {
    ControlPlaneTest::SetUp();
    if (HasFatalFailure()) return;
    point_sessions_at_simulator();
    auto v = *tolvane::json::parse(read_file(config));
    v["appliance"] = "shop-1";
    write_file(config, tolvane::json::write_json_value(v));
  }

  // Enrolled, with the database passwords in place: an attempt can reach its session.
  void enroll_and_import_secrets() {
    auto enrolled = agent({"enroll", config.string(), enrollment.string()});
    ASSERT_EQ(enrolled.exit_code, 0) << enrolled.err;
    write_file(root.path() / "secrets.json", R"({"postgres_password":"pg-1","redis_password":"rd-1"})");
    auto imported = agent({"import-secrets", config.string(), (root.path() / "secrets.json").string()});
    ASSERT_EQ(imported.exit_code, 0) << imported.err;
  }

  fs::path command_file() {
    tolvane::harness::RunOptions encode = options;
    encode.input = std::string(kRelease);
    auto r = run_program({TOLVANE_PROTOC, "-I" + std::string(TOLVANE_PROTO_ROOT),
                          "--encode=tolvane.v1.CommandEnvelope", "tolvane/v1/commands.proto"},
                         encode);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    write_file(root.path() / "release.pb", r.out);
    return root.path() / "release.pb";
  }
};

TEST_F(AgentRun, AnEnrollmentBesideARunningAgentIsFollowedByResyncWithinAPass) {
  BackgroundProgram run({TOLVANE_TEST_AGENT_RUN_BIN, "run", config.string()}, root.path() / "run",
                        options.env);
  ASSERT_TRUE(wait_until(
      [&] { return tolvane::harness::unix_socket_listening(root.path() / "pipe" / "tolvane-control"); },
      30s));
  // As a local Setup leaves it: the marker first, then the enrollment; the run task provisions.
  fs::create_directories(root.path() / "agent/state");
  write_file(root.path() / "agent/state/setup-in-progress", "");
  auto enrolled = agent({"enroll", config.string(), enrollment.string()});
  ASSERT_EQ(enrolled.exit_code, 0) << enrolled.err;
  // The next pass (2 s at most) provisions and starts the attempt; the rest is the session's own time.
  ASSERT_TRUE(wait_until([&] { return calls("Resync") >= 1; }, 30s)) << read_file(root.path() / "run.err");
  EXPECT_FALSE(fs::exists(root.path() / "agent/state/setup-in-progress"));
  run.signal(SIGINT);
  EXPECT_EQ(run.wait(), 0) << read_file(root.path() / "run.err");
}

TEST_F(AgentRun, RunReachesTheControlPlaneHoldsTheApplianceAndCtrlCHandsItBack) {
  enroll_and_import_secrets();
  if (HasFatalFailure()) return;
  const fs::path command = command_file();
  BackgroundProgram run({TOLVANE_TEST_AGENT_RUN_BIN, "run", config.string()}, root.path() / "run",
                        options.env);
  ASSERT_TRUE(wait_until([&] { return calls("Resync") >= 1; }, 30s)) << read_file(root.path() / "run.err");
  auto refused = agent({"admit", config.string(), command.string(), "corr-1"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, kLockRefusal);
  run.signal(SIGINT);
  EXPECT_EQ(run.wait(), 0) << read_file(root.path() / "run.err");
  auto admitted = agent({"admit", config.string(), command.string(), "corr-1"});
  EXPECT_EQ(admitted.exit_code, 0) << admitted.err;
  EXPECT_EQ(admitted.out, "accepted operation 1\n");
  EXPECT_EQ(read_file(root.path() / "run.err").find("Error"), std::string::npos);
}

TEST_F(AgentRun, TheServiceLogsTheRetryAndItsStopWaitsForTheWorkersStep) {
  enroll_and_import_secrets();
  if (HasFatalFailure()) return;
  ASSERT_EQ(services.create("TolvaneAgent", "\"" + std::string(TOLVANE_TEST_AGENT_RUN_BIN) + "\" service \"" +
                                                config.string() + "\" --step-ms 3000"),
            std::nullopt);
  ASSERT_EQ(services.scm({"start", "TolvaneAgent"}).exit_code, 0);
  ASSERT_TRUE(wait_until([&] { return calls("Resync") >= 1; }, 30s));
  EXPECT_EQ(services.state("TolvaneAgent"), "RUNNING");

  // The control plane goes away: the session ends with an error and the agent's log says so.
  const fs::path log = root.path() / "agent" / "state" / "agent.log";
  EXPECT_EQ(sim->kill_and_wait(), 128 + SIGKILL);
  ASSERT_TRUE(wait_until(
      [&] {
        return fs::exists(log) && read_file(log).find(tolvane::e2e::kSessionRetryLine) != std::string::npos;
      },
      30s));

  // The stop comes just after a step has ended, so the next one (3 s) is the worker's last.
  auto steps = [&] {
    const std::string text = services.log("TolvaneAgent");
    std::size_t n = 0;
    for (std::size_t at = text.find("worker step ended"); at != std::string::npos;
         at = text.find("worker step ended", at + 1))
      ++n;
    return n;
  };
  const std::size_t steps_before = steps();
  ASSERT_TRUE(wait_until([&] { return steps() > steps_before; }, 10s));
  const std::size_t before = services.reports("TolvaneAgent").size();
  ASSERT_EQ(services.scm({"stop", "TolvaneAgent"}).exit_code, 0);
  ASSERT_TRUE(wait_until([&] { return services.state("TolvaneAgent") == "STOPPED"; }, 30s));
  const auto all = services.reports("TolvaneAgent");
  std::vector<std::uint64_t> checkpoints;
  for (std::size_t i = before; i < all.size(); ++i) {
    const Value& r = all[i];
    if (*r.find("source")->as_string() == "manager") continue;
    if (*r.find("state")->as_string() == "STOP_PENDING")
      checkpoints.push_back(*r.find("checkpoint")->as_u64());
  }
  // The heartbeat reports every second until the body, waiting for the worker's step, has ended.
  ASSERT_GE(checkpoints.size(), 2u);
  EXPECT_EQ(checkpoints.front(), 1u);
  EXPECT_TRUE(std::is_sorted(checkpoints.begin(), checkpoints.end()));
  EXPECT_EQ(*all.back().find("state")->as_string(), "STOPPED");
  EXPECT_EQ(all.back().find("win32_exit_code")->as_u64(), std::optional<std::uint64_t>(0));
  EXPECT_TRUE(tolvane::store::acquire_appliance_lock(database).has_value());
}

// Whether the process has its handler for `number` in place (SigCgt of its status).
bool catches(int pid, int number) {
  const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("SigCgt:");
  if (at == std::string::npos) return false;
  return (std::stoull(status.substr(at + 7, status.find('\n', at) - at - 7), nullptr, 16) >> (number - 1)) &
         1;
}

// A control plane whose certificate the agent refuses: every session ends in a failed handshake on one of
// grpc's threads. SIGTERM then ends `run` with exit 0 and nothing left for the leak check, also when grpc's
// detached threads are still ending as the run task returns (they often are: one that ended during the
// exit left its OpenSSL thread state behind). Each round is one more chance for that race.
TEST_F(AgentRun, RunEndsCleanlyAfterRefusedHandshakes) {
  enroll_and_import_secrets();
  if (HasFatalFailure()) return;
  tolvane::harness::TestCa impostor;
  tolvane::harness::TlsBackend control_plane{impostor.issue(std::vector<std::string>{"cp.tolvane.test"})};
  auto v = *tolvane::json::parse(read_file(config));
  v["endpoint"] = "https://127.0.0.1:" + std::to_string(control_plane.port());
  write_file(config, tolvane::json::write_json_value(v));
  tolvane::harness::RunOptions run_options = options;
  run_options.env["ASAN_OPTIONS"] = "detect_leaks=1";
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    const int attempts = control_plane.sessions_ended();
    BackgroundProgram run({TOLVANE_AGENT_BIN, "run", config.string()}, root.path() / "refused",
                          run_options.env);
    ASSERT_TRUE(wait_until([&] { return catches(run.pid(), SIGTERM); }, 30s));
    ASSERT_TRUE(wait_until([&] { return control_plane.sessions_ended() > attempts; }, 30s));
    run.signal(SIGTERM);
    const std::string err_path = (root.path() / "refused.err").string();
    EXPECT_EQ(run.wait(), 0) << read_file(err_path);
    EXPECT_EQ(read_file(err_path).find("LeakSanitizer"), std::string::npos) << read_file(err_path);
  }
  EXPECT_EQ(control_plane.handshakes(), 0);
}

}  // namespace
