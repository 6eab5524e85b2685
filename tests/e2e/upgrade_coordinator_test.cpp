// The coordinator as the agent program runs it: the drive and status verbs, a second coordinator, kill -9
// inside a step, a handoff under the service manager, and the fallback service. The platform program is
// a small script that stands in for the recovery script: it holds the installer mutex as a real lock file
// for `installer-lock`, answers every other step with {"verified":true}, logs each step and can be told to
// hang in one. The candidate preparation needs an appliance and fails here, which the journal records as
// a deferred preparation.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <tolvane/agent/proxy_upgrade/records.hpp>
#include <tolvane/harness/background.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/json/json.hpp>
#include <tolvane/platform/file_lock.hpp>
#include <tolvane/platform/sha256.hpp>
#include <tolvane/platform/text.hpp>

#include "service_manager.hpp"
#include "upgrade_fixture.hpp"

namespace tolvane::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kHelper = R"sh(dir=$(dirname "$0")
step=$1
if [ "$step" = installer-lock ]; then
  exec 9>"$dir/mutex"; flock -n 9 || exit 75
  echo $$ > "$dir/lock.pid.tmp" && mv "$dir/lock.pid.tmp" "$dir/lock.pid"
  echo locked
  read x
  exit 0
fi
echo "$step" >> "$dir/steps.log"
control="$dir/control-$step"
if [ -f "$control" ]; then
  case "$(cat "$control")" in
    hang) echo $$ > "$dir/hung.pid.tmp" && mv "$dir/hung.pid.tmp" "$dir/hung.pid"; exec sleep 600;;
    fail) exit 1;;
    config) "$TOLVANE_SIM_BIN_DIR/tolvane-scm" config TolvaneIngressUpgrade binPath= "$(cat "$dir/handoff-command")" > /dev/null;;
  esac
fi
echo '{"verified":true}'
)sh";

bool process_gone(int pid) {
  const fs::path stat = "/proc/" + std::to_string(pid) + "/stat";
  std::error_code ec;
  if (!fs::exists(stat, ec)) return true;
  const std::string text = harness::read_file(stat);
  const auto paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

struct UpgradeCoordinatorTest : ::testing::Test {
  harness::TempDir root;
  harness::RunOptions options;
  fs::path dir = root.path() / "agent" / "proxy-upgrade";
  fs::path manifest = dir / "preparation.json";
  fs::path agent = root.path() / "bin" / "tolvane-agent";
  ServiceManager services{root.path(), options};

  void SetUp() override {
    options.env["PATH"] = std::string(TOLVANE_SIM_BIN_DIR) + ":" + std::getenv("PATH");
    options.env["TOLVANE_HOST_ROOT"] = root.path().string();
    options.env["TOLVANE_SIM_BIN_DIR"] = TOLVANE_SIM_BIN_DIR;
    fs::create_directories(dir / "previous");
    fs::create_directories(dir / "candidate");
    fs::create_directories(agent.parent_path());
    fs::copy_file(TOLVANE_AGENT_BIN, agent);
    harness::write_file(dir / "helper.sh", kHelper);
    harness::write_file(dir / "pending", "pending");
    harness::write_file(manifest, *agent::encode_preparation(preparation(dir / "candidate")));
  }

  agent::Preparation preparation(const fs::path& candidate_dir) const {
    agent::Preparation p;
    p.source_config = root.path() / "agent" / "agent.json";
    p.previous_binary = dir / "previous" / "tolvane-agent.exe";
    p.previous_binary_sha256 = platform::sha256_hex("previous");
    p.previous_config = dir / "previous" / "agent.json";
    p.previous_config_sha256 = platform::sha256_hex("{}");
    p.candidate_binary = candidate_dir / "tolvane-agent.exe";
    p.candidate_binary_sha256 = platform::sha256_hex("candidate");
    p.candidate_config = candidate_dir / "agent.json";
    p.proxy_state_dir = root.path() / "proxy";
    p.platform_helper = "/bin/sh";
    p.platform_arguments = {(dir / "helper.sh").string()};
    return p;
  }

  harness::ProgramResult verb(const std::string& word, const fs::path& program = TOLVANE_AGENT_BIN) {
    return harness::run_program({program.string(), word, manifest.string()}, options);
  }
  agent::UpgradeJournal journal() const {
    return *agent::decode_journal(harness::read_file(dir / "journal.json"));
  }
  void write_journal(agent::UpgradePhase phase) {
    agent::UpgradeJournal j = agent::new_journal(harness::read_file(manifest));
    j.phase = phase;
    harness::write_file(dir / "journal.json", *agent::encode_journal(j));
  }
  bool mutex_free() const {
    const std::string command = "exec 9>'" + (dir / "mutex").string() + "'; flock -n 9";
    return std::system(command.c_str()) == 0;
  }
  std::string steps_log() const {
    return fs::exists(dir / "steps.log") ? harness::read_file(dir / "steps.log") : "";
  }
};

// The drive and status verbs.
struct ProxyUpgradeVerbs : UpgradeCoordinatorTest {};

TEST_F(ProxyUpgradeVerbs, OnceAndStatusPrintTheJournalOnOneLine) {
  auto status = verb("proxy-upgrade-status");
  EXPECT_NE(status.exit_code, 0);
  EXPECT_NE(status.err.find("No such file or directory"), std::string::npos) << status.err;

  auto once = verb("proxy-upgrade-once");
  ASSERT_EQ(once.exit_code, 0) << once.err;
  const agent::UpgradeJournal after = journal();
  EXPECT_EQ(once.out, *agent::encode_journal_line(after) + "\n");
  EXPECT_EQ(after.phase, agent::UpgradePhase::Retry);
  EXPECT_EQ(after.diagnostic, "preparation-deferred");
  EXPECT_EQ(after.attempts, 1u);
  // The failed step is in the log with its error; the journal keeps only the word.
  EXPECT_NE(once.err.find("proxy upgrade: prepare failed: "), std::string::npos) << once.err;
  EXPECT_NE(once.err.find("proxy upgrade: preparing -> retry"), std::string::npos) << once.err;

  const std::string bytes = harness::read_file(dir / "journal.json");
  status = verb("proxy-upgrade-status");
  ASSERT_EQ(status.exit_code, 0) << status.err;
  EXPECT_EQ(status.out, once.out);
  EXPECT_EQ(harness::read_file(dir / "journal.json"), bytes);

  // A bare file name reads journal.json in the current directory.
  harness::RunOptions here = options;
  here.cwd = dir;
  auto bare = harness::run_program({TOLVANE_AGENT_BIN, "proxy-upgrade-status", "preparation.json"}, here);
  EXPECT_EQ(bare.out, once.out);
}

TEST_F(ProxyUpgradeVerbs, ASecondCoordinatorFailsAtOnceWhileOneRuns) {
  harness::BackgroundProgram running({TOLVANE_AGENT_BIN, "proxy-upgrade", manifest.string()},
                                     root.path() / "drive", options.env);
  ASSERT_TRUE(
      harness::wait_until([&] { return fs::exists(dir / "journal.json") && journal().attempts == 1; }, 60s));
  const auto started = std::chrono::steady_clock::now();
  auto second = verb("proxy-upgrade-once");
  EXPECT_NE(second.exit_code, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_FALSE(second.err.empty());
  // The status reads while the coordinator holds its lock, and matches the file.
  auto status = verb("proxy-upgrade-status");
  ASSERT_EQ(status.exit_code, 0) << status.err;
  EXPECT_EQ(status.out, *agent::encode_journal_line(journal()) + "\n");
  // Ctrl+C ends the drive without error and without output.
  running.signal(SIGINT);
  EXPECT_EQ(running.wait(), 0);
  EXPECT_EQ(harness::read_file(root.path() / "drive.out"), "");
}

// kill -9 of the coordinator while a step hangs: neither the step's process nor the lock program
// survives it, the next coordinator starts at once, and it continues from the journal.
TEST_F(ProxyUpgradeVerbs, KilledInsideAStepThenRunAgain) {
  struct Row {
    const char* name;
    agent::UpgradePhase phase;
    bool pending;
    std::string hanging;
    agent::UpgradePhase after;
    std::string diagnostic;
  };
  using P = agent::UpgradePhase;
  const std::vector<Row> rows = {
      {"recovering, candidate-stop", P::Verifying, true, "candidate-stop", P::Retry,
       "candidate-recovered-to-previous"},
      {"recovering, old-restore", P::Committing, true, "old-restore", P::Retry,
       "candidate-recovered-to-previous"},
      {"finalizing, cleanup", P::Finalizing, false, "cleanup", P::Committed, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(dir / "hung.pid");
    fs::remove(dir / "steps.log");
    write_journal(row.phase);
    if (row.pending) {
      harness::write_file(dir / "pending", "pending");
    } else {
      fs::remove(dir / "pending");
    }
    harness::write_file(dir / ("control-" + row.hanging), "hang");
    int lock_pid = 0;
    int step_pid = 0;
    {
      harness::BackgroundProgram running({TOLVANE_AGENT_BIN, "proxy-upgrade", manifest.string()},
                                         root.path() / "drive", options.env);
      ASSERT_TRUE(harness::wait_until([&] { return fs::exists(dir / "hung.pid"); }, 60s)) << steps_log();
      step_pid = std::stoi(harness::read_file(dir / "hung.pid"));
      lock_pid = std::stoi(harness::read_file(dir / "lock.pid"));
      EXPECT_FALSE(mutex_free());
      running.kill_and_wait();
    }
    EXPECT_TRUE(harness::wait_until([&] { return process_gone(step_pid) && process_gone(lock_pid); }, 10s));
    EXPECT_TRUE(mutex_free());
    fs::remove(dir / ("control-" + row.hanging));
    auto once = verb("proxy-upgrade-once");
    ASSERT_EQ(once.exit_code, 0) << once.err;
    EXPECT_EQ(journal().phase, row.after);
    EXPECT_EQ(journal().diagnostic.value_or(""), row.diagnostic);
  }
}

TEST_F(ProxyUpgradeVerbs, CommittedWithoutPendingPrintsAtOnce) {
  write_journal(agent::UpgradePhase::Committed);
  fs::remove(dir / "pending");
  auto drive = verb("proxy-upgrade");
  ASSERT_EQ(drive.exit_code, 0) << drive.err;
  EXPECT_EQ(drive.out, *agent::encode_journal_line(journal()) + "\n");
  EXPECT_EQ(steps_log(), "");
}

// An offer of a newer agent (this one with bytes appended) supersedes the attempt; the upgrade service
// hands off to it and the service manager's failure actions start the offered executable, which begins
// the attempt afresh. The old executable, started again, hands off once more.
TEST_F(UpgradeCoordinatorTest, HandoffUnderTheServiceManager) {
  const fs::path offer_dir = dir / "offers" / "next";
  fs::create_directories(offer_dir);
  const fs::path offered_binary = offer_dir / "tolvane-agent.exe";
  const std::string offered_bytes = harness::read_file(TOLVANE_AGENT_BIN) + "offered";
  harness::write_file(offered_binary, offered_bytes);
  fs::permissions(offered_binary, fs::perms::owner_all);
  agent::Preparation offered = preparation(offer_dir);
  offered.candidate_binary_sha256 = platform::sha256_hex(offered_bytes);
  harness::write_file(dir / "offer.json", *agent::encode_offer(agent::Offer{1, offered}));
  harness::write_file(dir / "control-handoff", "config");
  harness::write_file(dir / "handoff-command", "\"" + offered_binary.string() +
                                                   "\" proxy-upgrade-service \"" + manifest.string() + "\"");

  ASSERT_FALSE(
      services.create("TolvaneIngressUpgrade",
                      "\"" + agent.string() + "\" proxy-upgrade-service \"" + manifest.string() + "\""));
  ASSERT_EQ(services
                .scm({"failure", "TolvaneIngressUpgrade", "reset=", "86400",
                      "actions=", "restart/200/restart/200/restart/200"})
                .exit_code,
            0);
  ASSERT_EQ(services.scm({"failureflag", "TolvaneIngressUpgrade", "1"}).exit_code, 0);
  ASSERT_EQ(services.scm({"start", "TolvaneIngressUpgrade"}).exit_code, 0);

  // The offered executable runs the service and has begun its own attempt.
  ASSERT_TRUE(harness::wait_until(
      [&] {
        return fs::exists(dir / "journal.json") && journal().phase == agent::UpgradePhase::Retry &&
               journal().next_preparation == std::nullopt &&
               services.state("TolvaneIngressUpgrade") == "RUNNING";
      },
      90s))
      << services.log("TolvaneIngressUpgrade");
  EXPECT_EQ(harness::read_file(manifest), *agent::encode_preparation(offered));
  auto query = services.query("TolvaneIngressUpgrade");
  ASSERT_TRUE(query);
  EXPECT_NE(json::write_compact(*query).find(offered_binary.string()), std::string::npos)
      << json::write_compact(*query);
  const int pid = services.pid("TolvaneIngressUpgrade");
  ASSERT_GT(pid, 0);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe"), offered_binary);
  const std::string log = services.log("TolvaneIngressUpgrade");
  EXPECT_NE(
      log.find("durable coordinator handoff ready; service manager must restart the offered executable"),
      std::string::npos)
      << log;
  EXPECT_EQ(journal().attempts, 1u);
  ASSERT_EQ(services.scm({"stop", "TolvaneIngressUpgrade"}).exit_code, 0);
  ASSERT_TRUE(harness::wait_until([&] { return services.state("TolvaneIngressUpgrade") == "STOPPED"; }, 30s));

  // The old executable started again while the journal waits for the handoff (as it stood before the
  // offered executable first ran) hands off once more.
  agent::UpgradeJournal waiting = journal();
  waiting.phase = agent::UpgradePhase::Superseding;
  waiting.diagnostic = "coordinator-handoff-ready";
  waiting.next_preparation = offered;
  harness::write_file(dir / "journal.json", *agent::encode_journal(waiting));
  fs::remove(dir / "steps.log");
  harness::write_file(dir / "control-handoff", "");
  auto old = verb("proxy-upgrade", agent);
  EXPECT_NE(old.exit_code, 0);
  EXPECT_NE(old.err.find("durable coordinator handoff ready"), std::string::npos) << old.err;
  EXPECT_EQ(steps_log(), "handoff\n");
}

// A reboot's shutdown reaches the upgrade service in its one-second wait: it stops cleanly, and the new
// boot's automatic start continues the same journal.
TEST_F(UpgradeCoordinatorTest, ARebootStopsTheServiceAndTheNewBootContinuesTheJournal) {
  ASSERT_FALSE(
      services.create("TolvaneIngressUpgrade",
                      "\"" + agent.string() + "\" proxy-upgrade-service \"" + manifest.string() + "\""));
  ASSERT_EQ(services.scm({"config", "TolvaneIngressUpgrade", "start=", "auto"}).exit_code, 0);
  ASSERT_EQ(services.scm({"start", "TolvaneIngressUpgrade"}).exit_code, 0);
  ASSERT_TRUE(harness::wait_until(
      [&] { return fs::exists(dir / "journal.json") && journal().phase == agent::UpgradePhase::Retry; }, 60s))
      << services.log("TolvaneIngressUpgrade");
  const int before = services.pid("TolvaneIngressUpgrade");
  const std::string preparation_before = harness::read_file(manifest);

  auto rebooted = services.scm({"reboot"});
  ASSERT_EQ(rebooted.exit_code, 0) << rebooted.err;
  ASSERT_TRUE(harness::wait_until(
      [&] {
        const int now = services.pid("TolvaneIngressUpgrade");
        return services.state("TolvaneIngressUpgrade") == "RUNNING" && now != 0 && now != before;
      },
      60s))
      << services.log("TolvaneIngressUpgrade");
  // The shutdown was answered with a clean stop, not a failure.
  bool clean_stop = false;
  for (const json::Value& report : services.reports("TolvaneIngressUpgrade"))
    if (*report.find("state")->as_string() == "STOPPED" && *report.find("source")->as_string() != "manager")
      clean_stop = clean_stop || report.find("win32_exit_code")->as_u64() == std::optional<std::uint64_t>(0);
  EXPECT_TRUE(clean_stop);
  EXPECT_EQ(harness::read_file(manifest), preparation_before);
  EXPECT_GE(journal().attempts, 1u);
  EXPECT_EQ(journal().preparation_sha256, platform::sha256_hex(preparation_before));
}

// ---- on a captured legacy appliance ----

// The coordinator as its own service under the service manager, on the preparation the recovery script
// captured from a legacy appliance, with the real candidate steps and proxy service. A verification that
// fails rolls the attempt back to the legacy ingress, which answers again; once verification passes the
// next attempt commits and leaves the services as the script's commit and cleanup do.
struct UpgradeCoordinatorAppliance : UpgradeTest {};

TEST_F(UpgradeCoordinatorAppliance, AFailedVerificationRollsBackToTheLegacyIngressThenTheAttemptCommits) {
  roll_out_first_release();
  if (HasFatalFailure()) return;
  make_legacy_installation();
  if (HasFatalFailure()) return;
  const std::string legacy_config = harness::read_file(config);
  // The capture left the maintenance role (the candidate's stand-in service) in the upgrade service: the
  // coordinator's own role replaces it.
  ASSERT_EQ(services.scm({"stop", "TolvaneIngressUpgrade"}).exit_code, 0);
  ASSERT_TRUE(harness::wait_until([&] { return services.state("TolvaneIngressUpgrade") == "STOPPED"; }, 30s));
  ASSERT_EQ(services
                .scm({"config", "TolvaneIngressUpgrade",
                      "binPath=", quoted(TOLVANE_AGENT_BIN) + " proxy-upgrade-service " + quoted(manifest)})
                .exit_code,
            0);
  steer_script("verify", "exit 1");
  ASSERT_EQ(services.scm({"start", "TolvaneIngressUpgrade"}).exit_code, 0);

  ASSERT_TRUE(harness::wait_until(
      [&] {
        auto j = journal();
        return j && j->phase == agent::UpgradePhase::Retry &&
               j->diagnostic == std::optional<std::string>("candidate-recovered-to-previous");
      },
      240s))
      << services.log("TolvaneIngressUpgrade");
  EXPECT_EQ(journal()->attempts, 1u);
  EXPECT_EQ(harness::read_file(config), legacy_config);
  EXPECT_TRUE(running("traefik"));
  std::string answer;
  EXPECT_TRUE(harness::wait_until([&] { return (answer = through_ingress("/readyz")) == "200 "; })) << answer;
  EXPECT_NE(services.log("TolvaneIngressUpgrade").find("proxy upgrade: verify failed: "), std::string::npos);

  steer_script("verify", "");
  ASSERT_TRUE(reaches_commit());
  expect_committed(candidate_binary, "proxy-upgrade-service");
  // The role ended at the commit with a clean stop and printed the journal.
  const auto reports = services.reports("TolvaneIngressUpgrade");
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().find("win32_exit_code")->as_u64(), std::optional<std::uint64_t>(0));
}

// ---- the fallback service ----

struct FallbackServiceTest : UpgradeCoordinatorTest {
  fs::path starts = root.path() / "starts";

  // The previous agent as a script that counts its starts; the preparation names it with its digest.
  void previous(const std::string& body, bool right_digest = true) {
    const fs::path binary = dir / "previous" / "tolvane-agent.exe";
    const std::string script = "#!/bin/sh\necho \"$$ $@\" >> '" + starts.string() + "'\n" + body + "\n";
    harness::write_file(binary, script);
    fs::permissions(binary, fs::perms::owner_all);
    harness::write_file(dir / "previous" / "agent.json", "{}");
    agent::Preparation p = preparation(dir / "candidate");
    p.previous_binary_sha256 = platform::sha256_hex(right_digest ? script : script + "changed");
    harness::write_file(manifest, *agent::encode_preparation(p));
    ASSERT_FALSE(services.create(
        "TolvaneIngressFallback",
        "\"" + agent.string() + "\" proxy-upgrade-fallback-service \"" + manifest.string() + "\""));
    ASSERT_EQ(services
                  .scm({"failure", "TolvaneIngressFallback", "reset=", "86400",
                        "actions=", "restart/200/restart/200/restart/200"})
                  .exit_code,
              0);
    ASSERT_EQ(services.scm({"failureflag", "TolvaneIngressFallback", "1"}).exit_code, 0);
  }
  std::vector<std::string> start_lines() const {
    std::vector<std::string> lines;
    if (!fs::exists(starts)) return lines;
    const std::string text = harness::read_file(starts);
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
      lines.push_back(text.substr(at, end - at));
    return lines;
  }
};

TEST_F(FallbackServiceTest, RestartedAfterItsChildExits) {
  previous("exit 3");
  ASSERT_EQ(services.scm({"start", "TolvaneIngressFallback"}).exit_code, 0);
  ASSERT_TRUE(harness::wait_until([&] { return start_lines().size() >= 2; }, 60s))
      << services.log("TolvaneIngressFallback");
  EXPECT_NE(start_lines()[0].find(" run " + (dir / "previous" / "agent.json").string()), std::string::npos)
      << start_lines()[0];
  EXPECT_NE(services.log("TolvaneIngressFallback").find("previous controller exited: exit code: 3"),
            std::string::npos)
      << services.log("TolvaneIngressFallback");
}

TEST_F(FallbackServiceTest, AChangedDigestNeverStartsIt) {
  previous("exit 0", false);
  ASSERT_EQ(services.scm({"start", "TolvaneIngressFallback"}).exit_code, 0);
  ASSERT_TRUE(harness::wait_until(
      [&] {
        return services.log("TolvaneIngressFallback").find("artifact integrity failure") != std::string::npos;
      },
      60s))
      << services.log("TolvaneIngressFallback");
  EXPECT_TRUE(start_lines().empty());
}

TEST_F(FallbackServiceTest, AStopKillsTheChildAndStopsCleanly) {
  previous("exec sleep 600");
  ASSERT_EQ(services.scm({"start", "TolvaneIngressFallback"}).exit_code, 0);
  ASSERT_TRUE(harness::wait_until([&] { return start_lines().size() == 1; }, 60s));
  const int child = std::stoi(start_lines()[0]);
  ASSERT_EQ(services.scm({"stop", "TolvaneIngressFallback"}).exit_code, 0);
  ASSERT_TRUE(
      harness::wait_until([&] { return services.state("TolvaneIngressFallback") == "STOPPED"; }, 30s));
  EXPECT_TRUE(harness::wait_until([&] { return process_gone(child); }, 10s));
  // The service's own stopped report carries exit code 0: a clean stop, not a failure.
  std::optional<json::Value> stopped;
  for (const json::Value& report : services.reports("TolvaneIngressFallback"))
    if (*report.find("state")->as_string() == "STOPPED" && *report.find("source")->as_string() != "manager")
      stopped = report;
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->find("win32_exit_code")->as_u64(), std::optional<std::uint64_t>(0))
      << json::write_compact(*stopped);
  EXPECT_EQ(start_lines().size(), 1u);
}

TEST_F(FallbackServiceTest, NothingPendingEndsCleanlyAndStaysStopped) {
  previous("exit 3");
  fs::remove(dir / "pending");
  ASSERT_EQ(services.scm({"start", "TolvaneIngressFallback"}).exit_code, 0);
  ASSERT_TRUE(
      harness::wait_until([&] { return services.state("TolvaneIngressFallback") == "STOPPED"; }, 30s));
  std::this_thread::sleep_for(1s);  // longer than the failure action's delay
  EXPECT_EQ(services.state("TolvaneIngressFallback"), "STOPPED");
  EXPECT_TRUE(start_lines().empty());
}

}  // namespace
}  // namespace tolvane::e2e
