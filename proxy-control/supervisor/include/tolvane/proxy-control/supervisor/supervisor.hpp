#pragma once
// The supervisor: the owner of every listening socket and every worker process of the ingress proxy. It
// starts workers on pipes of their own, hands them duplicates of its sockets, installs snapshots into them
// or replaces them, fences upstream incarnations, stages and activates new worker executables, and reports
// its runtime status. Its state sits behind one fair asynchronous lock, held across every await of an
// operation. Of Asio only the awaitable type and the context's name appear here.
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <tolvane/json/json.hpp>
#include <tolvane/platform/clock.hpp>
#include <tolvane/platform/socket.hpp>
#include <tolvane/proxy-control/lib/results.hpp>
#include <tolvane/proxy-control/link/link.hpp>
#include <tolvane/proxy-control/link/messages.hpp>
#include <tolvane/proxy-control/supervisor/async_mutex.hpp>
#include <tolvane/proxy/snapshot.hpp>

namespace boost::asio {
class io_context;
}

namespace tolvane::proxy_control {

namespace messages {
inline constexpr std::string_view kGenerationOverflow = "worker generation overflow";
inline constexpr std::string_view kDidNotConnect = "proxy worker did not connect";
inline constexpr std::string_view kProcessMismatch = "proxy worker process identity mismatch";
inline constexpr std::string_view kBootstrapFailed = "proxy worker bootstrap failed";
inline constexpr std::string_view kProxyWorkerExited = "proxy worker exited";
inline constexpr std::string_view kWorkerExited = "worker exited";
inline constexpr std::string_view kInstallDeadline = "proxy worker install deadline";
inline constexpr std::string_view kTooManyListeners = "too many proxy listeners";
inline constexpr std::string_view kCapacityReached =
    "retained listener capacity reached; maintenance required";
inline constexpr std::string_view kPrepareMustWait =
    "resource update must wait for the previous worker update to drain";
inline constexpr std::string_view kCommitMustWait = "resource update must wait for worker drain";
inline constexpr std::string_view kInvalidDrainFence = "invalid worker drain fence";
inline constexpr std::string_view kInvalidDrainCount = "invalid worker drain count";
inline constexpr std::string_view kDrainOverflow = "worker drain count overflow";
inline constexpr std::string_view kUpdateInProgress = "worker update already in progress";
inline constexpr std::string_view kNotApproved = "worker artifact not approved";
inline constexpr std::string_view kTokenUnknown = "staged worker token unknown";
inline constexpr std::string_view kSupervisorReplacement = "maintenance; orphan adoption not implemented";
}  // namespace messages

inline constexpr std::size_t kMaxListenersPerRequest = 128;
inline constexpr std::size_t kMaxRetainedListeners = 256;

// The deadlines of the supervisor; tests shorten them.
struct SupervisorTimings {
  std::chrono::milliseconds connect{15'000};    // a started worker's connect to its pipe
  std::chrono::milliseconds bootstrap{15'000};  // its bootstrap exchange
  std::chrono::milliseconds install{15'000};    // one install exchange
  LinkTimings link{};                           // other exchanges, and a stopped worker's exit
};

struct Supervisor {
  proxy::Snapshot snapshot;  // the applied snapshot
  std::optional<Worker> current;
  std::optional<Worker> staged;
  std::deque<Worker> retiring;  // oldest first
  Artifact active_artifact;
  std::optional<std::chrono::steady_clock::time_point> last_recovery;
  std::map<proxy::SocketAddress, platform::UniqueFd, AddressOrder> retained;
  std::uint64_t next_generation = 1;
  std::set<std::string> fenced;
};

struct SupervisorCell {
  AsyncMutex lock;
  Supervisor state;
};

struct SupervisorHandle {
  std::filesystem::path state_dir;
  std::shared_ptr<SupervisorCell> state;
  bool upgrade_pending = false;
  boost::asio::io_context* io = nullptr;
  SupervisorTimings timings;
  // Decides the connect deadline of a started worker and checks the wall clock its tokens are named by;
  // it outlives the handle.
  const platform::Clock* clock = &platform::system_clock();
};

// The empty snapshot a service starts from: generation 0, nothing listening, default tuning.
[[nodiscard]] proxy::Snapshot empty_snapshot();

[[nodiscard]] std::expected<SupervisorHandle, IoError> new_supervisor(
    boost::asio::io_context& io, const std::filesystem::path& executable,
    const std::filesystem::path& state_dir, proxy::Snapshot initial, SupervisorTimings timings = {},
    const platform::Clock& clock = platform::system_clock());

// ---- listeners and reaping (the caller holds the lock) ----
[[nodiscard]] std::expected<void, IoError> bind_listeners(Supervisor& state,
                                                          const std::vector<proxy::Listener>& listeners);
void release_unused_listeners(Supervisor& state);
[[nodiscard]] boost::asio::awaitable<void> release_reserved_listeners(const SupervisorHandle& handle);
// Drops the retiring workers whose process has ended, without releasing listeners.
[[nodiscard]] std::expected<void, IoError> reap_exited_workers(Supervisor& state);
[[nodiscard]] std::expected<void, IoError> reap_retiring_workers(Supervisor& state);

// ---- workers (the caller holds the lock) ----
[[nodiscard]] boost::asio::awaitable<std::expected<Worker, IoError>> spawn_worker(
    const SupervisorHandle& handle, Supervisor& state, const Artifact& artifact);
[[nodiscard]] boost::asio::awaitable<std::expected<void, IoError>> install_worker_snapshot(
    const SupervisorHandle& handle, Worker& worker, const proxy::Snapshot& snapshot, Supervisor& state);
[[nodiscard]] boost::asio::awaitable<std::expected<WorkerActivatedResult, IoError>> switch_current_worker(
    const SupervisorHandle& handle, Supervisor& state, Worker worker);

// ---- operations (each takes the lock) ----
// The answers are the records of the controller's results, so the controller passes them on as they are.

// Validates the snapshot and reserves its listeners, unless a previous worker update must drain first.
[[nodiscard]] boost::asio::awaitable<std::expected<void, IoError>> prepare_snapshot_check(
    const SupervisorHandle& handle, const proxy::Snapshot& snapshot);
// Validates the snapshot at `generation` and makes the workers serve it.
[[nodiscard]] boost::asio::awaitable<std::expected<void, IoError>> apply_snapshot_to_workers(
    const SupervisorHandle& handle, std::uint64_t generation, proxy::Snapshot snapshot);
[[nodiscard]] boost::asio::awaitable<std::expected<DrainedResult, IoError>> drain_upstream(
    const SupervisorHandle& handle, std::string incarnation);
// Applies a stored snapshot (the controller's state file holds it as a free value) without the
// certificates that no longer validate; the recovery health: "complete", and "certificates" left out.
[[nodiscard]] boost::asio::awaitable<std::expected<json::Value, IoError>> inspect_applied_snapshot(
    const SupervisorHandle& handle, std::uint64_t generation, const json::Value& value);
[[nodiscard]] boost::asio::awaitable<RuntimeStatus> runtime_status(const SupervisorHandle& handle);
[[nodiscard]] boost::asio::awaitable<std::expected<StagedResult, IoError>> stage_worker(
    const SupervisorHandle& handle, std::string artifact_id);
[[nodiscard]] boost::asio::awaitable<std::expected<WorkerActivatedResult, IoError>> activate_worker(
    const SupervisorHandle& handle, std::string token);

// Whether some entry has "address" equal to `address` byte for byte and "healthy" true.
[[nodiscard]] bool listener_reported_healthy(std::string_view address, const json::Value& listeners);

}  // namespace tolvane::proxy_control
