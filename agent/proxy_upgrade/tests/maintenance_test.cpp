#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tolvane/agent/proxy_upgrade/maintenance.hpp>
#include <tolvane/agent/proxy_upgrade/records.hpp>
#include <tolvane/harness/harness.hpp>

namespace tolvane::agent {
namespace {

namespace fs = std::filesystem;

// The role with its coordinator, installer lock, worker update and waits replaced by scripted answers.
struct MaintenanceRole : ::testing::Test {
  harness::TempDir root;
  fs::path config = root.path() / "cfg" / "agent.json";
  fs::path upgrade_dir = root.path() / "cfg" / "proxy-upgrade";
  platform::FakeClock clock{1'700'000'000'000};
  std::vector<std::string> drives;
  std::vector<bool> lock_busy;  // one per turn: true when another installer holds the mutex
  std::vector<std::expected<bool, UpgradeError>> updates;  // one per held turn
  std::size_t turn = 0, update = 0, locks_held = 0, waits = 0, stop_after_waits = 3;
  bool stop = false;
  std::vector<std::string> status_after_turn;  // worker-update-status.json as each wait found it
  std::vector<std::string> lock_calls;
  std::vector<std::string> made_dirs;

  void SetUp() override {
    fs::create_directories(upgrade_dir);
    ::setenv("SystemRoot", "C:\\Windows", 1);
  }

  MaintenanceHost host() {
    return MaintenanceHost{
        .drive_attempt = [this](const fs::path& p) -> std::expected<void, UpgradeError> {
          drives.push_back(p.string());
          return {};
        },
        .acquire_installer_lock =
            [this](const std::string& program, const std::vector<std::string>& args,
                   const fs::path& manifest) -> std::expected<std::shared_ptr<void>, UpgradeError> {
          lock_calls.push_back(program + " " + args.back() + " " + manifest.string() + " " +
                               std::to_string(args.size()));
          const bool busy = turn < lock_busy.size() && lock_busy[turn];
          ++turn;
          if (busy) return std::shared_ptr<void>();
          ++locks_held;
          return std::shared_ptr<void>(static_cast<void*>(this), [this](void*) { --locks_held; });
        },
        .update_worker = [this](const fs::path& c) -> std::expected<bool, UpgradeError> {
          EXPECT_EQ(c, config);
          EXPECT_EQ(locks_held, 1u);  // under the installer lock
          return update < updates.size() ? updates[update++] : std::expected<bool, UpgradeError>(true);
        },
        .running_executable = [this]() -> std::expected<fs::path, UpgradeError> {
          return root.path() / "bin" / "tolvane-agent.exe";
        },
        .make_private_directory = [this](const fs::path& d) -> std::expected<void, UpgradeError> {
          made_dirs.push_back(d.string());
          fs::create_directories(d);
          return {};
        },
        .wait =
            [this](std::chrono::milliseconds interval) {
              EXPECT_EQ(interval, kWorkerTurnInterval);
              EXPECT_EQ(locks_held, 0u);
              std::error_code ec;
              status_after_turn.push_back(fs::exists(upgrade_dir / kWorkerUpdateStatusFile, ec)
                                              ? harness::read_file(upgrade_dir / kWorkerUpdateStatusFile)
                                              : "");
              clock.set_wall_ms(clock.wall_ms() + 5000);
              return ++waits >= stop_after_waits;
            },
        .stopped = [this] { return stop; },
        .clock = clock,
    };
  }
};

// Without a preparation the turns start at once: busy, then three equal outcomes write the file twice
// (each change once), a failed update is a retry, and every line is compact with its keys in order.
TEST_F(MaintenanceRole, TurnsWriteTheStatusOnlyWhenItChanges) {
  lock_busy = {true, false, false, false, false};
  updates = {true, true, true, std::unexpected(UpgradeError{UpgradeError::Kind::Io, "proxy unavailable"})};
  stop_after_waits = 5;
  ASSERT_TRUE(run_maintenance(config, host()));
  EXPECT_TRUE(drives.empty());
  const std::string busy = R"({"state":"waiting-installer","updated_unix":1700000000,"version":1})";
  const std::string active = R"({"state":"active","updated_unix":1700000005,"version":1})";
  const std::string retry = R"({"state":"worker-update-retry","updated_unix":1700000020,"version":1})";
  EXPECT_EQ(status_after_turn, (std::vector<std::string>{busy, active, active, active, retry}));
  ASSERT_FALSE(lock_calls.empty());
  // PowerShell from SystemRoot, the six fixed arguments ending in the script beside the executable, and
  // the preparation as manifest.
  EXPECT_EQ(lock_calls[0], "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe " +
                               (root.path() / "bin" / "windows-proxy-upgrade.ps1").string() + " " +
                               (upgrade_dir / "preparation.json").string() + " 6");
}

// A stop during the update takes effect once it has finished and the lock is released.
TEST_F(MaintenanceRole, AStopDuringTheUpdateWaitsForItAndTheLock) {
  stop_after_waits = 100;
  MaintenanceHost h = host();
  auto inner = h.update_worker;
  std::size_t updates_run = 0;
  h.update_worker = [&](const fs::path& c) {
    stop = true;  // the stop arrives while the update runs
    ++updates_run;
    return inner(c);
  };
  h.wait = [&](std::chrono::milliseconds) {
    EXPECT_EQ(locks_held, 0u);
    return stop;
  };
  ASSERT_TRUE(run_maintenance(config, h));
  EXPECT_EQ(updates_run, 1u);
  EXPECT_EQ(locks_held, 0u);
  EXPECT_EQ(harness::read_file(upgrade_dir / kWorkerUpdateStatusFile).find("\"active\""), 9u);
}

// Whether the coordinator runs first, by what the upgrade directory holds; a journal that cannot be read
// ends the role.
TEST_F(MaintenanceRole, TheAttemptInFlightIsFinishedFirst) {
  UpgradeJournal committed = new_journal("{}");
  committed.phase = UpgradePhase::Committed;
  UpgradeJournal verifying = committed;
  verifying.phase = UpgradePhase::Verifying;
  struct Row {
    const char* name;
    bool preparation;
    std::optional<std::string> journal;
    bool pending;
    bool drives;
    bool fails;
  };
  const Row rows[] = {
      {"no preparation", false, std::nullopt, true, false, false},
      {"no journal", true, std::nullopt, false, true, false},
      {"committed", true, *encode_journal(committed), false, false, false},
      {"committed, pending", true, *encode_journal(committed), true, true, false},
      {"verifying", true, *encode_journal(verifying), false, true, false},
      {"malformed journal", true, std::string("{"), false, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(upgrade_dir);
    fs::create_directories(upgrade_dir);
    if (row.preparation) harness::write_file(upgrade_dir / "preparation.json", "{}");
    if (row.journal) harness::write_file(upgrade_dir / "journal.json", *row.journal);
    if (row.pending) harness::write_file(upgrade_dir / "pending", "pending");
    drives.clear();
    waits = 0;
    stop_after_waits = 1;
    auto ran = run_maintenance(config, host());
    EXPECT_EQ(ran.has_value(), !row.fails);
    EXPECT_EQ(drives.size(), row.drives ? 1u : 0u);
    if (row.drives) {
      EXPECT_EQ(drives[0], (upgrade_dir / "preparation.json").string());
    }
  }
}

// An installation that was never upgraded has no upgrade directory: the role makes it private before its
// first write; one that is there is left as it is.
TEST_F(MaintenanceRole, TheUpgradeDirectoryIsMadeWhenMissing) {
  stop_after_waits = 1;
  ASSERT_TRUE(run_maintenance(config, host()));
  EXPECT_TRUE(made_dirs.empty());

  fs::remove_all(upgrade_dir);
  ASSERT_TRUE(run_maintenance(config, host()));
  EXPECT_EQ(made_dirs, std::vector<std::string>{upgrade_dir.string()});
  EXPECT_EQ(status_after_turn.back().find("\"active\""), 9u);
}

TEST_F(MaintenanceRole, RequiredSettings) {
  EXPECT_EQ(run_maintenance("/", host()).error().display(), "configuration parent required");
  ::unsetenv("SystemRoot");
  EXPECT_EQ(run_maintenance(config, host()).error().display(), "SystemRoot required");
  EXPECT_EQ(turn, 0u);
}

// The service's setting shortens the turn; what is not a whole number of milliseconds up to the five
// seconds leaves them.
TEST_F(MaintenanceRole, TheTurnIntervalSetting) {
  using std::chrono::milliseconds;
  const std::pair<const char*, milliseconds> rows[] = {
      {nullptr, kWorkerTurnInterval}, {"100", milliseconds(100)},           {"5000", kWorkerTurnInterval},
      {"1", milliseconds(1)},         {"0", kWorkerTurnInterval},           {"5001", kWorkerTurnInterval},
      {"", kWorkerTurnInterval},      {"-5", kWorkerTurnInterval},          {"100ms", kWorkerTurnInterval},
      {" 100", kWorkerTurnInterval},  {"99999999999", kWorkerTurnInterval},
  };
  for (const auto& [setting, interval] : rows) {
    SCOPED_TRACE(setting ? setting : "unset");
    EXPECT_EQ(worker_turn_interval(setting), interval);
  }
}

}  // namespace
}  // namespace tolvane::agent
