// The whole upgrade as the installation package runs it, on a legacy appliance: the package's copy of the
// built agent captures the installation, and the maintenance service it leaves carries the attempt to
// its commit, through a kill of the service inside each mutating phase, a reboot of the host, and a newer
// candidate offered while the attempt waits to try again; the package's uninstall leaves the agent alone.
#include <csignal>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tolvane/agent/proxy_upgrade/records.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/json/json.hpp>
#include <tolvane/platform/sha256.hpp>

#include "upgrade_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using tolvane::harness::read_file;
using tolvane::harness::wait_until;
using namespace std::chrono_literals;

const std::string kRefusedUntilCutover =
    "ingress recovery owns startup until current-boot cutover permission";

struct UpgradeEndToEnd : tolvane::e2e::UpgradeTest {
  // Where the package installs the executable it runs; the agent service it registers names it, so that
  // after a reboot the agent's own start-up gate is what keeps it from starting.
  fs::path package_binary = root.path() / "package" / "tolvane-agent.exe";

  void install_package() {
    roll_out_first_release();
    if (HasFatalFailure()) return;
    make_legacy_appliance();
    if (HasFatalFailure()) return;
    place_agent(package_binary, "");
    ASSERT_FALSE(services.create("TolvaneAgent", quoted(package_binary) + " service " + quoted(config)));
    ASSERT_EQ(services.scm({"config", "TolvaneAgent", "start=", "auto"}).exit_code, 0);
  }
  // The built agent at `path`, with `extra` bytes appended (a newer build).
  static void place_agent(const fs::path& path, const std::string& extra) {
    fs::create_directories(path.parent_path());
    std::error_code ec;
    if (extra.empty()) fs::create_hard_link(TOLVANE_AGENT_BIN, path, ec);
    if (!extra.empty() || ec) tolvane::harness::write_file(path, read_file(TOLVANE_AGENT_BIN) + extra);
    fs::permissions(path, fs::perms::owner_all);
  }
  tolvane::harness::ProgramResult package(const fs::path& executable, std::vector<std::string> args,
                                          const tolvane::harness::RunOptions* with = nullptr) {
    args.insert(args.begin(), executable.string());
    return tolvane::harness::run_program(args, with ? *with : options);
  }
  void capture_with(const fs::path& executable) {
    auto captured = package(executable, {"proxy-upgrade-capture", legacy_binary.string(), config.string(),
                                         upgrade_dir.string(), proxy_dir.string()});
    ASSERT_EQ(captured.exit_code, 0) << captured.err;
    EXPECT_EQ(captured.out, "");
  }
};

// The public port's answers in order: the legacy ingress (no slot), then nothing but failures from the
// old side's stop until the candidate's proxy serves, then only the candidate's answers for the live slot.
void expect_one_switch(const std::vector<std::string>& heard, const std::vector<std::string>& runs) {
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(heard.front(), "200 ");
  EXPECT_EQ(heard.back(), "200 app-a");
  std::size_t i = 0;
  while (i < heard.size() && heard[i] == "200 ")
    ++i;
  while (i < heard.size() && !heard[i].starts_with("200"))
    ++i;
  for (; i < heard.size(); ++i)
    EXPECT_EQ(heard[i], "200 app-a") << ::testing::PrintToString(runs);
}

TEST_F(UpgradeEndToEnd, CaptureCarriesTheAttemptToItsCommitAndUninstallLeavesTheAgent) {
  install_package();
  if (HasFatalFailure()) return;
  tolvane::e2e::IngressWatch watch(public_port);
  ASSERT_TRUE(wait_until([&] { return !watch.slots().empty(); }));
  capture_with(package_binary);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(reaches_commit());
  expect_committed(candidate_binary, "proxy-maintenance-service");
  EXPECT_EQ(journal()->attempts, 0u);
  EXPECT_EQ(read_file(candidate_binary), read_file(TOLVANE_AGENT_BIN));
  // After the commit the maintenance role's worker turns find the proxy on the desired executable.
  const fs::path worker_status = upgrade_dir / "worker-update-status.json";
  EXPECT_TRUE(wait_until([&] {
    return fs::exists(worker_status) && read_file(worker_status).starts_with(R"({"state":"active",)");
  })) << (fs::exists(worker_status) ? read_file(worker_status) : "no worker status");
  ASSERT_TRUE(wait_until([&] {
    const auto runs = watch.runs();
    return !runs.empty() && runs.back().starts_with("200 app-a x") && runs.back() != "200 app-a x1";
  }));
  watch.stop();
  expect_one_switch(watch.slots(), watch.runs());

  // The package removes everything but the agent service, from a temporary directory it removes again.
  const fs::path tmp = root.path() / "tmp";
  fs::create_directories(tmp);
  tolvane::harness::RunOptions with_tmp = options;
  with_tmp.env["TMPDIR"] = tmp.string();
  auto removed = package(
      package_binary, {"proxy-upgrade-uninstall-services", config.string(), proxy_dir.string()}, &with_tmp);
  ASSERT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_EQ(removed.out, "");
  for (const char* name : {"TolvaneIngressUpgrade", "TolvaneIngressFallback", "TolvaneProxy"})
    EXPECT_EQ(services.state(name), "") << name;
  EXPECT_EQ(services.state("TolvaneAgent"), "STOPPED");
  EXPECT_TRUE(fs::is_empty(tmp));
}

// kill -9 of the upgrade service inside each mutating phase (its script step held by the stand-in): the
// failure actions start it again, the next coordinator rolls back and tries again, and the attempt commits.
struct KilledIn {
  const char* phase;
  const char* action;
};
// The row is listed by its phase, not by the bytes of its two pointers.
void PrintTo(const KilledIn& row, std::ostream* os) {
  *os << row.phase;
}
struct UpgradeEndToEndKilled : UpgradeEndToEnd, ::testing::WithParamInterface<KilledIn> {};

TEST_P(UpgradeEndToEndKilled, InsideAMutatingPhaseTheAttemptStillCommits) {
  install_package();
  if (HasFatalFailure()) return;
  capture_with(package_binary);
  if (HasFatalFailure()) return;
  restart_at_once("TolvaneIngressUpgrade");
  if (HasFatalFailure()) return;
  kill_upgrade_service_inside(GetParam().phase, GetParam().action);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(reaches_commit());
  expect_committed(candidate_binary, "proxy-maintenance-service");
  // One recovery, then the attempt again from its preparation.
  EXPECT_EQ(journal()->attempts, 1u);
  EXPECT_GE(script_runs("old-restore"), 1u);
}

// The host rebooted while the attempt stands inside candidate-start or verifying (the coordinator and its
// step go down with it, every container stops): the new boot's coordinator rolls back and tries again,
// and until its own candidate-start in this boot the agent and proxy services refuse to start.
struct UpgradeEndToEndRebooted : UpgradeEndToEnd, ::testing::WithParamInterface<KilledIn> {};

TEST_P(UpgradeEndToEndRebooted, TheNewBootRecoversAndCommits) {
  install_package();
  if (HasFatalFailure()) return;
  capture_with(package_binary);
  if (HasFatalFailure()) return;
  kill_upgrade_service_inside(GetParam().phase, GetParam().action);
  if (HasFatalFailure()) return;
  ASSERT_EQ(tolvane::harness::run_program({tolvane::e2e::kWslcSimBin, "reboot"}, options).exit_code, 0);
  auto rebooted = services.scm({"reboot"});
  ASSERT_EQ(rebooted.exit_code, 0) << rebooted.err;
  const std::size_t restores_before = script_runs("old-restore");

  // Rolled back in the new boot: neither role has started, each refused by its gate.
  ASSERT_TRUE(
      wait_until([&] { return phase() == "retry" && script_runs("old-restore") > restores_before; }, 120s))
      << phase() << "\n"
      << services.log("TolvaneIngressUpgrade");
  for (const char* name : {"TolvaneAgent", "TolvaneProxy"}) {
    EXPECT_NE(services.state(name), "RUNNING") << name;
    const std::string log = services.log(name);
    const std::string permission =
        name == std::string("TolvaneAgent") ? "allow-new.json" : "upgrade-allow.json";
    // Refused by the gate: a permission of the boot before, or none yet in this one.
    const bool stale = log.find(kRefusedUntilCutover) != std::string::npos;
    const bool none = log.find("No such file or directory (os error 2): ") != std::string::npos &&
                      log.find(permission) != std::string::npos;
    EXPECT_TRUE(stale || none) << name << ": " << log;
    if (GetParam().phase == std::string("verifying")) {
      EXPECT_TRUE(stale) << name << ": " << log;
    }
  }
  ASSERT_TRUE(reaches_commit());
  expect_committed(candidate_binary, "proxy-maintenance-service");
}

// A newer candidate (the agent with bytes appended) captured by its package while the attempt waits to
// try again after a failed verification: offered, the attempt superseded and handed off, the service
// started again as the offered executable, which begins afresh and commits.
TEST_F(UpgradeEndToEnd, ANewerCandidateOfferedWhileWaitingIsHandedOffAndCommits) {
  install_package();
  if (HasFatalFailure()) return;
  steer_script("verify", "exit 1");
  capture_with(package_binary);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(wait_until(
      [&] {
        auto j = journal();
        return j && j->phase == tolvane::agent::UpgradePhase::Retry &&
               j->diagnostic == std::optional<std::string>("candidate-recovered-to-previous");
      },
      240s))
      << services.log("TolvaneIngressUpgrade");
  const std::string extra = "newer build";
  const fs::path newer = root.path() / "package-2" / "tolvane-agent.exe";
  place_agent(newer, extra);
  capture_with(newer);
  if (HasFatalFailure()) return;
  steer_script("verify", "");
  EXPECT_TRUE(fs::exists(upgrade_dir / "offer.json"));
  const fs::path offered = upgrade_dir / "offers" /
                           tolvane::platform::sha256_hex(read_file(TOLVANE_AGENT_BIN) + extra) /
                           "tolvane-agent.exe";

  ASSERT_TRUE(reaches_commit());
  EXPECT_EQ(journal()->attempts, 0u);
  auto preparation = tolvane::agent::decode_preparation(read_file(manifest));
  ASSERT_TRUE(preparation);
  EXPECT_EQ(preparation->candidate_binary, offered);
  const std::string log = services.log("TolvaneIngressUpgrade");
  EXPECT_NE(
      log.find("durable coordinator handoff ready; service manager must restart the offered executable"),
      std::string::npos)
      << log;
  const int pid = services.pid("TolvaneIngressUpgrade");
  ASSERT_GT(pid, 0);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe"), offered);
  expect_committed(offered, "proxy-maintenance-service");
}

std::string row_name(const ::testing::TestParamInfo<KilledIn>& info) {
  return info.param.phase;
}

// Named for the coordinator too: these rows are its survival of a kill and of a reboot.
INSTANTIATE_TEST_SUITE_P(UpgradeCoordinator, UpgradeEndToEndKilled,
                         ::testing::Values(KilledIn{"stopping_old", "old-stop"},
                                           KilledIn{"starting_candidate", "candidate-start"},
                                           KilledIn{"verifying", "verify"}, KilledIn{"committing", "commit"},
                                           KilledIn{"finalizing", "cleanup"}),
                         row_name);
INSTANTIATE_TEST_SUITE_P(UpgradeCoordinator, UpgradeEndToEndRebooted,
                         ::testing::Values(KilledIn{"starting_candidate", "candidate-start"},
                                           KilledIn{"verifying", "verify"}),
                         row_name);

}  // namespace
