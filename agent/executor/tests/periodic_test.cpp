// The worker's periodic work on a real state.db: the boot set and the installed routes every 5 s, the
// scheduled backup child (polled through its pidfd, never two at once) and the mDNS announcements every 30 s.

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <tolvane/agent/backups/backup_schedule.hpp>
#include <tolvane/agent/executor/operation_worker.hpp>
#include <tolvane/harness/harness.hpp>

#include "executor_fixture.hpp"

namespace tolvane::agent::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the worker's 5 s and 30 s work by direct calls, without its loop or timers. Each test
// installs a release, builds a worker state or a config over the same state.db, runs a pass and
// compares the runtime's calls, the log, the status record or the spawn count. Schedules follow
// the fake clock, which a test moves by hand, while backup children are real processes that take
// real time. Passes repeated on one state matter: the backup child, the registered names and the
// last mDNS error carry over from one to the next.
constexpr std::int64_t kStart = 1'700'000'000'000;

// Everything lies in the appliance's own directory, so the state.db and the schedule checkpoint
// are the ones the test itself looks at.
Config config_of(TestAppliance& appliance) {
  Config config;
  config.appliance = std::string(kAppliance);
  config.database = appliance.dir_.path() / "state.db";
  config.state_dir = appliance.dir_.path();
  config.config_path = appliance.dir_.path() / "agent.json";
  return config;
}

// The worker's state over its own connection to the appliance's state.db and the appliance's runtime.
OperationWorkerState state_of(TestAppliance& appliance, ConnectionStatusHandle status = nullptr) {
  (void)appliance.db();
  // Opened after appliance.db() has been called, so the store is there before this second
  // connection.
  auto store = store::open_store(appliance.dir_.path() / "state.db", store::kDefaultCapacity);
  EXPECT_TRUE(store);
  // The runtime belongs to the appliance and the deleter does nothing, so the appliance must
  // outlive the state. The empty timers are of no concern here because the tests call the work
  // directly.
  return OperationWorkerState{
      .config = config_of(appliance),
      .cluster_key = appliance.key_,
      .runtime = std::shared_ptr<ScriptedRuntime>(&appliance.runtime_, [](ScriptedRuntime*) {}),
      .status = std::move(status),
      .store = std::move(*store),
      .sleep = {},
      .spawn_backup = {},
      .last_5s = std::nullopt,
      .last_30s = std::nullopt,
      .backup_child = std::nullopt,
      .mdns = {},
      .mdns_error = std::nullopt,
  };
}

// Google Test allows one stderr capture at a time, so calls must not be nested.
std::string captured(const std::function<void()>& work) {
  ::testing::internal::CaptureStderr();
  work();
  return ::testing::internal::GetCapturedStderr();
}

// Routes are republished from what is installed, and an unfinished operation holds that back while
// the boot set is still reconciled.
TEST(PeriodicWork, TheFiveSecondWorkRepublishesTheInstalledRoutesOnlyWhenIdle) {
  struct Row {
    std::string_view name;
    bool installed;
    std::optional<std::string> app_revision;  // a PostgreSQL refresh completed, keeping this revision
    bool unfinished;
    std::vector<std::string> calls;
  };
  // The third row has r1 installed but expects r0: after a completed refresh the revision kept in
  // the maintenance state is the one being served.
  const std::vector<Row> rows = {
      {"nothing installed", false, std::nullopt, false, {"boot"}},
      {"installed", true, std::nullopt, false, {"boot", "routes app-b r1"}},
      {"installed after a refresh", true, "r0", false, {"boot", "routes app-b r0"}},
      {"an operation under way", true, std::nullopt, true, {"boot"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name));
    TestAppliance appliance;
    if (row.installed) {
      std::optional<appliance::PostgresMaintenanceState> postgres;
      if (row.app_revision)
        postgres = appliance::PostgresMaintenanceState{appliance::PostgresMaintenancePhase::Commit,
                                                       pin("postgres", 'b'), *row.app_revision};
      // Slot B, so that "app-b" in the expected call shows the slot is read from the installed
      // record.
      appliance.install(release_intent("r1"), Slot::B, false, postgres);
    }
    // Admitted but never stepped, which leaves the operation unfinished.
    if (row.unfinished) appliance.admit(release_intent("r2"));
    OperationWorkerState state = state_of(appliance);
    const std::string log = captured([&] { reconcile_every_5s(state); });
    // The whole list is compared, so the order counts too: boot comes before routes.
    EXPECT_EQ(appliance.runtime_.calls, row.calls);
    EXPECT_EQ(log, "");
  }
}

// Both parts fail in the same pass, which shows that a failed boot does not keep the routes from
// being tried.
TEST(PeriodicWork, FiveSecondFailuresAreLoggedAndTheWorkGoesOn) {
  TestAppliance appliance;
  appliance.install(release_intent("r1"));
  appliance.runtime_.boot = std::unexpected(std::string("wslc start failed: no such container"));
  appliance.runtime_.routes = std::unexpected(ApplianceError::host("proxy controller unavailable"));
  OperationWorkerState state = state_of(appliance);
  const std::string log = captured([&] { reconcile_every_5s(state); });
  EXPECT_NE(log.find("wslc start failed: no such container; retrying with backoff\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("proxy endpoint reconciliation unavailable; retaining last applied routes\n"),
            std::string::npos);
  // The route failure's own text stays out of the log.
  EXPECT_EQ(log.find("proxy controller unavailable"), std::string::npos);
  // The runtime notes a call even when it answers with an error; "app-a" comes from the default
  // slot of install.
  EXPECT_EQ(appliance.runtime_.calls, (std::vector<std::string>{"boot", "routes app-a r1"}));
}

// Spawns `sleep SECONDS` in place of the backup program and counts the spawns.
struct FakeBackup {
  // The spawner keeps a pointer to this object, which must outlive it, but has its own copy of the
  // seconds. The count goes up before the spawn, so it counts attempts.
  BackupSpawner spawner(const std::string& seconds) {
    return [this, seconds]() {
      ++spawns;
      platform::SpawnOptions options;
      options.program = "sleep";
      options.args = {seconds};
      return platform::spawn(options);
    };
  }
  int spawns = 0;
};

// The checkpoint file and the child handle carry the state between these calls; their order and
// the clock steps between them make the scenario.
TEST(PeriodicWork, AScheduledBackupStartsOnceAndNotAgainWhileItRuns) {
  TestAppliance appliance;
  Intent intent = release_intent("r1");
  intent.databases["postgres"].config["_backup_schedule"] = "* * * * *";
  appliance.install(intent);
  const Config config = config_of(appliance);
  platform::FakeClock& clock = appliance.runtime_.clock_;
  std::optional<platform::Child> child;
  FakeBackup backup;
  // These 0.3 s are real time and the fake clock does not shorten them: long enough for the child
  // to be running at the third call, short enough to wait for.
  const BackupSpawner spawn = backup.spawner("0.3");

  // No checkpoint yet: one is written and nothing is due.
  ASSERT_TRUE(reconcile_backup_schedule(config, appliance.db(), appliance.key_, child, spawn, clock));
  EXPECT_EQ(backup.spawns, 0);
  EXPECT_TRUE(fs::exists(schedule_checkpoint_path(config.state_dir)));

  // Any span of 120 s crosses two minute boundaries, so two runs of "* * * * *" have been missed,
  // yet one spawn answers for both.
  clock.advance(120s);
  ASSERT_TRUE(reconcile_backup_schedule(config, appliance.db(), appliance.key_, child, spawn, clock));
  EXPECT_EQ(backup.spawns, 1);
  ASSERT_TRUE(child.has_value());

  // Due again a minute later, but the child still runs: no second one.
  clock.advance(60s);
  ASSERT_TRUE(reconcile_backup_schedule(config, appliance.db(), appliance.key_, child, spawn, clock));
  EXPECT_EQ(backup.spawns, 1);

  // Once it has exited it is reaped, and the minute still due starts the next one.
  const int first = child->pid();
  // An error from try_wait counts as not exited yet, so polling goes on until there is an exit
  // status or the wait gives up.
  ASSERT_TRUE(harness::wait_until([&] { return child->try_wait().value_or(std::nullopt).has_value(); }));
  // The clock has not moved since the call that found the child running, so that call must have
  // left its minute due.
  ASSERT_TRUE(reconcile_backup_schedule(config, appliance.db(), appliance.key_, child, spawn, clock));
  EXPECT_EQ(backup.spawns, 2);
  ASSERT_TRUE(child.has_value());
  EXPECT_NE(child->pid(), first);
}

// Without a schedule to follow, nothing is written; an invalid one is an error. In no case is a
// backup started.
TEST(PeriodicWork, BackupScheduleRefusalsAndQuietCases) {
  FakeBackup backup;
  const BackupSpawner spawn = backup.spawner("0");
  {
    // Nothing installed: nothing to back up, no checkpoint.
    TestAppliance appliance;
    std::optional<platform::Child> child;
    ASSERT_TRUE(reconcile_backup_schedule(config_of(appliance), appliance.db(), appliance.key_, child, spawn,
                                          appliance.runtime_.clock_));
    // A checkpoint appears with the first pass that has a schedule, so minutes before that are
    // never counted as missed.
    EXPECT_FALSE(fs::exists(schedule_checkpoint_path(appliance.dir_.path())));
  }
  {
    // No schedule configured.
    TestAppliance appliance;
    appliance.install(release_intent("r1"));
    std::optional<platform::Child> child;
    ASSERT_TRUE(reconcile_backup_schedule(config_of(appliance), appliance.db(), appliance.key_, child, spawn,
                                          appliance.runtime_.clock_));
    EXPECT_FALSE(fs::exists(schedule_checkpoint_path(appliance.dir_.path())));
  }
  {
    // A schedule that does not parse, and a release without PostgreSQL, are errors; the fixed log line of
    // the 30 s work does not carry their text.
    for (bool without_postgres : {false, true}) {
      TestAppliance appliance;
      Intent intent = release_intent("r1");
      // Four fields where a cron expression needs five. Erasing the database takes this text away
      // with it, so the second round fails for the missing PostgreSQL alone.
      intent.databases["postgres"].config["_backup_schedule"] = "0 3 * *";
      if (without_postgres) intent.databases.erase("postgres");
      appliance.install(intent);
      OperationWorkerState state = state_of(appliance);
      state.spawn_backup = spawn;
      EXPECT_FALSE(reconcile_backup_schedule(state.config, state.store, state.cluster_key, state.backup_child,
                                             spawn, appliance.runtime_.clock_));
      // The 30 s work meets the same error again and turns it into a log line. The exact
      // comparison also shows that its mDNS part, run here with a null status, logs nothing.
      const std::string log = captured([&] { reconcile_every_30s(state); });
      EXPECT_EQ(log, "backup schedule reconciliation failed; preserving app availability and retrying\n");
    }
  }
  EXPECT_EQ(backup.spawns, 0);
}

// The checkpoint must not move past a minute whose backup could not be started, or that backup
// would be lost.
TEST(PeriodicWork, AFailedSpawnLeavesTheBackupDue) {
  TestAppliance appliance;
  Intent intent = release_intent("r1");
  intent.databases["postgres"].config["_backup_schedule"] = "* * * * *";
  appliance.install(intent);
  const Config config = config_of(appliance);
  // A checkpoint two minutes before the clock's start makes a backup due at once, without a first
  // pass that merely writes one.
  ASSERT_TRUE(record_schedule_checkpoint(config.state_dir, kStart - 120'000));
  std::optional<platform::Child> child;
  const BackupSpawner failing = [] {
    platform::SpawnOptions options;
    options.program = "/nonexistent/tolvane-agent";
    return platform::spawn(options);
  };
  EXPECT_FALSE(reconcile_backup_schedule(config, appliance.db(), appliance.key_, child, failing,
                                         appliance.runtime_.clock_));
  // An empty child matters as well: a handle left here would look like a running backup and hold
  // up the next try.
  EXPECT_FALSE(child.has_value());
  FakeBackup backup;
  // The clock stands still between the two calls, so this spawn can only come from the minute the
  // failed one left due.
  ASSERT_TRUE(reconcile_backup_schedule(config, appliance.db(), appliance.key_, child, backup.spawner("0"),
                                        appliance.runtime_.clock_));
  EXPECT_EQ(backup.spawns, 1);
}

// Hostnames are used as keys exactly as given, so two spellings of one name become two entries. If
// the same spelling comes twice, the last flag wins.
Intent with_domains(const std::vector<std::pair<std::string, bool>>& domains) {
  Intent intent = release_intent("r1");
  for (const auto& [hostname, mdns] : domains)
    intent.domains[hostname].mdns = mdns;
  return intent;
}

// The names wanted are those of the installed release with mDNS switched on, and they are
// announced while the listeners are on and an interface is chosen.
TEST(PeriodicWork, TheWantedMdnsNamesFollowTheReleaseAndTheListeners) {
  TestAppliance appliance;
  // "Shop.Local." and "shop.local" become one name once case and the trailing dot are dropped;
  // admin.local has mDNS off and is left out.
  appliance.install(with_domains({{"Shop.Local.", true}, {"shop.local", true}, {"admin.local", false}}));
  ConnectionStatusHandle status = new_connection_status();
  OperationWorkerState state = state_of(appliance, status);
  StaticConfig ingress;
  // The loopback interface, so the test does not depend on the machine's network.
  ingress.mdns_interfaces = {"lo"};
  state.config.ingress = ingress;

  std::string log = captured([&] { reconcile_every_30s(state); });
  EXPECT_EQ(log, "mDNS announcing {\"shop.local\"}\n");
  EXPECT_EQ(host::registered_hostnames(state.mdns), std::set<std::string>{"shop.local"});
  // Held in a variable because mdns below is a reference into it.
  const json::Value snapshot = status->snapshot();
  const json::Value& mdns = snapshot.as_object()->at("mdns");
  EXPECT_EQ(json::write_compact(mdns.as_object()->at("registered_names")), "[\"shop.local\"]");
  EXPECT_TRUE(mdns.as_object()->at("error").is_null());

  // The same set again: nothing to say.
  log = captured([&] { reconcile_every_30s(state); });
  EXPECT_EQ(log, "");

  // Listening off, or no interface chosen, withdraws everything.
  for (const auto& change :
       {std::function<void(StaticConfig&)>([](StaticConfig& c) { c.listen_enabled = false; }),
        std::function<void(StaticConfig&)>([](StaticConfig& c) { c.mdns_interfaces.clear(); })}) {
    // Each case starts from the working settings and changes one thing, so the withdrawal has one
    // cause. The new settings take effect on the same state at the next pass.
    StaticConfig changed = ingress;
    change(changed);
    state.config.ingress = changed;
    log = captured([&] { reconcile_every_30s(state); });
    EXPECT_EQ(log, "mDNS announcing {}\n");
    EXPECT_TRUE(host::registered_hostnames(state.mdns).empty());
    // Going back proves that a withdrawn name can be registered again, and gives the next case
    // something to withdraw.
    state.config.ingress = ingress;
    log = captured([&] { reconcile_every_30s(state); });
    EXPECT_EQ(log, "mDNS announcing {\"shop.local\"}\n");
  }
}

// The wanted set equals the empty one the state starts with, so nothing is logged, but the status
// record still gets its mdns member.
TEST(PeriodicWork, WithNothingInstalledNoNameIsAnnounced) {
  TestAppliance appliance;
  ConnectionStatusHandle status = new_connection_status();
  OperationWorkerState state = state_of(appliance, status);
  const std::string log = captured([&] { reconcile_every_30s(state); });
  EXPECT_EQ(log, "");
  const json::Value snapshot = status->snapshot();
  const json::Value& mdns = snapshot.as_object()->at("mdns");
  EXPECT_EQ(json::write_compact(mdns.as_object()->at("registered_names")), "[]");
  EXPECT_TRUE(mdns.as_object()->at("error").is_null());
}

// The error is held in the state and copied to the status record, and a later pass that succeeds
// has to clear both.
TEST(PeriodicWork, AnMdnsFailureIsLoggedPublishedAndClearedBySuccess) {
  TestAppliance appliance;
  // A label longer than 63 bytes cannot be a DNS name: its registration fails.
  const std::string long_name = std::string(70, 'x') + ".local";
  appliance.install(with_domains({{long_name, true}}));
  ConnectionStatusHandle status = new_connection_status();
  OperationWorkerState state = state_of(appliance, status);
  StaticConfig ingress;
  ingress.mdns_interfaces = {"lo"};
  state.config.ingress = ingress;
  const std::string log = captured([&] { reconcile_every_30s(state); });
  EXPECT_NE(log.find("mDNS announcement failed: "), std::string::npos) << log;
  ASSERT_TRUE(state.mdns_error.has_value());
  const json::Value failed = status->snapshot();
  // Both sides are written as JSON, so quotes or other escaped characters in the message cannot
  // make them differ.
  EXPECT_EQ(json::write_compact(failed.as_object()->at("mdns").as_object()->at("error")),
            json::write_compact(json::Value(*state.mdns_error)));

  StaticConfig off = ingress;
  // The long name stays installed, but with listening off no name is wanted, so there is no
  // registration left to fail.
  off.listen_enabled = false;
  state.config.ingress = off;
  (void)captured([&] { reconcile_every_30s(state); });
  EXPECT_FALSE(state.mdns_error.has_value());
  EXPECT_TRUE(status->snapshot().as_object()->at("mdns").as_object()->at("error").is_null());
}

TEST(PeriodicWork, TheMdnsSetIsWrittenAsQuotedNamesInBraces) {
  EXPECT_EQ(mdns_name_set_text({}), "{}");
  // The names come out sorted whatever order they are given in, so equal sets give equal log text.
  EXPECT_EQ(mdns_name_set_text({"b.local", "a.local"}), "{\"a.local\", \"b.local\"}");
}

}  // namespace
}  // namespace tolvane::agent::testing
