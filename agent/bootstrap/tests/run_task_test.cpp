// The run task on real files: the credential bundle and the setup marker in a temporary state directory,
// the real appliance lock, a real state database with its sealed PostgreSQL secret, the real connection
// status, sessions against the in-process control-plane simulator, and an operation worker given as a
// parameter that a row makes end, fail or throw.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>

#include <control_plane.hpp>
#include <gtest/gtest.h>

#include <tolvane/agent/adoption/records.hpp>
#include <tolvane/agent/bootstrap/run_task.hpp>
#include <tolvane/agent/lib/async_runtime.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/harness/stand_in.hpp>
#include <tolvane/store/appliance_lock.hpp>
#include <tolvane/store/secrets.hpp>

namespace tolvane::agent {
namespace {

namespace fs = std::filesystem;
namespace sim = tolvane::sim::control_plane;
using namespace std::chrono_literals;

// Each test lays out files in a temporary root, adjusts the hooks, and then runs the agent task on
// a blocking thread of the runtime. The fixture is the shared ground: start() hands the task
// copies of the control state, the stop flag and the hooks, and shutdown() sets the flag and
// collects the result. The tests observe the task through the connection status, the scripted
// worker's counters, the simulator's record of calls, captured stderr and attempts to take the
// appliance lock. Hooks and files that the first pass must see have to be in place before start().
constexpr std::uint64_t kMib = 1024 * 1024;

// The worker as the rows need it: each start is counted; what the body then does is the row's choice.
struct ScriptedWorker {
  // WaitForStop and FailAtStop both run until the stop flag is set and differ only in the result
  // they return. FailAtOnce and ThrowAtOnce end before `running` is set, so they never add to
  // `stopped`.
  enum class Then { WaitForStop, FailAtOnce, ThrowAtOnce, FailAtStop };
  std::mutex mutex;
  std::condition_variable changed;
  // One entry per start, with the last entry repeating. With {FailAtOnce, WaitForStop}, start 0
  // fails, start 1 waits, and start 2 takes min(2, 1) = 1 and waits as well. The script must not
  // be empty, because size() - 1 would wrap around.
  std::vector<Then> script = {Then::WaitForStop};
  // Guarded by `mutex`, as is `stopped` while a worker may be running. It counts over the whole
  // test unless a row resets it.
  int starts = 0;
  int stopped = 0;  // bodies that saw their stop flag
  std::atomic<bool> running{false};

  // The returned function keeps a pointer to this object, so the ScriptedWorker must outlive every
  // task that was given it.
  OperationWorkerBody body() {
    return [this](const RuntimeContext& context, const Config& config, const fs::path& database,
                  const WorkerStopFlag& stop, const ConnectionStatusHandle& status) -> RunTaskResult<> {
      // These hold for each start: the password has already been unsealed, the database path is
      // the configured one, and the status handle is not null.
      EXPECT_FALSE(context.postgres_password.empty());
      EXPECT_EQ(database, config.database);
      EXPECT_TRUE(status);
      Then then;
      {
        std::lock_guard lock(mutex);
        // The entry is chosen before the count goes up, so the first start reads index 0. Both
        // happen under one lock, which keeps the choice and the count in step.
        then = script[std::min<std::size_t>(static_cast<std::size_t>(starts), script.size() - 1)];
        ++starts;
      }
      // Waiters are told of the start before the outcome takes effect, so wait_for_starts() also
      // returns for a worker that fails or throws at once.
      changed.notify_all();
      if (then == Then::FailAtOnce) return std::unexpected(RunTaskError{"store unavailable"});
      if (then == Then::ThrowAtOnce) throw std::runtime_error("worker bug");
      // This comes after the start was counted, so a row that has seen the start may still find
      // `running` false for a moment and has to wait for it separately.
      running = true;
      // The flag is polled every 5 ms, so a stop takes about that long to be noticed here.
      while (!stop->load())
        std::this_thread::sleep_for(5ms);
      running = false;
      {
        std::lock_guard lock(mutex);
        ++stopped;
      }
      changed.notify_all();
      if (then == Then::FailAtStop) return std::unexpected(RunTaskError{"step failed"});
      return {};
    };
  }
  // True once at least `n` starts have been counted since the last reset, including starts that
  // happened before the call. False means the limit ran out.
  bool wait_for_starts(int n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return starts >= n; });
  }
  int start_count() {
    std::lock_guard lock(mutex);
    return starts;
  }
};

class RunTask : public ::testing::Test {
 public:
  // Leaves an appliance that is configured but not enrolled: the bundle is only built in memory,
  // and neither it nor the database is on disk until enroll() runs.
  void SetUp() override {
    host_.emplace(root_.path());
    fs::create_directories(root_.path() / "agent" / "state");
    auto started = sim::Simulator::start({});
    ASSERT_TRUE(started) << started.error();
    simulator_ = std::move(*started);
    auto runtime = AsyncRuntime::build({.worker_threads = 2, .max_blocking_threads = 16});
    ASSERT_TRUE(runtime);
    runtime_ = std::move(*runtime);

    config_.endpoint = simulator_->endpoint();
    config_.tls_domain = "cp.tolvane.test";
    config_.appliance = "shop-1";
    config_.credentials = root_.path() / "agent" / "identity.json";
    config_.database = root_.path() / "agent" / "state.db";
    config_.state_dir = root_.path() / "agent" / "state";
    config_.route_probe_url = "http://127.0.0.1:9080/readyz";
    config_.memory_budget.app_bytes = 512 * kMib;
    config_.memory_budget.postgres_bytes = 512 * kMib;
    config_.memory_budget.proxy_bytes = 256 * kMib;
    config_.proxy_upgrade_pending = root_.path() / "upgrade-pending";

    // Certificate, key and CA all come from the running simulator, so the bundle can be used for a
    // TLS session with that instance.
    auto [certificate, key] = simulator_->issue_client("127.0.0.1:9400");
    const sim::ClusterValues cluster;
    bundle_.node_id = cluster.node_id;
    bundle_.cluster_uuid = cluster.cluster_uuid;
    bundle_.certificate.assign(certificate.begin(), certificate.end());
    bundle_.private_key.assign(key.begin(), key.end());
    const std::string ca = simulator_->ca_pem();
    bundle_.ca_chain.assign(ca.begin(), ca.end());
    bundle_.cluster_secret_key.assign(cluster.cluster_secret_key.begin(), cluster.cluster_secret_key.end());

    hooks_.worker = worker_.body();
    // Provisioning succeeds by default without doing anything. Rows that care replace it before
    // start(), because the task works on a copy of the hooks.
    hooks_.provision = [](const Config&) -> RunTaskResult<> { return {}; };
    // A short wait gives several passes within a few hundred milliseconds, for example about four
    // in a 200 ms sleep.
    hooks_.pass_wait = 50ms;
    hooks_.migration_hold = root_.path() / "hold";
  }

  // The task goes first because it uses the runtime by reference, and its session may still be
  // talking to the simulator. For a row that has already collected its result, shutdown() does
  // nothing here.
  void TearDown() override {
    shutdown();
    runtime_.reset();
    simulator_.reset();
    ::unsetenv("TOLVANE_HOST_ROOT");
  }

  // The bundle at `credentials` and the sealed PostgreSQL password in the store: an enrolled, provisioned
  // appliance.
  void enroll() {
    // The bundle is saved before the secret is stored, so a task that is already running can see
    // the bundle a moment before the password exists.
    ASSERT_TRUE(zor_client::save_credential_bundle(bundle_, config_.credentials));
    auto store = store::open_store(config_.database, store::kDefaultCapacity);
    ASSERT_TRUE(store) << store.error().display();
    store::ClusterKey key{};
    std::copy(bundle_.cluster_secret_key.begin(), bundle_.cluster_secret_key.end(), key.begin());
    auto present = store::secret_and_binding_exist(*store, "postgres");
    ASSERT_TRUE(present);
    // Makes enroll() repeatable on a database that was kept: an existing secret stays as it is and
    // no second insert is tried.
    if (*present == store::SecretPresence::Present) return;
    ASSERT_TRUE(
        store::insert_secret_new(*store, "postgres", bundle_.cluster_uuid, key, store::bytes_of("pg-9")));
  }

  // A fresh control state unless the row has prepared one.
  void start(bool fresh_state = true) {
    // A row that prepares state_ itself, for instance by holding its setup lock, passes false.
    // Otherwise its preparation would be thrown away here.
    if (fresh_state) state_ = new_control_state(config_);
    shutdown_ = std::make_shared<WatchedFlag>();
    // The task gets its own copy of the control state, yet state_ still shows its progress because
    // both refer to the same connection status. The captured pointer keeps this run's flag alive
    // even if shutdown_ is later replaced.
    task_ = runtime_->spawn_blocking([this, state = state_, flag = shutdown_, hooks = hooks_] {
      return run_agent_task(*runtime_, state, *flag, hooks);
    });
  }

  // Sets the flag and waits for the task; its result.
  RunTaskResult<> shutdown() {
    // get() leaves the future invalid, so a second call, or one made before any start, returns
    // success and touches nothing.
    if (!task_.valid()) return {};
    shutdown_->set();
    EXPECT_EQ(task_.wait_for(15s), std::future_status::ready);
    return task_.get();
  }

  std::string state() const { return *state_.connection_status->snapshot().find("state")->as_string(); }
  // An absent error and one that is not a string both read as empty text. The snapshot is held in
  // a local because the pointer from find() refers into it.
  std::string last_error() const {
    const json::Value snapshot = state_.connection_status->snapshot();
    const json::Value* e = snapshot.find("last_error");
    return e != nullptr && e->as_string() != nullptr ? *e->as_string() : "";
  }
  // Probes by taking the lock, which is given back as soon as the temporary result is destroyed.
  // For that instant the probe is itself a holder.
  bool lock_free() const { return store::acquire_appliance_lock(config_.database).has_value(); }
  bool state_becomes(std::string_view word, std::chrono::milliseconds limit = 10s) const {
    return harness::wait_until([&] { return state() == word; }, limit);
  }

  // Members are destroyed in reverse order, so the temporary directory outlives everything below
  // it that may still have files open there.
  harness::TempDir root_;
  std::optional<harness::StandInHost> host_;
  std::unique_ptr<sim::Simulator> simulator_;
  std::unique_ptr<AsyncRuntime> runtime_;
  Config config_;
  zor_client::CredentialBundle bundle_;
  ScriptedWorker worker_;
  RunTaskHooks hooks_;
  ControlState state_ = new_control_state(Config{});
  std::shared_ptr<WatchedFlag> shutdown_;
  std::future<RunTaskResult<>> task_;
};

// Counts matches that do not overlap, since each search resumes after the whole previous match.
// `part` must not be empty, or the search would never advance.
std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size()))
    ++n;
  return n;
}

TEST_F(RunTask, NotEnrolledChangesNothingUntilTheBundleAppearsThenTheAgentGoesOperational) {
  // The production wait replaces the fixture's 50 ms, because this test measures how soon the real
  // timing notices an enrolment.
  hooks_.pass_wait = kPassWait;
  start();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(state(), "unconfigured");
  EXPECT_EQ(worker_.start_count(), 0);
  // A pass without a bundle must not even create the database file.
  EXPECT_FALSE(fs::exists(config_.database));
  enroll();
  const auto enrolled_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(worker_.wait_for_starts(1, 5s));
  // In the next pass, not the one after: one wait of 2 s and the attempt's start, well short of two.
  EXPECT_LT(std::chrono::steady_clock::now() - enrolled_at, 2 * kPassWait);
  ASSERT_TRUE(state_becomes("operational")) << state();
  EXPECT_FALSE(lock_free());
  EXPECT_TRUE(shutdown());
  // `stopped` can be read without the mutex here, because shutdown() has waited for the task and
  // the worker has been joined.
  EXPECT_EQ(worker_.stopped, 1);
  EXPECT_TRUE(lock_free());
}

TEST_F(RunTask, ABusySetupGateSkipsThePassAndARunningAttemptLeavesTheGateFree) {
  enroll();
  state_ = new_control_state(config_);
  // The guard is taken before start(), so even the first pass finds the gate closed.
  auto setup = state_.setup_lock->try_lock();  // a local Setup or network change holds it
  ASSERT_TRUE(setup);
  start(false);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(worker_.start_count(), 0);
  EXPECT_EQ(state(), "unconfigured");
  setup.reset();
  ASSERT_TRUE(worker_.wait_for_starts(1));
  ASSERT_TRUE(state_becomes("operational"));
  // A network change must not wait for the whole life of the agent.
  EXPECT_TRUE(state_.setup_lock->try_lock().has_value());
  EXPECT_TRUE(shutdown());
}

TEST_F(RunTask, ShutdownWhileWaitingEndsAtOnceWithoutLookingAtTheBundle) {
  // The wait is far longer than the one second allowed below, so the test passes only if the flag
  // interrupts the wait.
  hooks_.pass_wait = 30s;
  start();
  // Gives the first pass time to find no bundle and enter its wait before the bundle is written.
  std::this_thread::sleep_for(100ms);
  enroll();  // too late for this pass; the next one never comes
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(shutdown());
  EXPECT_LE(std::chrono::steady_clock::now() - asked, 1s);
  EXPECT_EQ(worker_.start_count(), 0);
}

TEST_F(RunTask, FailingProvisioningKeepsTheMarkerAndASuccessfulOneStartsTheAgentInTheSamePass) {
  enroll();
  const fs::path marker = config_.state_dir / kSetupMarkerName;
  harness::write_file(marker, "");
  std::atomic<int> calls{0};
  std::atomic<bool> succeed{false};
  std::atomic<bool> lock_held_inside{true};
  std::atomic<bool> other_reason{false};
  hooks_.provision = [&](const Config&) -> RunTaskResult<> {
    ++calls;
    // Getting the lock here would mean that the task had not taken it before provisioning. The
    // result is kept in a flag and checked by the test after the agent has started.
    if (store::acquire_appliance_lock(config_.database)) lock_held_inside = false;
    if (other_reason)
      return std::unexpected(RunTaskError{"proxy service state must be an installed private directory"});
    if (!succeed) return std::unexpected(RunTaskError{"database data exists without credentials"});
    return {};
  };
  // Capture begins before start(), so the first failure line cannot slip past the count.
  testing::internal::CaptureStderr();
  start();
  ASSERT_TRUE(harness::wait_until([&] { return calls >= 3; }));
  EXPECT_EQ(state(), kSetupBlockedState);
  EXPECT_EQ(last_error(), kProvisioningIncomplete);
  // The reason reaches the log once while it stays the same, and again when it changes.
  other_reason = true;
  // `calls` rises at the top of the hook, before the reason is read, so the call counted here may
  // still return the old reason. The next one surely returns the new reason, and waiting for three
  // more also gives the task time to log it.
  const int changed_at = calls;
  ASSERT_TRUE(harness::wait_until([&] { return calls >= changed_at + 3; }));
  other_reason = false;
  const std::string log = testing::internal::GetCapturedStderr();
  // The match includes the line's end, so the text must be the complete reason with nothing
  // appended.
  EXPECT_EQ(count_of(log, "local provisioning failed: database data exists without credentials\n"), 1u)
      << log;
  EXPECT_EQ(
      count_of(log,
               "local provisioning failed: proxy service state must be an installed private directory\n"),
      1u)
      << log;
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_EQ(worker_.start_count(), 0);
  EXPECT_TRUE(lock_free());  // released after each provisioning

  succeed = true;
  ASSERT_TRUE(worker_.wait_for_starts(1));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(lock_held_inside);
  const int after = calls;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(calls, after);  // no marker, no more provisioning
  EXPECT_TRUE(shutdown());
}

TEST_F(RunTask, TheTasksOwnFailuresEndIt) {
  struct Row {
    const char* name;
    std::function<void(RunTask&)> arrange;
    std::string error_contains;
  };
  const Row rows[] = {
      {"provisioning job throws",
       [](RunTask& t) {
         harness::write_file(t.config_.state_dir / kSetupMarkerName, "");
         t.hooks_.provision = [](const Config&) -> RunTaskResult<> { throw std::runtime_error("boom"); };
       },
       "blocking task failed: boom"},
      {"marker cannot be removed",
       [](RunTask& t) {
         // A directory with something in it stands where the marker is.
         fs::create_directories(t.config_.state_dir / kSetupMarkerName);
         harness::write_file(t.config_.state_dir / kSetupMarkerName / "x", "");
       },
       "Directory not empty"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // remove_all is needed because the second row leaves a directory with content in place of the
    // marker. The database is kept, so enroll() only has to write the bundle again.
    fs::remove_all(config_.state_dir);
    fs::create_directories(config_.state_dir);
    fs::remove(config_.credentials);
    enroll();
    // The first row's hook throws. The second needs provisioning to succeed, because only then is
    // the removal of the marker tried.
    hooks_.provision = [](const Config&) -> RunTaskResult<> { return {}; };
    row.arrange(*this);
    start();
    // The stop flag is never set here, so a ready future means that the task ended by itself.
    ASSERT_EQ(task_.wait_for(10s), std::future_status::ready);
    auto ended = task_.get();
    ASSERT_FALSE(ended);
    EXPECT_NE(ended.error().display().find(row.error_contains), std::string::npos) << ended.error().display();
    EXPECT_TRUE(lock_free());
    EXPECT_EQ(worker_.start_count(), 0);
  }

  // A configuration lock broken by a failing writer, seen at the top of the next pass.
  fs::remove(config_.credentials);
  start();
  // The writer's exception comes back out of update() to this caller, while the task learns of it
  // only through the lock's poisoned state.
  EXPECT_THROW(state_.shared_config->update([](Config&) { throw std::runtime_error("half written"); }),
               std::runtime_error);
  ASSERT_EQ(task_.wait_for(10s), std::future_status::ready);
  auto ended = task_.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().display(), kPoisonedLockMessage);
}

TEST_F(RunTask, AFailedAttemptIsBlockedEveryPassAndReleasesEverything) {
  struct Row {
    const char* name;
    std::function<void(RunTask&)> block;
    std::function<void(RunTask&)> unblock;
  };
  // Shared by the two functions of the first row: one puts the lock in, the other empties it to
  // release the lock. It must outlive both calls.
  auto other_holder = std::make_shared<std::optional<store::ApplianceLock>>();
  const Row rows[] = {
      {"agent.lock held by another holder",
       [other_holder](RunTask& t) {
         auto held = store::acquire_appliance_lock(t.config_.database);
         ASSERT_TRUE(held);
         other_holder->emplace(std::move(*held));
       },
       [other_holder](RunTask&) { other_holder->reset(); }},
      {"migration hold", [](RunTask& t) { harness::write_file(t.hooks_.migration_hold, ""); },
       [](RunTask& t) { fs::remove(t.hooks_.migration_hold); }},
      {"adoption to resume",
       [](RunTask& t) { harness::write_file(t.config_.state_dir / "adoption.json", "{}"); },
       [](RunTask& t) { fs::remove(t.config_.state_dir / "adoption.json"); }},
      {"legacy database", [](RunTask& t) { harness::write_file(t.config_.state_dir / "crdt.db", ""); },
       [](RunTask& t) { fs::remove(t.config_.state_dir / "crdt.db"); }},
      {"no stored PostgreSQL credential", [](RunTask& t) { fs::remove(t.config_.database); },
       [](RunTask& t) {
         auto store = store::open_store(t.config_.database, store::kDefaultCapacity);
         ASSERT_TRUE(store);
         store::ClusterKey key{};
         std::copy(t.bundle_.cluster_secret_key.begin(), t.bundle_.cluster_secret_key.end(), key.begin());
         ASSERT_TRUE(store::insert_secret_new(*store, "postgres", t.bundle_.cluster_uuid, key,
                                              store::bytes_of("pg")));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(config_.credentials);
    // A fresh database for each row makes enroll() seal the password again, whatever the previous
    // row did to the file.
    fs::remove(config_.database);
    enroll();
    // The count is not reset between rows, so each row compares with its own starting value: the
    // first goes from 0 to 1, the second from 1 to 2.
    const int before = worker_.start_count();
    row.block(*this);
    testing::internal::CaptureStderr();
    start();
    ASSERT_TRUE(state_becomes(kBlockedState));
    EXPECT_EQ(last_error(), kAttemptFailed);
    // Read once the block is visible and compared after more passes, to show that a blocked
    // attempt never gets as far as opening a session.
    const auto attempts = state_.connection_status->metrics().get(ProxyCounter::ZorSessionAttempts);
    std::this_thread::sleep_for(200ms);
    // Several passes failed alike: the operator reads why once.
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(log, "agent startup or execution failed: "), 1u) << log;
    EXPECT_EQ(state(), kBlockedState);
    EXPECT_EQ(worker_.start_count(), before);
    EXPECT_EQ(state_.connection_status->metrics().get(ProxyCounter::ZorSessionAttempts), attempts);
    // Between attempts nothing holds the lock (an attempt holds it only while it fails).
    if (std::string_view(row.name) != "agent.lock held by another holder") {
      EXPECT_TRUE(harness::wait_until([&] { return lock_free(); }, 2s));
    }
    row.unblock(*this);
    // The same task recovers without a restart: once the obstacle is gone, a later pass starts the
    // worker.
    ASSERT_TRUE(worker_.wait_for_starts(before + 1));
    EXPECT_TRUE(shutdown());
    EXPECT_TRUE(lock_free());
  }
}

// A committed adoption is the appliance the agent runs from then on: its record lets the attempt go on
// (an unfinished one is resumed, and blocks the attempt while it fails: the row above).
TEST_F(RunTask, ACommittedAdoptionLetsTheAttemptGoOn) {
  enroll();
  fs::create_directories(config_.state_dir);
  const Resume committed{root_.path() / "manifest.json", root_.path() / "rollback", std::string(64, '0'), 5,
                         AdoptionJournal{"fingerprint", AdoptionPhase::Committed}};
  // Written before start(), so the first attempt already finds the record.
  ASSERT_TRUE(write_resume(config_.state_dir, committed).has_value());
  start();
  ASSERT_TRUE(worker_.wait_for_starts(1)) << last_error();
  EXPECT_TRUE(shutdown());
}

TEST_F(RunTask, ADeadWorkerEndsTheAttemptAndTheNextOneStartsAFreshWorker) {
  struct Row {
    const char* name;
    ScriptedWorker::Then first;
  };
  const Row rows[] = {{"returns an error", ScriptedWorker::Then::FailAtOnce},
                      {"throws", ScriptedWorker::Then::ThrowAtOnce}};
  enroll();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    {
      std::lock_guard lock(worker_.mutex);
      // Back to zero so that the second row begins at script entry 0 again. Without this, its
      // first start would pick WaitForStop and the failure would never happen.
      worker_.starts = 0;
      worker_.script = {row.first, ScriptedWorker::Then::WaitForStop};
    }
    // Long enough to see the blocked state and the free lock before the next attempt takes the
    // lock again. The 400 ms limit below stays inside this gap.
    hooks_.pass_wait = 500ms;
    // A session that reports itself operational and then ends only on its stop signal or after 30
    // s, so the quick end seen below must come from the worker's death.
    hooks_.session = [&](const AttemptSession& attempt,
                         const SessionTurn& turn) -> zor_client::SessionResult<void> {
      attempt.status->set_connection_state("operational", std::nullopt);
      (void)turn.stop.wait_for(30s);
      return std::unexpected(zor_client::SessionError{"session stopped"});
    };
    start();
    ASSERT_TRUE(worker_.wait_for_starts(1));
    // The session would go on answering as "operational"; the attempt ends with its worker instead.
    ASSERT_TRUE(state_becomes(kBlockedState, 400ms)) << state();
    EXPECT_EQ(last_error(), kAttemptFailed);
    EXPECT_TRUE(lock_free());
    ASSERT_TRUE(worker_.wait_for_starts(2));
    // The second start is counted slightly before `running` is set, so the flag is waited for
    // rather than read once.
    ASSERT_TRUE(harness::wait_until([&] { return worker_.running.load(); }));
    ASSERT_TRUE(state_becomes("operational"));
    EXPECT_TRUE(shutdown());
    EXPECT_EQ(worker_.start_count(), 2);
    EXPECT_TRUE(lock_free());
  }
}

TEST_F(RunTask, ShutdownDuringARealSessionStopsAndJoinsTheWorkerAndAFailureAtTheJoinIsBlocked) {
  enroll();
  // The worker runs normally until it is stopped, so its error first appears while the attempt is
  // being wound up.
  worker_.script = {ScriptedWorker::Then::FailAtStop};
  start();
  ASSERT_TRUE(state_becomes("operational"));
  EXPECT_TRUE(worker_.running);
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(shutdown());
  EXPECT_LE(std::chrono::steady_clock::now() - asked, 5s);
  EXPECT_FALSE(worker_.running);
  EXPECT_EQ(worker_.stopped, 1);
  EXPECT_TRUE(lock_free());
  // The worker's failure at its join is the attempt's: blocked, and the task still ends with success.
  EXPECT_EQ(state(), kBlockedState);
}

TEST_F(RunTask, AControlPlaneThatRefusesResyncIsRetriedWithTheBackOffWhileTheLockStaysHeld) {
  auto refusing = sim::parse_script(R"({"resync": {"mode": "status", "code": 14, "message": "down"}})");
  ASSERT_TRUE(refusing) << refusing.error();
  // Set before start(), so the very first session is refused.
  simulator_->set_script(*refusing);
  enroll();
  // The real sleep, with each delay noted.
  std::mutex mutex;
  std::vector<std::chrono::nanoseconds> sleeps;
  // Replaces only the function that sleeps; the delays are still chosen by the task. Rounding up
  // to whole milliseconds keeps the wait from being shorter than the delay, for example 750.3 ms
  // becomes 751 ms.
  hooks_.retry_sleep = [&](std::chrono::nanoseconds delay, const WatchedFlag& stop) {
    {
      std::lock_guard lock(mutex);
      sleeps.push_back(delay);
    }
    (void)stop.wait_for(std::chrono::ceil<std::chrono::milliseconds>(delay));
  };
  testing::internal::CaptureStderr();
  start();
  // Arrival times of the Resync calls on the simulator's clock, one for each session that got that
  // far.
  auto resyncs = [&] {
    std::vector<std::int64_t> at;
    for (const auto& r : simulator_->received())
      if (r.call == "Resync") at.push_back(r.unix_ms);
    return at;
  };
  // Three calls enclose two complete sleeps, which take at most 1 s + 2 s, so 30 s leaves ample
  // room.
  ASSERT_TRUE(harness::wait_until([&] { return resyncs().size() >= 3; }, 30s));
  // Between sessions the status says when the next one comes; the attempt keeps the appliance.
  ASSERT_TRUE(state_becomes("retrying"));
  const json::Value snapshot = state_.connection_status->snapshot();
  ASSERT_NE(snapshot.find("retry_at"), nullptr);
  EXPECT_TRUE(snapshot.find("retry_at")->as_u64().has_value());
  // The lock stays with the attempt between sessions, so nobody else can take the appliance while
  // it backs off.
  EXPECT_FALSE(lock_free());
  EXPECT_TRUE(shutdown());
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(kSessionUnavailableLine), std::string::npos);
  // The sleeps double from 1 s, each inside [d/2, d]; a session comes no sooner than its sleep allows.
  const auto at = resyncs();
  // The hook writes `sleeps` from the task's side under this mutex. A third sleep may have been
  // noted before the stop, so only the first two entries are checked.
  std::lock_guard lock(mutex);
  ASSERT_GE(sleeps.size(), 2u);
  const std::chrono::nanoseconds full[] = {1s, 2s};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_GE(sleeps[i], full[i] / 2) << i;
    EXPECT_LE(sleeps[i], full[i]) << i;
    // The delay is cut down to whole milliseconds to match the simulator's clock. A sleep of 750.3
    // ms therefore asks for a gap of at least 750 between the two calls.
    EXPECT_GE(at[i + 1] - at[i], std::chrono::duration_cast<std::chrono::milliseconds>(sleeps[i]).count())
        << i;
  }
  // One start across all the sessions shows that a retry replaces the session only and leaves the
  // attempt and its worker running.
  EXPECT_EQ(worker_.start_count(), 1);
  EXPECT_TRUE(lock_free());
}

}  // namespace
}  // namespace tolvane::agent
