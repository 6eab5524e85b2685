#pragma once
// Connection intake of a proxy worker: the accept task of each listening socket, and the dispatch of every
// accepted connection by listener kind, first byte and TLS server name to HTTP serving, a TLS passthrough
// relay, a terminated TLS relay or HTTPS serving.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <tolvane/proxy/error.hpp>
#include <tolvane/proxy/snapshot.hpp>
#include <tolvane/proxy/socket_address.hpp>

#include "client_hello.hpp"
#include "runtime.hpp"

namespace tolvane::proxy {

namespace messages {
inline constexpr std::string_view kUpstreamIsDraining = "upstream is draining";
inline constexpr std::string_view kUnmatchedTlsHostname = "unmatched TLS hostname";
}  // namespace messages

// The TCP route for this port and server name: an exact hostname before a wildcard one, else none.
[[nodiscard]] const TcpRoute* find_tcp_route(const std::vector<TcpRoute>& routes, std::uint16_t listen_port,
                                             std::string_view server_name);
// Whether some HTTP route of this port with TLS on matches the server name.
[[nodiscard]] bool has_tls_http_route(const std::vector<HttpRoute>& routes, std::uint16_t listen_port,
                                      std::string_view server_name);

// One accepted connection, from its first byte to its end, under the route table current when it starts.
// The permit and any upstream use are held until it returns. The caller discards the result: nothing is
// logged and nothing is written to the client because of it.
[[nodiscard]] boost::asio::awaitable<std::expected<void, ProxyError>> handle_connection(
    std::shared_ptr<WorkerRuntime> runtime, boost::asio::ip::tcp::socket stream, SocketAddress peer,
    Permit permit, std::uint16_t listen_port, ListenerKind kind);

// What the accept loop does after a failed accept.
enum class AcceptFailure : std::uint8_t {
  // The failure belongs to the one connection being accepted: go on at once.
  DropConnection,
  // The process or the system ran out of descriptors or memory: pause briefly, then go on.
  BackOff,
  // The listening socket itself is unusable: the accept task ends.
  Fatal,
};
[[nodiscard]] AcceptFailure classify_accept_error(int error_number);

// The accept task of one listening socket, which it owns and closes when it ends. It ends normally when
// the awaiting coroutine is cancelled (through its cancellation slot, for example the one bound with
// co_spawn), and with an error when the listener cannot serve: its local address cannot be read, a
// private listener is not on loopback ("private listener must bind loopback"), or accepting fails for
// good; such an end is logged. A failure of one connection or a shortage of descriptors does not end it.
// Every connection runs as a task of the runtime's task tracker, on a strand of its own.
[[nodiscard]] boost::asio::awaitable<std::expected<void, ProxyError>> accept_listener(
    boost::asio::ip::tcp::acceptor listener, std::shared_ptr<WorkerRuntime> runtime, ListenerKind kind);

}  // namespace tolvane::proxy
