#pragma once
// The operation worker: one operating-system thread that advances the oldest unfinished operation one
// step a turn, restarts the boot set and republishes the installed routes every 5 s, and checks the
// backup schedule and the mDNS announcements every 30 s, until its stop flag is raised.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <tolvane/agent/executor/operation_runtime.hpp>
#include <tolvane/agent/lib/config.hpp>
#include <tolvane/agent/lib/connection_status.hpp>
#include <tolvane/agent/lib/sealing.hpp>
#include <tolvane/host/mdns.hpp>
#include <tolvane/platform/process.hpp>
#include <tolvane/store/store.hpp>

namespace tolvane::agent {

inline constexpr std::string_view kWorkerPanicked = "executor thread panicked";

// Why the worker thread ended other than by its stop flag.
class WorkerError {
 public:
  enum class Kind : std::uint8_t {
    Store,     // its store connection could not be opened; no turn ran
    Panicked,  // something threw inside the thread
  };
  WorkerError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  [[nodiscard]] Kind kind() const { return kind_; }
  // The store's error text, or "executor thread panicked".
  [[nodiscard]] const std::string& display() const { return message_; }

 private:
  Kind kind_;
  std::string message_;
};

using BackupSpawner = std::function<std::expected<platform::Child, platform::ProcessError>()>;

// What the run task hands the worker thread.
struct OperationWorkerContext {
  Config config;
  ClusterKey cluster_key;
  std::shared_ptr<OperationRuntime> runtime;
  ConnectionStatusHandle status;
  // False while the worker should run; read before the first turn and after each turn's sleep.
  std::shared_ptr<std::atomic<bool>> stop;
  // The pause between turns; a test moves its clock here instead of sleeping.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Starts the scheduled backup child; `<this executable> backup <config>` unless a test gives another.
  BackupSpawner spawn_backup;
};

inline constexpr std::chrono::milliseconds kWorkerTurnSleep{250};

// The worker's state across its turns.
struct OperationWorkerState {
  Config config;
  ClusterKey cluster_key;
  std::shared_ptr<OperationRuntime> runtime;
  ConnectionStatusHandle status;
  store::Store store;
  std::function<void(std::chrono::milliseconds)> sleep;
  BackupSpawner spawn_backup;
  std::optional<platform::Clock::Monotonic> last_5s;
  std::optional<platform::Clock::Monotonic> last_30s;
  // The scheduled backup child while one is tracked; never two at once.
  std::optional<platform::Child> backup_child;
  host::MdnsAnnouncer mdns;
  std::optional<std::string> mdns_error;
};

// The thread's body. Opens its own store on the configuration's `database`, synchronises the firewall
// once, then runs turns until the stop flag is seen. Never throws: whatever escapes becomes
// `WorkerError::Kind::Panicked`. A tracked backup child is let go, not killed, when the worker ends.
[[nodiscard]] std::expected<void, WorkerError> operation_worker_main(OperationWorkerContext context) noexcept;

// Runs turns until `stop` is set: the step (unless the proxy-upgrade marker is present), the 5 s work and
// the 30 s work when due by whole seconds of the runtime's monotonic clock, then the sleep.
void run_operation_worker_loop(const std::atomic<bool>& stop, OperationWorkerState& state);

// The periodic work; both log instead of failing.
void reconcile_every_5s(OperationWorkerState& state);
void reconcile_every_30s(OperationWorkerState& state);

// Starts a scheduled backup when one is due and none runs.
[[nodiscard]] std::expected<void, appliance::ApplianceError> reconcile_backup_schedule(
    const Config& config, store::Store& store, const ClusterKey& key, std::optional<platform::Child>& child,
    const BackupSpawner& spawn, const platform::Clock& clock);

// Brings the announced hostnames in line with the installed release's mDNS domains and the ingress
// settings.
[[nodiscard]] std::expected<void, appliance::ApplianceError> reconcile_mdns(const Config& config,
                                                                            store::Store& store,
                                                                            const ClusterKey& key,
                                                                            host::MdnsAnnouncer& announcer);

// "{"a.local", "b.local"}": the set as the mDNS log line writes it.
[[nodiscard]] std::string mdns_name_set_text(const std::set<std::string>& names);

}  // namespace tolvane::agent
