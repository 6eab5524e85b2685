#pragma once
// One control-plane session: from the connection through Resync, the proven telemetry path and the
// upgrade gate to the session loop (the command loop, the reporting loop and the tunnel side by side),
// until the first of them ends. What the session needs of the agent (the connection status, the store,
// the slot probe, the host's figures) comes through one interface, SessionHost, whose blocking calls the
// session runs as jobs on the runtime's blocking pool. Asio and grpc++ stay in the library's sources.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tolvane/v1/channel.pb.h>
#include <tolvane/v1/events.pb.h>
#include <tolvane/zor-client/channel.hpp>

namespace boost::asio {
class io_context;
}

namespace tolvane::zor_client {

// Why a session ended: a fixed text of the session, a call status, or a callee's error text.
struct SessionError {
  std::string message;
  [[nodiscard]] const std::string& display() const { return message; }
};

template <class T>
using SessionResult = std::expected<T, SessionError>;

// Every wait of a session. Tests shorten them; the agent uses these values.
struct Timings {
  std::chrono::milliseconds resync_deadline{30'000};
  std::chrono::milliseconds ack_timeout{15'000};       // each wait for an EventAck or TelemetryAck
  std::chrono::milliseconds upgrade_poll{100};         // while the proxy upgrade marker exists
  std::chrono::milliseconds status_period{5'000};      // status report; the first one period after start
  std::chrono::milliseconds heartbeat_period{30'000};  // heartbeat; the first one at once
  std::chrono::milliseconds report_period{5'000};      // event batches; the first tick at once
};

// Telemetry goes out after every this many reporting ticks.
inline constexpr int kTelemetryEveryTicks = 3;

// What the session asks of the agent. The status calls are brief and made on the session's own thread;
// the others block (SQLite, the slot probe's inspections and requests, the host's figures) and are each
// run as one job on the blocking pool, so an implementation takes the store's guard inside the call and
// releases it before returning. The session calls at most one of them at a time.
class SessionHost {
 public:
  virtual ~SessionHost() = default;

  virtual void set_connection_state(std::string_view state) = 0;
  virtual void record_telemetry_ack() = 0;
  // The session became operational at `since` (the caller's back-off reads it).
  virtual void mark_operational(std::chrono::steady_clock::time_point since) = 0;
  [[nodiscard]] virtual bool upgrade_pending() = 0;
  // The reporting identity is complete and carries the exact compatibility version.
  [[nodiscard]] virtual bool reporting_identity_valid() = 0;

  // The first status report with the cluster key the loop then keeps (fails without a usable key).
  [[nodiscard]] virtual SessionResult<v1::StatusReport> open_status() = 0;
  [[nodiscard]] virtual SessionResult<v1::StatusReport> collect_status() = 0;
  [[nodiscard]] virtual SessionResult<v1::StatusReport> probe_slots(v1::StatusReport report) = 0;
  // The responses still owed, as the messages that send them again, in response id order.
  [[nodiscard]] virtual SessionResult<std::vector<v1::UpstreamMessage>> pending_responses() = 0;
  // The one answer to a downstream message; `cached` answers a status query.
  [[nodiscard]] virtual SessionResult<v1::UpstreamMessage> answer(const v1::DownstreamMessage& message,
                                                                  const v1::StatusReport& cached) = 0;
  // The next batch of outcome events, or none. The host keeps the batch's outcome marker until
  // acknowledge_events makes it current; the marker lives as long as the host (one session).
  [[nodiscard]] virtual SessionResult<std::optional<v1::EventBatch>> collect_events() = 0;
  [[nodiscard]] virtual SessionResult<void> acknowledge_events(std::int64_t cursor) = 0;
  [[nodiscard]] virtual v1::TelemetryReport telemetry_sample() = 0;
};

// The local side of the tunnel: where its requests go (a loopback address of the ingress's tunnel
// listener), how many may be in flight at once (1 to 256) and how long a connect to it may take.
struct PrivateProxyConfig {
  std::string address = "127.0.0.1";
  std::uint16_t port = 9081;
  std::uint64_t max_in_flight = 64;
  std::chrono::milliseconds connect_timeout{10'000};
  // A loopback address (127.0.0.0/8 or ::1), max_in_flight in 1..=256 and a connect timeout above zero.
  [[nodiscard]] bool valid() const;
};

// The session loop's third activity. `start` begins it; `done` is called at most once, from any thread,
// with its result, which then ends the loop. `cancel` is called when the loop ends first; `done` need not
// be called afterwards. A slot that never calls `done` runs as long as the loop.
class TunnelSlot {
 public:
  virtual ~TunnelSlot() = default;
  virtual void start(const ControlPlaneClient& client, const PrivateProxyConfig& settings,
                     std::function<void(SessionResult<void>)> done) = 0;
  virtual void cancel() = 0;
};

// Opens nothing and never ends: the slot until a tunnel fills it.
class IdleTunnelSlot final : public TunnelSlot {
 public:
  void start(const ControlPlaneClient&, const PrivateProxyConfig&,
             std::function<void(SessionResult<void>)>) override {}
  void cancel() override {}
};

struct SessionSettings {
  ChannelSettings channel;   // endpoint, server name, the bundle's CA chain and node identity
  std::string cluster_uuid;  // the bundle's, for Resync and its check
  std::string node_id;
  std::uint16_t tunnel_port = 9081;
  Timings timings;
};

// Runs blocking work on the runtime's blocking pool.
using BlockingPoster = std::function<void(std::function<void()>)>;

// A running session. stop() ends it early (its result is then "session stopped"); dropping the handle
// does not stop it.
class SessionRun {
 public:
  struct State;
  explicit SessionRun(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void stop() const;

 private:
  std::shared_ptr<State> state_;
};

// Starts one session on `io`. `done` runs once, on one of io's threads, after every call of the session
// has been cancelled and released by grpc and the channel is gone. The session holds `host` and `tunnel`
// until then (a blocking job still running keeps `host` until it returns).
SessionRun start_session(boost::asio::io_context& io, BlockingPoster post_blocking, SessionSettings settings,
                         std::shared_ptr<SessionHost> host, std::shared_ptr<TunnelSlot> tunnel,
                         std::function<void(SessionResult<void>)> done);

// Fixed texts of the session.
inline constexpr std::string_view kIdentityConflictText = "Control returned conflicting appliance identity";
inline constexpr std::string_view kInvalidIdentityText =
    "invalid reporting identity or compatibility version";
inline constexpr std::string_view kEventStreamClosedText = "event stream closed";
inline constexpr std::string_view kAckMismatchText = "event acknowledgement does not match sent cursor";
inline constexpr std::string_view kTelemetryStreamClosedText = "telemetry stream closed";
inline constexpr std::string_view kTelemetryRejectedText = "telemetry rejected";
inline constexpr std::string_view kSessionStoppedText = "session stopped";

}  // namespace tolvane::zor_client
