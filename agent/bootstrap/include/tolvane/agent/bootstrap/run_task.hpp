#pragma once
// The run task: the agent's long-running work beside the local API. Pass by pass it waits until the
// appliance is enrolled and local setup has finished, then, in one attempt, takes the appliance lock,
// loads the credential bundle, opens the store, builds the runtime context, starts the operation worker
// thread and keeps the control-plane session going until the shutdown flag is set or the worker ends.
// A failed attempt is the status "blocked" and is tried again after 2 s; the task never gives up by
// itself.

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <tolvane/agent/bootstrap/retry_loop.hpp>
#include <tolvane/agent/control/control_server.hpp>
#include <tolvane/agent/control/control_state.hpp>
#include <tolvane/agent/lib/config.hpp>
#include <tolvane/agent/lib/connection_status.hpp>
#include <tolvane/agent/runtime/context.hpp>
#include <tolvane/platform/clock.hpp>
#include <tolvane/store/shared_store.hpp>
#include <tolvane/store/store.hpp>
#include <tolvane/zor-client/credentials.hpp>

namespace tolvane::agent {

class AsyncRuntime;

inline constexpr std::string_view kMigrationHoldPath = "/var/lib/tolvane-migration/hold";
inline constexpr std::string_view kSetupMarkerName = "setup-in-progress";
inline constexpr std::chrono::milliseconds kPassWait{2000};
inline constexpr std::string_view kSetupBlockedState = "setup-blocked";
inline constexpr std::string_view kProvisioningIncomplete = "local provisioning incomplete";
inline constexpr std::string_view kBlockedState = "blocked";
inline constexpr std::string_view kAttemptFailed = "agent startup or execution failed";
inline constexpr std::string_view kExecutorPanicked = "executor thread panicked";
inline constexpr std::string_view kPostgresServiceMissing = "Postgres service missing";

// A failure of the task, of an attempt or of one of its steps; only the task's own failures are shown.
struct RunTaskError {
  std::string text;
  [[nodiscard]] const std::string& display() const { return text; }
};
template <class T = void>
using RunTaskResult = std::expected<T, RunTaskError>;

// Set once by the task to ask the worker to finish; read by the worker after each turn.
using WorkerStopFlag = std::shared_ptr<std::atomic<bool>>;

// The operation worker's body: the runtime context, its own copy of the configuration, the database path
// (it opens its own store connection), the stop flag and the shared status. Runs on a thread of its own
// and returns once it has seen the stop flag, or fails.
using OperationWorkerBody =
    std::function<RunTaskResult<>(RuntimeContext context, Config config, std::filesystem::path database,
                                  WorkerStopFlag stop, ConnectionStatusHandle status)>;
// The local provisioning while the setup marker exists (blocking).
using LocalProvisioning = std::function<RunTaskResult<>(const Config&)>;
// The worker's runtime context from the configuration, the bundle and a store connection of its own.
using RuntimeContextBuilder = std::function<RunTaskResult<RuntimeContext>(
    const Config&, const zor_client::CredentialBundle&, store::Store&)>;
// One control-plane session of the attempt, run with the attempt's bundle and store.
struct AttemptSession {
  const Config& config;
  const zor_client::CredentialBundle& bundle;
  std::shared_ptr<store::SharedStore> store;
  ConnectionStatusHandle status;
};
using AttemptSessionFunction =
    std::function<zor_client::SessionResult<void>(const AttemptSession&, const SessionTurn&)>;

struct RunTaskHooks {
  // The parameters of the task. Empty ones take the agent's own (see agent_run_task_hooks).
  OperationWorkerBody worker;
  LocalProvisioning provision;
  RuntimeContextBuilder runtime_context;
  AttemptSessionFunction session;
  RetrySleep retry_sleep;  // none: a wait on the attempt's end
  RandomU32 random;        // none: the system's
  std::chrono::milliseconds pass_wait = kPassWait;
  std::filesystem::path migration_hold = std::string(kMigrationHoldPath);
  const platform::Clock* clock = &platform::system_clock();
};

// The agent's own parameters for `runtime`: the default session on it, the runtime context of the
// Windows runtime, the operation worker and the local provisioning.
[[nodiscard]] RunTaskHooks agent_run_task_hooks(AsyncRuntime& runtime);
// The two that the executor provides; each refuses plainly while this build has no executor.
[[nodiscard]] OperationWorkerBody agent_operation_worker();
[[nodiscard]] LocalProvisioning agent_local_provisioning();

// Runs passes until `shutdown` is seen set at the top of one. Blocks the calling thread (a thread of the
// blocking pool); each blocking step runs as one job on `runtime`'s pool and is awaited. Fails only when
// the configuration lock is broken, the provisioning job itself failed, or the setup marker cannot be
// removed after a successful provisioning.
[[nodiscard]] RunTaskResult<> run_agent_task(AsyncRuntime& runtime, const ControlState& state,
                                             const WatchedFlag& shutdown, const RunTaskHooks& hooks);

// Without adoption.json: refuses while a legacy installation's state is present. With it, an unfinished
// adoption is resumed to its end, and a committed one lets the run go on.
[[nodiscard]] RunTaskResult<> load_adoption_journal(const Config& config);

// The stored PostgreSQL credential ("Postgres service missing" without one), then the Windows runtime's
// context around it.
[[nodiscard]] RunTaskResult<RuntimeContext> verify_postgres_with_stored_credential(
    const Config& config, const zor_client::CredentialBundle& bundle, store::Store& store);

// The migration hold refuses while its marker exists, or while its existence cannot be told.
[[nodiscard]] std::expected<void, std::string> check_migration_hold(
    const std::filesystem::path& hold = std::string(kMigrationHoldPath));
inline constexpr std::string_view kMigrationHoldMessage =
    "appliance migration hold is present; use tolvane migration status";

}  // namespace tolvane::agent
