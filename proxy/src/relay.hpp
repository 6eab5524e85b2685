#pragma once
// The byte relay: a plain copy of bytes in both directions between two streams, used by TCP routes once
// the upstream is connected and by HTTP connections that client and upstream upgraded with 101.
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include <tolvane/http/error.hpp>
#include <tolvane/http/message.hpp>
#include <tolvane/http/stream.hpp>

namespace tolvane::proxy {

class UpstreamGuard;
class Retirement;

// How long a relay goes on once its worker retires (a newer worker serves new connections): a relay has no
// request boundary at which to end gracefully, so it is cut after a grace, in the worker's seconds.
inline constexpr std::uint64_t kRetiringRelayGraceSeconds = 5;

// A relay's part in its worker's retirement: once it begins, the relay is cut after `grace`.
struct RelayRetirement {
  Retirement& retirement;
  std::chrono::steady_clock::duration grace;
};

// Bytes buffered per direction; nothing else is allocated per relay.
inline constexpr std::size_t kRelayBufferBytes = 8192;

// Copies `a` to `b` and `b` to `a` until both directions have ended. When one side ends its sending
// direction, the relay half-closes towards the other side and keeps copying the other way. The first read
// or write error closes both streams and is returned. TCP keepalive is switched on for both sockets, so a
// peer that vanished without a word ends the relay; `retire` cuts it (closing both) a grace after its
// worker's retirement begins. Both directions run on the awaiting coroutine's
// executor: give it a strand when either stream is not safe for concurrent use (a TLS stream).
[[nodiscard]] boost::asio::awaitable<std::expected<void, http::HttpError>> relay_bytes(
    http::AnyStream& a, http::AnyStream& b, std::optional<RelayRetirement> retire = std::nullopt);

// The task body of an upgraded HTTP connection: waits for the client's and the upstream's hand-over, then
// relays between them (bytes either side had already read beyond the 101 exchange go across first). If
// either hand-over fails, both are dropped. The guard counts the relay as a use of its upstream until the
// task ends; every outcome is discarded. `retire` as for relay_bytes.
boost::asio::awaitable<void> relay_tcp(UpstreamGuard guard, http::PendingUpgradePtr client,
                                       http::PendingUpgradePtr upstream,
                                       std::optional<RelayRetirement> retire = std::nullopt);

}  // namespace tolvane::proxy
