#include <cerrno>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>

#include <sys/stat.h>

#include <tolvane/agent/adoption/run.hpp>
#include <tolvane/agent/bootstrap/release_checks.hpp>
#include <tolvane/agent/bootstrap/run_task.hpp>
#include <tolvane/agent/bootstrap/zor_session.hpp>
#include <tolvane/agent/executor/provisioning.hpp>
#include <tolvane/agent/executor/wsl_operation_runtime.hpp>
#include <tolvane/agent/lib/async_runtime.hpp>
#include <tolvane/agent/lib/database_credential.hpp>
#include <tolvane/agent/proxy_pool/proxy_tunnel.hpp>
#include <tolvane/agent/runtime/apply.hpp>
#include <tolvane/platform/log.hpp>
#include <tolvane/platform/text.hpp>
#include <tolvane/store/appliance_lock.hpp>
#include <tolvane/store/secrets.hpp>

namespace tolvane::agent {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWorkerEndedUnasked = "operation worker ended before it was asked to stop";

RunTaskError failure(std::string_view text) {
  return RunTaskError{std::string(text)};
}

template <class E>
RunTaskError failure_of(const E& error) {
  return RunTaskError{std::string(error.display())};
}

// Runs `f` as one job on the blocking pool and waits for it. A job that throws is the job's own failure,
// told apart from the result it would have given.
template <class F>
auto on_blocking_pool(AsyncRuntime& runtime, F f) -> std::expected<std::invoke_result_t<F>, RunTaskError> {
  auto job = runtime.spawn_blocking(std::move(f));
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      job.get();
      return {};
    } else {
      return job.get();
    }
  } catch (const std::exception& e) {
    return std::unexpected(RunTaskError{std::string("blocking task failed: ") + e.what()});
  } catch (...) {
    return std::unexpected(failure("blocking task failed"));
  }
}

// The credential file stands for enrollment: present when its metadata can be read.
bool enrolled(const Config& config) {
  struct stat st {};
  return ::stat(config.credentials.c_str(), &st) == 0;
}

// Only "not found" lets the agent start: a marker that cannot be looked at may be an unfinished setup.
bool marker_present(const fs::path& marker) {
  struct stat st {};
  if (::stat(marker.c_str(), &st) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR;
}

// The operation worker's thread with its outcome. Whatever path leaves the attempt, the thread is asked
// to stop and joined before the store and the appliance lock are let go.
class WorkerThread {
 public:
  WorkerThread() = default;
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;
  ~WorkerThread() {
    if (stop_) stop_->store(true);
    if (thread_.joinable()) thread_.join();
  }

  // Starts `body`; `ended` is set when it has returned or thrown.
  RunTaskResult<> start(const OperationWorkerBody& body, RuntimeContext context, const Config& config,
                        ConnectionStatusHandle status, std::shared_ptr<WatchedFlag> ended) {
    stop_ = std::make_shared<std::atomic<bool>>(false);
    try {
      thread_ = std::thread([this, body, context = std::move(context), config = Config(config), stop = stop_,
                             status = std::move(status), ended = std::move(ended)]() mutable {
        RunTaskResult<> result;
        try {
          fs::path database = config.database;
          result = body(std::move(context), std::move(config), std::move(database), stop, std::move(status));
        } catch (...) {
          result = std::unexpected(failure(kExecutorPanicked));
        }
        {
          std::lock_guard lock(mutex_);
          outcome_ = std::move(result);
        }
        ended->set();
      });
    } catch (const std::system_error& e) {
      return std::unexpected(RunTaskError{e.what()});
    }
    return {};
  }

  void request_stop() const { stop_->store(true); }
  [[nodiscard]] bool joinable() const { return thread_.joinable(); }
  void join() { thread_.join(); }

  // After the join: the body's result.
  [[nodiscard]] RunTaskResult<> outcome() {
    std::lock_guard lock(mutex_);
    return outcome_.value_or(std::unexpected(failure(kExecutorPanicked)));
  }

 private:
  WorkerStopFlag stop_;
  std::thread thread_;
  std::mutex mutex_;
  std::optional<RunTaskResult<>> outcome_;
};

// Why provisioning or an attempt failed, logged once per distinct reason: the pass repeats every 2 s, so
// logging every failure would flood the log, and logging none leaves the operator with only the status
// word. A success forgets the reason, so that the same failure coming back later is logged again.
class FailureNote {
 public:
  explicit FailureNote(std::string_view what) : what_(what) {}
  void failed(const RunTaskError& error) {
    std::string line = what_ + ": " + error.display();
    if (last_ && *last_ == line) return;
    platform::log_message(line);
    last_ = std::move(line);
  }
  void succeeded() { last_.reset(); }

 private:
  std::string what_;
  std::optional<std::string> last_;
};

struct PassNotes {
  FailureNote provisioning{"local provisioning failed"};
  FailureNote attempt{"agent startup or execution failed"};
};

RunTaskResult<> run_attempt(AsyncRuntime& runtime, const Config& config, const ControlState& state,
                            const WatchedFlag& shutdown, const RunTaskHooks& hooks) {
  if (auto hold = check_migration_hold(hooks.migration_hold); !hold)
    return std::unexpected(RunTaskError{hold.error()});
  auto adopted = on_blocking_pool(runtime, [&] { return load_adoption_journal(config); });
  if (!adopted) return std::unexpected(adopted.error());
  if (!*adopted) return std::unexpected(adopted->error());

  // Released last: declared first.
  auto lock = store::acquire_appliance_lock(config.database);
  if (!lock) return std::unexpected(RunTaskError{lock.error().display()});
  auto bundle = zor_client::load_credential_bundle(config.credentials);
  if (!bundle) return std::unexpected(failure_of(bundle.error()));
  auto opened = store::open_store(config.database, store::kDefaultCapacity);
  if (!opened) return std::unexpected(failure_of(opened.error()));
  auto session_store = std::make_shared<store::SharedStore>(std::move(*opened));

  // The worker's context is built around a bundle and a store connection of its own.
  auto context = on_blocking_pool(runtime, [&]() -> RunTaskResult<RuntimeContext> {
    auto own_bundle = zor_client::load_credential_bundle(config.credentials);
    if (!own_bundle) return std::unexpected(failure_of(own_bundle.error()));
    auto own_store = store::open_store(config.database, store::kDefaultCapacity);
    if (!own_store) return std::unexpected(failure_of(own_store.error()));
    return hooks.runtime_context(config, *own_bundle, *own_store);
  });
  if (!context) return std::unexpected(context.error());
  if (!*context) return std::unexpected(context->error());

  // The attempt ends on the first of: the shutdown flag, the worker's end.
  auto attempt_end = std::make_shared<WatchedFlag>();
  WorkerThread worker;
  if (auto started =
          worker.start(hooks.worker, std::move(**context), config, state.connection_status, attempt_end);
      !started)
    return started;
  shutdown.forward_to(attempt_end);

  const RetryLoopHooks retry{
      .session =
          [&](const SessionTurn& turn) {
            return hooks.session(AttemptSession{config, *bundle, session_store, state.connection_status},
                                 turn);
          },
      .sleep = hooks.retry_sleep,
      .random = hooks.random,
      .clock = hooks.clock,
  };
  retry_zor_session(*state.connection_status, *attempt_end, retry);
  // A worker that ended first was not asked to: nothing would carry out the commands the session keeps
  // accepting, so the attempt ends with it and the next one starts a new worker.
  const bool worker_ended_first = !shutdown.is_set();

  worker.request_stop();
  if (auto joined = on_blocking_pool(runtime, [&] { worker.join(); }); !joined) return joined;
  auto outcome = worker.outcome();
  if (!outcome) return outcome;
  if (worker_ended_first) return std::unexpected(failure(kWorkerEndedUnasked));
  return {};
}

// One pass up to its wait. Only the task's own failures come back; an attempt's is absorbed into the status.
RunTaskResult<> run_pass(AsyncRuntime& runtime, const Config& config, const ControlState& state,
                         const WatchedFlag& shutdown, const RunTaskHooks& hooks, PassNotes& notes) {
  if (!enrolled(config)) return {};
  auto gate = state.setup_lock->try_lock();
  if (!gate) return {};
  const fs::path marker = config.state_dir / kSetupMarkerName;
  if (marker_present(marker)) {
    auto provisioned = on_blocking_pool(runtime, [&]() -> RunTaskResult<> {
      auto lock = store::acquire_appliance_lock(config.database);
      if (!lock) return std::unexpected(RunTaskError{lock.error().display()});
      return hooks.provision(config);
    });
    if (!provisioned) return std::unexpected(provisioned.error());
    if (!*provisioned) {
      notes.provisioning.failed(provisioned->error());
      state.connection_status->set_connection_state(kSetupBlockedState, kProvisioningIncomplete);
    } else if (std::error_code ec; !fs::remove(marker, ec) && ec) {
      return std::unexpected(RunTaskError{platform::os_error_text(ec.value())});
    } else {
      notes.provisioning.succeeded();
    }
  }
  if (marker_present(marker)) return {};
  // The attempt runs without the gate: a network change waits for the gate and must not wait for the
  // whole life of the agent; a Setup is refused anyway once the appliance is enrolled.
  gate.reset();
  // The status tells the local API's clients; the log keeps the reason for the operator; the retry goes on.
  if (auto attempt = run_attempt(runtime, config, state, shutdown, hooks); !attempt) {
    notes.attempt.failed(attempt.error());
    state.connection_status->set_connection_state(kBlockedState, kAttemptFailed);
  } else {
    notes.attempt.succeeded();
  }
  return {};
}

// The session of zor-client with the agent's side, stopped when the loop's stop flag is set.
zor_client::SessionResult<void> agent_session(AsyncRuntime& runtime, const AttemptSession& attempt,
                                              const SessionTurn& turn) {
  ZorSessionInputs inputs;
  inputs.config = attempt.config;
  inputs.bundle = attempt.bundle;
  inputs.status = attempt.status;
  inputs.store = attempt.store;
  inputs.checks = release_checks();
  inputs.operational_since = [&turn](std::chrono::steady_clock::time_point at) { turn.established(at); };
  // Each session has its own tunnel: nothing of one run survives into the next.
  inputs.tunnel = new_proxy_tunnel_slot(runtime.io(), attempt.status);

  struct Ending {
    std::mutex mutex;
    std::optional<zor_client::SessionResult<void>> result;
    std::shared_ptr<WatchedFlag> finished = std::make_shared<WatchedFlag>();
  };
  auto ending = std::make_shared<Ending>();
  auto wake = std::make_shared<WatchedFlag>();
  ending->finished->forward_to(wake);
  turn.stop.forward_to(wake);
  auto run = start_zor_session(runtime, std::move(inputs), [ending](zor_client::SessionResult<void> result) {
    {
      std::lock_guard lock(ending->mutex);
      ending->result = std::move(result);
    }
    ending->finished->set();
  });
  wake->wait();
  if (!ending->finished->is_set()) run.stop();
  // The session's calls still use the operational-since cell and the store until it has finished.
  ending->finished->wait();
  std::lock_guard lock(ending->mutex);
  return std::move(*ending->result);
}

}  // namespace

std::expected<void, std::string> check_migration_hold(const fs::path& hold) {
  struct stat st {};
  if (::stat(hold.c_str(), &st) != 0 && errno == ENOENT) return {};
  return std::unexpected(std::string(kMigrationHoldMessage));
}

RunTaskResult<> load_adoption_journal(const Config& config) {
  if (auto resumed = resume_pending_adoption(config, release_checks()); !resumed)
    return std::unexpected(failure_of(resumed.error()));
  return {};
}

RunTaskResult<RuntimeContext> verify_postgres_with_stored_credential(
    const Config& config, const zor_client::CredentialBundle& bundle, store::Store& store) {
  auto presence = store::secret_and_binding_exist(store, kDatabaseSecretName);
  if (!presence) return std::unexpected(failure_of(presence.error()));
  if (*presence != store::SecretPresence::Present) return std::unexpected(failure(kPostgresServiceMissing));
  auto context = build_wsl_runtime_context(config, store, bundle.cluster_uuid, bundle.cluster_secret_key);
  if (!context) return std::unexpected(failure_of(context.error()));
  return std::move(*context);
}

OperationWorkerBody agent_operation_worker() {
  return [](RuntimeContext context, Config config, fs::path database, WorkerStopFlag stop,
            ConnectionStatusHandle status) -> RunTaskResult<> {
    auto ended = operation_worker_main(std::move(context), std::move(config), std::move(database),
                                       std::move(stop), std::move(status));
    if (!ended) return std::unexpected(failure(ended.error().display()));
    return {};
  };
}

LocalProvisioning agent_local_provisioning() {
  return [](const Config& config) -> RunTaskResult<> {
    if (auto provisioned = provision_local_runtime(config); !provisioned)
      return std::unexpected(failure(provisioned.error().display()));
    return {};
  };
}

RunTaskHooks agent_run_task_hooks(AsyncRuntime& runtime) {
  RunTaskHooks hooks;
  hooks.worker = agent_operation_worker();
  hooks.provision = agent_local_provisioning();
  hooks.runtime_context = &verify_postgres_with_stored_credential;
  hooks.session = [&runtime](const AttemptSession& attempt, const SessionTurn& turn) {
    return agent_session(runtime, attempt, turn);
  };
  return hooks;
}

RunTaskResult<> run_agent_task(AsyncRuntime& runtime, const ControlState& state, const WatchedFlag& shutdown,
                               const RunTaskHooks& given) {
  RunTaskHooks hooks = given;
  RunTaskHooks own = agent_run_task_hooks(runtime);
  if (!hooks.worker) hooks.worker = std::move(own.worker);
  if (!hooks.provision) hooks.provision = std::move(own.provision);
  if (!hooks.runtime_context) hooks.runtime_context = std::move(own.runtime_context);
  if (!hooks.session) hooks.session = std::move(own.session);
  PassNotes notes;
  while (!shutdown.is_set()) {
    auto config = state.shared_config->copy();
    if (!config) return std::unexpected(RunTaskError{config.error()});
    if (auto pass = run_pass(runtime, *config, state, shutdown, hooks, notes); !pass) return pass;
    (void)shutdown.wait_for(hooks.pass_wait);
  }
  return {};
}

}  // namespace tolvane::agent
