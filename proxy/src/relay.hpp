#pragma once
// The byte relay: a plain copy of bytes in both directions between two streams, used by TCP routes once
// the upstream is connected and by HTTP connections that client and upstream upgraded with 101.
#include <cstddef>
#include <expected>

#include <boost/asio/awaitable.hpp>

#include <tolvane/http/error.hpp>
#include <tolvane/http/message.hpp>
#include <tolvane/http/stream.hpp>

namespace tolvane::proxy {

class UpstreamGuard;

// Bytes buffered per direction; nothing else is allocated per relay.
inline constexpr std::size_t kRelayBufferBytes = 8192;

// Copies `a` to `b` and `b` to `a` until both directions have ended. When one side ends its sending
// direction, the relay half-closes towards the other side and keeps copying the other way. The first read
// or write error closes both streams and is returned. TCP keepalive is switched on for both sockets, so a
// peer that vanished without a word ends the relay. Both directions run on the awaiting coroutine's
// executor: give it a strand when either stream is not safe for concurrent use (a TLS stream).
[[nodiscard]] boost::asio::awaitable<std::expected<void, http::HttpError>> relay_bytes(http::AnyStream& a,
                                                                                       http::AnyStream& b);

// The task body of an upgraded HTTP connection: waits for the client's and the upstream's hand-over, then
// relays between them (bytes either side had already read beyond the 101 exchange go across first). If
// either hand-over fails, both are dropped. The guard counts the relay as a use of its upstream until the
// task ends; every outcome is discarded.
boost::asio::awaitable<void> relay_tcp(UpstreamGuard guard, http::PendingUpgradePtr client,
                                       http::PendingUpgradePtr upstream);

}  // namespace tolvane::proxy
