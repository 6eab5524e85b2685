#pragma once
// The controller: the one authority over what the proxy's workers serve. Clients become its holder by
// raising the epoch, and every mutation must carry that epoch, a fresh or recorded operation id and the
// accepted generation it expects. The outcome of each mutation is recorded with a digest of its content,
// so a retry is answered again instead of run again; a snapshot is prepared, then committed (the new
// generation is written to the state file before any worker is told), then activated. The state sits
// behind one fair asynchronous lock, held across every supervisor call and file write of a request, so
// requests run one at a time. Of Asio only the awaitable type appears here.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <tolvane/json/json.hpp>
#include <tolvane/proxy-control/controller/connection.hpp>
#include <tolvane/proxy-control/lib/messages.hpp>
#include <tolvane/proxy-control/lib/results.hpp>
#include <tolvane/proxy-control/lib/state.hpp>
#include <tolvane/proxy-control/link/messages.hpp>
#include <tolvane/proxy-control/supervisor/async_mutex.hpp>
#include <tolvane/proxy-control/supervisor/supervisor.hpp>

namespace tolvane::proxy_control {

namespace messages {
inline constexpr std::string_view kGenerationOverflowed = "generation overflow";
}  // namespace messages

// Refusal codes: ordinary responses with ok false.
namespace codes {
inline constexpr std::string_view kOk = "ok";
inline constexpr std::string_view kUnsupportedVersion = "unsupported_version";
inline constexpr std::string_view kControllerFenced = "controller_fenced";
inline constexpr std::string_view kContentMismatch = "operation_content_mismatch";
inline constexpr std::string_view kOperationRetired = "operation_retired";
inline constexpr std::string_view kGenerationConflict = "generation_conflict";
inline constexpr std::string_view kDigestMismatch = "snapshot_digest_mismatch";
inline constexpr std::string_view kSnapshotInvalid = "snapshot_invalid";
inline constexpr std::string_view kTokenUnknown = "prepared_token_unknown";
inline constexpr std::string_view kActivationPending = "activation_pending";
inline constexpr std::string_view kInvalidIncarnation = "invalid_incarnation";
inline constexpr std::string_view kDrainFailed = "drain_failed";
inline constexpr std::string_view kStageFailed = "worker_stage_failed";
inline constexpr std::string_view kActivationFailed = "worker_activation_failed";
}  // namespace codes

// The longest upstream incarnation a drain accepts, in bytes.
inline constexpr std::size_t kMaxIncarnationBytes = 256;

// A snapshot as the supervisor takes it, beside the digest of the free value it was decoded from.
struct DecodedSnapshot {
  std::string digest;
  proxy::Snapshot snapshot;
};

struct ProxyController {
  std::filesystem::path state_dir;  // proxy-applied.json is written here
  SupervisorHandle supervisor;
  std::string boot_id;  // this start of the controller: "<pid>-<nanoseconds since the epoch>"
  AsyncMutex lock;      // guards `state`; the host takes it for its own writes too
  State state;
  std::optional<DecodedSnapshot> decoded;  // the last snapshot prepared or activated, in memory only

  ProxyController(std::filesystem::path dir, SupervisorHandle handle, std::string boot, State initial)
      : state_dir(std::move(dir)),
        supervisor(std::move(handle)),
        boot_id(std::move(boot)),
        state(std::move(initial)) {}
};

// "<pid>-<nanoseconds since the Unix epoch>", or none before 1970.
[[nodiscard]] std::expected<std::string, IoError> make_boot_id();

// The digest that tells a repeated operation from a reused id: of {"command", "expected_generation"}.
[[nodiscard]] std::string operation_content_digest(const Request& request);

// The status object; the caller holds the controller lock.
[[nodiscard]] boost::asio::awaitable<ControllerStatus> build_controller_status(ProxyController& controller);

// Re-drains every drained incarnation, then applies the accepted snapshot at the accepted generation.
[[nodiscard]] boost::asio::awaitable<std::expected<void, IoError>> activate_committed_snapshot(
    ProxyController& controller);

// One request to its response, or a failure (no response then).
[[nodiscard]] boost::asio::awaitable<std::expected<Response, IoError>> apply_controller_command(
    std::shared_ptr<ProxyController> controller, Request request);

// The body of a connection's request task; it holds the controller until it ends.
[[nodiscard]] boost::asio::awaitable<std::expected<Response, IoError>> run_controller_request(
    Request request, std::shared_ptr<ProxyController> controller);

// The request handler of `serve_controller_connection` for this controller.
[[nodiscard]] RequestHandler controller_request_handler(std::shared_ptr<ProxyController> controller);

}  // namespace tolvane::proxy_control
