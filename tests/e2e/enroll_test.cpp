// `tolvane-agent enroll` and `check` against the control-plane simulator program, as an operator runs
// them: files written owner-only, nothing printed, a second run silent, a token that may be spent never
// sent twice (also when the command is killed during the call), and the port 443 default.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <tolvane/harness/background.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/json/json.hpp>

#include "control_plane_test.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolvane::harness::BackgroundProgram;
using tolvane::harness::mode_of;
using tolvane::harness::read_file;
using tolvane::harness::run_program;
using tolvane::harness::wait_until;
using tolvane::harness::write_file;

const std::string kSim = std::string(TOLVANE_SIM_BIN_DIR) + "/tolvane-control-plane-sim";

struct EnrollCommand : tolvane::e2e::ControlPlaneTest {
  fs::path pending = root.path() / "agent/identity.pending.json";
};

TEST_F(EnrollCommand, EnrollsOnceThenChecksAndStaysSilent) {
  auto check_before = agent({"check", config.string()});
  EXPECT_EQ(check_before.exit_code, 1);
  EXPECT_EQ(check_before.err,
            "Error: credential IO: No such file or directory (os error 2): " + bundle.string() + "\n");

  auto enrolled = agent({"enroll", config.string(), enrollment.string()});
  ASSERT_EQ(enrolled.exit_code, 0) << enrolled.err;
  EXPECT_EQ(enrolled.out, "");
  EXPECT_EQ(mode_of(bundle), 0600u);
  EXPECT_EQ(mode_of(pending), 0600u);
  EXPECT_NE(read_file(pending).find(R"("attempted":true)"), std::string::npos);
  // The state directory was restricted through icacls.
  EXPECT_NE(read_file(root.path() / "icacls/calls.jsonl").find(root.path().string() + "/agent/state"),
            std::string::npos);
  // So was the state database's directory, which holds the identity too.
  EXPECT_EQ(mode_of(database.parent_path()), 0700u);
  EXPECT_EQ(calls(), 1u);

  auto check = agent({"check", config.string()});
  ASSERT_EQ(check.exit_code, 0) << check.err;
  EXPECT_EQ(check.out, "configuration and identity valid\n");

  // Enrolled: a second run succeeds without the enrollment file and without calling.
  fs::remove(enrollment);
  auto again = agent({"enroll", config.string(), enrollment.string()});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(calls(), 1u);
}

TEST_F(EnrollCommand, RefusalsAsTheOperatorSeesThem) {
  script(R"({"register":{"mode":"refuse","message":"token already used"}})");
  auto refused = agent({"enroll", config.string(), enrollment.string()});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "Error: enrollment rejected: token already used\n");
  EXPECT_FALSE(fs::exists(bundle));

  auto after = agent({"enroll", config.string(), enrollment.string()});
  EXPECT_EQ(after.exit_code, 1);
  EXPECT_EQ(
      after.err,
      "Error: \"pending enrollment exists; resolve its outcome with Control before using a fresh token\"\n");
  EXPECT_EQ(calls(), 1u);

  // A valid bundle never overwritten: the check of a broken one names its fault.
  write_file(bundle, "{}");
  auto broken = agent({"check", config.string()});
  EXPECT_EQ(broken.exit_code, 1);
  EXPECT_TRUE(broken.err.starts_with("Error: credential encoding: ")) << broken.err;
}

TEST_F(EnrollCommand, KilledDuringTheCallLeavesTheTokenMarkedSpent) {
  script(R"({"register":{"mode":"hang"}})");
  BackgroundProgram enroll({TOLVANE_AGENT_BIN, "enroll", config.string(), enrollment.string()},
                           root.path() / "enroll", options.env);
  ASSERT_TRUE(wait_until([&] { return calls() == 1; }, 60s));
  EXPECT_EQ(enroll.kill_and_wait(), 128 + SIGKILL);
  EXPECT_NE(read_file(pending).find(R"("attempted":true)"), std::string::npos);
  EXPECT_FALSE(fs::exists(bundle));

  script(R"({"register":{"mode":"accept"}})");
  auto next = agent({"enroll", config.string(), enrollment.string()});
  EXPECT_EQ(next.exit_code, 1);
  EXPECT_EQ(
      next.err,
      "Error: \"pending enrollment exists; resolve its outcome with Control before using a fresh token\"\n");
  EXPECT_EQ(calls(), 1u);
}

TEST_F(EnrollCommand, LegacyStateStopsEnrollment) {
  fs::create_directories(root.path() / "agent/state");
  write_file(root.path() / "agent/state/crdt.db", "");
  auto legacy = agent({"enroll", config.string(), enrollment.string()});
  EXPECT_EQ(legacy.exit_code, 1);
  EXPECT_EQ(legacy.err, "Error: \"legacy state requires adoption before bootstrap\"\n");
  write_file(root.path() / "agent/state/adoption.json", "{}");
  auto resume = agent({"enroll", config.string(), enrollment.string()});
  EXPECT_EQ(resume.err, "Error: \"legacy adoption must resume instead of bootstrap\"\n");
  EXPECT_EQ(calls(), 0u);
}

// An endpoint without a port goes to 443: run in a network namespace of its own, where the simulator can
// take port 443 and nothing leaves the namespace.
TEST_F(EnrollCommand, EndpointWithoutPortUses443) {
  auto probe = run_program({"unshare", "-rn", "true"});
  if (probe.exit_code != 0) GTEST_SKIP() << "no user and network namespaces here: " << probe.err;
  const fs::path ns_dir = root.path() / "ns";
  fs::create_directories(ns_dir);
  write_file(enrollment, R"({"endpoint":"https://127.0.0.1","tls_domain":"cp.tolvane.test","token_file":")" +
                             (root.path() / "token").string() + R"(","dns_ip":"10.0.0.2","ca_file":")" +
                             (ns_dir / "ca.pem").string() + R"("})");
  const std::string script = "ip link set lo up || exit 90\n" + kSim + " --dir " + ns_dir.string() +
                             " --port 443 &\nsim=$!\n"
                             "for i in $(seq 300); do [ -f " +
                             (ns_dir / "port").string() + " ] && break; sleep 0.1; done\n" +
                             TOLVANE_AGENT_BIN + " enroll " + config.string() + " " + enrollment.string() +
                             "\nrc=$?\nkill $sim\nwait $sim\nexit $rc\n";
  auto r = run_program({"unshare", "-rn", "sh", "-c", script}, options);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read_file(ns_dir / "port"), "443\n");
  EXPECT_TRUE(fs::exists(bundle));
}

}  // namespace
