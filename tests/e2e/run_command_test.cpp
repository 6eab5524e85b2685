// `tolvane-agent run` and `bootstrap` as an operator runs them, beside the control-plane simulator
// program: the migration hold refuses `run` before anything is served, `run` serves its default pipe and
// ends with exit 0 at Ctrl+C, an enrollment beside a running agent goes through, and a bootstrap whose
// provisioning fails keeps the bundle, frees the lock and prints nothing.
#include <gtest/gtest.h>
#include <signal.h>

#include <tolvane/harness/background.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/store/appliance_lock.hpp>

#include "control_plane_test.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolvane::harness::BackgroundProgram;
using tolvane::harness::read_file;
using tolvane::harness::run_program;
using tolvane::harness::wait_until;
using tolvane::harness::write_file;

const std::string kMigrationHold =
    "Error: \"appliance migration hold is present; use tolvane migration status\"\n";

struct RunCommand : tolvane::e2e::ControlPlaneTest {
  fs::path pipe = root.path() / "pipe" / "tolvane-control";

  bool lock_free() const { return tolvane::store::acquire_appliance_lock(database).has_value(); }
};

TEST_F(RunCommand, TheMigrationHoldRefusesRunBeforeAnythingIsServed) {
  // A private mount namespace with a tmpfs over /var/lib holds the marker without touching the host.
  const std::string script =
      "mount -t tmpfs none /var/lib && mkdir -p /var/lib/tolvane-migration && "
      ": > /var/lib/tolvane-migration/hold && exec " +
      std::string(TOLVANE_AGENT_BIN) + " run " + config.string();
  auto r = run_program({"unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script}, options);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kMigrationHold);
  EXPECT_FALSE(fs::exists(pipe));
  EXPECT_FALSE(fs::exists(database));
}

TEST_F(RunCommand, ServesUntilCtrlCWhileAnEnrollmentBesideItGoesThrough) {
  BackgroundProgram run({TOLVANE_AGENT_BIN, "run", config.string()}, root.path() / "run", options.env);
  ASSERT_TRUE(wait_until([&] { return tolvane::harness::unix_socket_listening(pipe); }, 30s))
      << read_file(root.path() / "run.err");
  // Not enrolled yet: the run task holds nothing, so the enrollment takes the appliance lock.
  auto enrolled = agent({"enroll", config.string(), enrollment.string()});
  ASSERT_EQ(enrolled.exit_code, 0) << enrolled.err;
  EXPECT_TRUE(fs::exists(bundle));
  run.signal(SIGINT);
  EXPECT_EQ(run.wait(), 0) << read_file(root.path() / "run.err");
  EXPECT_EQ(read_file(root.path() / "run.out"), "");
  EXPECT_TRUE(lock_free());
}

TEST_F(RunCommand, BootstrapWhoseProvisioningFailsKeepsTheBundleFreesTheLockAndPrintsNothing) {
  // A configured proxy state directory that was never installed fails the provisioning's last step.
  auto v = *tolvane::json::parse(read_file(config));
  v["proxy_state_dir"] = (root.path() / "not-installed").string();
  write_file(config, tolvane::json::write_json_value(v));
  auto r = agent({"bootstrap", config.string(), enrollment.string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
  EXPECT_TRUE(fs::exists(bundle));
  EXPECT_TRUE(lock_free());
  auto check = agent({"check", config.string()});
  EXPECT_EQ(check.exit_code, 0) << check.err;
}

}  // namespace
