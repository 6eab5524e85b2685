// The operation worker's thread body on a real state.db with a scripted runtime and a test clock that the
// turns' sleep moves: the order of a turn's work, the 5 s and 30 s timers, the stop flag, the proxy-upgrade
// marker, a failing step, a store that does not open, and an exception inside the thread.

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <tolvane/agent/backups/backup_schedule.hpp>
#include <tolvane/agent/executor/operation_worker.hpp>

#include "executor_fixture.hpp"

namespace tolvane::agent::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A worker context over the appliance's state.db; every sleep moves the runtime's clock by the next entry
// of `advances` and raises the stop flag once they are used up.
struct WorkerBench {
  WorkerBench() {
    config.appliance = std::string(kAppliance);
    config.database = appliance.dir_.path() / "state.db";
    config.state_dir = appliance.dir_.path();
    config.config_path = appliance.dir_.path() / "agent.json";
    // The store exists before the worker opens its own connection.
    (void)appliance.db();
  }

  std::expected<void, WorkerError> run() {
    auto shared = std::shared_ptr<ScriptedRuntime>(&appliance.runtime_, [](ScriptedRuntime*) {});
    OperationWorkerContext context{
        .config = config,
        .cluster_key = appliance.key_,
        .runtime = shared,
        .status = status,
        .stop = stop,
        .sleep =
            [this](std::chrono::milliseconds duration) {
              sleeps.push_back(duration);
              if (on_sleep) on_sleep();
              if (advances.empty()) {
                stop->store(true);
                return;
              }
              appliance.runtime_.clock_.advance(advances.front());
              advances.erase(advances.begin());
            },
        .spawn_backup = spawn,
    };
    return operation_worker_main(std::move(context));
  }

  std::size_t count(std::string_view call) const {
    return static_cast<std::size_t>(std::ranges::count(appliance.runtime_.calls, call));
  }

  TestAppliance appliance;
  Config config;
  ConnectionStatusHandle status = new_connection_status();
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::chrono::milliseconds> advances;
  std::vector<std::chrono::milliseconds> sleeps;
  std::function<void()> on_sleep;
  BackupSpawner spawn;
};

// The "mdns" member of the status record, or null before the first 30 s pass.
json::Value mdns_status(const ConnectionStatus& status) {
  const json::Value snapshot = status.snapshot();
  const auto* map = snapshot.as_object();
  if (map == nullptr || !map->contains("mdns")) return json::Value(nullptr);
  return map->at("mdns");
}

// An operator restart standing in "local-prepare": each step calls the runtime once.
std::int64_t restart_in_prepare(TestAppliance& appliance) {
  appliance.install(release_intent("r1"));
  appliance.local_requests_.emplace_back("restart-1");
  auto admitted =
      admit_operator_request(appliance.db(), appliance.key_, kAppliance, "restart-1", "restart", "postgres");
  EXPECT_TRUE(admitted);
  EXPECT_TRUE(run_operation_step(appliance.db(), appliance.key_, appliance.runtime_));
  appliance.runtime_.calls.clear();
  appliance.runtime_.local_answer = ActionResult::NotYet;
  return admitted ? admitted->operation : 0;
}

TEST(OperationWorker, TheFirstTurnStepsThenRunsTheFiveAndThirtySecondWork) {
  WorkerBench bench;
  restart_in_prepare(bench.appliance);
  bool mdns_published_before_boot = true;
  bench.appliance.runtime_.on_boot = [&] {
    mdns_published_before_boot = !mdns_status(*bench.status).is_null();
  };
  ASSERT_TRUE(bench.run());
  EXPECT_EQ(bench.appliance.runtime_.calls,
            (std::vector<std::string>{"firewall", "local restart postgres local-prepare", "boot"}));
  EXPECT_FALSE(mdns_published_before_boot);
  // The 30 s work published the mDNS state: nothing registered, no failure.
  const json::Value mdns = mdns_status(*bench.status);
  ASSERT_NE(mdns.as_object(), nullptr);
  EXPECT_TRUE(mdns.as_object()->at("registered_names").as_array()->empty());
  EXPECT_TRUE(mdns.as_object()->at("error").is_null());
  EXPECT_EQ(bench.sleeps, std::vector<std::chrono::milliseconds>{250ms});
}

TEST(OperationWorker, TheTimersCountWholeSecondsOfTheMonotonicClock) {
  WorkerBench bench;
  // Turn starts at 0, 4.999, 5.0, 9.999, 29.999, 30.0, 35.0 seconds.
  bench.advances = {4999ms, 1ms, 4999ms, 20000ms, 1ms, 5000ms};
  std::vector<bool> booted;
  std::size_t boots = 0;
  bench.on_sleep = [&] {
    const std::size_t now = bench.count("boot");
    booted.push_back(now > boots);
    boots = now;
  };
  ASSERT_TRUE(bench.run());
  EXPECT_EQ(booted, (std::vector<bool>{true, false, true, false, true, false, true}));
  EXPECT_EQ(bench.sleeps.size(), 7u);
}

TEST(OperationWorker, ThirtySecondWorkRunsOnItsOwnTimer) {
  WorkerBench bench;
  bench.advances = {29999ms, 1ms, 10000ms};
  std::vector<std::string> samples;
  bench.on_sleep = [&] {
    // The status carries the mDNS state from the first 30 s pass on; what it was sampled at tells the pass.
    const json::Value mdns = mdns_status(*bench.status);
    samples.push_back(mdns.is_null() ? "none" : json::write_compact(mdns.as_object()->at("sampled_ms")));
  };
  // The status record's clock is the runtime's.
  bench.status = new_connection_status(bench.appliance.runtime_.clock());
  ASSERT_TRUE(bench.run());
  const std::string start = std::to_string(1'700'000'000'000);
  const std::string thirty = std::to_string(1'700'000'030'000);
  EXPECT_EQ(samples, (std::vector<std::string>{start, start, thirty, thirty}));
}

TEST(OperationWorker, AStopFlagIsSeenBeforeTheFirstTurnAndAfterEachSleep) {
  {
    WorkerBench bench;
    restart_in_prepare(bench.appliance);
    bench.stop->store(true);
    ASSERT_TRUE(bench.run());
    EXPECT_EQ(bench.appliance.runtime_.calls, std::vector<std::string>{"firewall"});
    EXPECT_TRUE(bench.sleeps.empty());
  }
  {
    // Raised while a step runs: that turn finishes with its periodic work, sleeps, and the loop ends.
    WorkerBench bench;
    restart_in_prepare(bench.appliance);
    bench.advances = {250ms, 250ms, 250ms};
    bench.appliance.runtime_.on_local = [&] { bench.stop->store(true); };
    ASSERT_TRUE(bench.run());
    EXPECT_EQ(bench.appliance.runtime_.calls,
              (std::vector<std::string>{"firewall", "local restart postgres local-prepare", "boot"}));
    EXPECT_EQ(bench.sleeps.size(), 1u);
  }
}

TEST(OperationWorker, TheUpgradeMarkerHoldsTheStepsButNotThePeriodicWork) {
  struct Row {
    std::string_view name;
    std::function<fs::path(const fs::path&)> marker;
    bool steps;
  };
  const std::vector<Row> rows = {
      {"unset", nullptr, true},
      {"absent", [](const fs::path& dir) { return dir / "upgrade-pending"; }, true},
      {"present",
       [](const fs::path& dir) {
         harness::write_file(dir / "upgrade-pending", "");
         return dir / "upgrade-pending";
       },
       false},
      // A parent that is a file: "not a directory", which is not "not found".
      {"under a file",
       [](const fs::path& dir) {
         harness::write_file(dir / "plain", "");
         return dir / "plain" / "upgrade-pending";
       },
       false},
      // Metadata that cannot be read at all: a symbolic link loop on the way.
      {"through a link loop",
       [](const fs::path& dir) {
         fs::create_symlink(dir / "loop", dir / "loop");
         return dir / "loop" / "upgrade-pending";
       },
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name));
    WorkerBench bench;
    restart_in_prepare(bench.appliance);
    if (row.marker) bench.config.proxy_upgrade_pending = row.marker(bench.appliance.dir_.path());
    bench.advances = {250ms};
    ASSERT_TRUE(bench.run());
    EXPECT_EQ(bench.count("local restart postgres local-prepare"), row.steps ? 2u : 0u);
    EXPECT_EQ(bench.count("boot"), 1u);
  }
}

TEST(OperationWorker, AFailingStepIsLoggedEveryTurnAndTriedAgain) {
  WorkerBench bench;
  const std::int64_t id = restart_in_prepare(bench.appliance);
  bench.appliance.runtime_.local_answer = ActionResult::Done;
  // A journal that does not parse: the step is refused every turn and nothing changes.
  ASSERT_TRUE(store::update_operation_phase(bench.appliance.db(), id, "waiting-ready",
                                            store::bytes_of(std::string_view("{}"))));
  bench.advances = {250ms, 250ms};
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(bench.run());
  const std::string log = ::testing::internal::GetCapturedStderr();
  const std::string line = "local operation blocked: ";
  std::size_t lines = 0;
  for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
    ++lines;
  EXPECT_EQ(lines, 3u) << log;
  EXPECT_NE(log.find("; inspect journal before recovery"), std::string::npos);
}

TEST(OperationWorker, AStoreThatDoesNotOpenEndsTheThreadBeforeAnyTurn) {
  WorkerBench bench;
  bench.config.database = bench.appliance.dir_.path() / "missing" / "state.db";
  auto ended = bench.run();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind(), WorkerError::Kind::Store);
  EXPECT_TRUE(bench.appliance.runtime_.calls.empty());
}

TEST(OperationWorker, AnExceptionBecomesTheThreadsResult) {
  WorkerBench bench;
  bench.appliance.runtime_.throw_on_boot = true;
  std::expected<void, WorkerError> ended;
  std::thread worker([&] { ended = bench.run(); });
  worker.join();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind(), WorkerError::Kind::Panicked);
  EXPECT_EQ(ended.error().display(), "executor thread panicked");
}

TEST(OperationWorker, AScheduledBackupStillRunningIsLetGoWhenTheWorkerEnds) {
  WorkerBench bench;
  Intent intent = release_intent("r1");
  intent.databases["postgres"].config["_backup_schedule"] = "* * * * *";
  bench.appliance.install(intent);
  // The last checked minute lies two minutes back: a scheduled minute is due now.
  ASSERT_TRUE(record_schedule_checkpoint(bench.config.state_dir, 1'700'000'000'000 - 120'000));
  int pid = 0;
  std::size_t spawns = 0;
  bench.spawn = [&]() {
    ++spawns;
    platform::SpawnOptions options;
    options.program = "sleep";
    options.args = {"30"};
    auto child = platform::spawn(options);
    if (child) pid = child->pid();
    return child;
  };
  bench.advances = {30s};
  ASSERT_TRUE(bench.run());
  // One spawn: the second 30 s pass found the child still running.
  EXPECT_EQ(spawns, 1u);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::kill(pid, 0), 0);
  ::kill(pid, SIGKILL);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
}

}  // namespace
}  // namespace tolvane::agent::testing
