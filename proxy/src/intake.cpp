#include "intake.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <tolvane/http/executor.hpp>
#include <tolvane/platform/log.hpp>
#include <tolvane/proxy/host.hpp>
#include <tolvane/proxy/validate.hpp>

#include "client_hello.hpp"
#include "prefixed_stream.hpp"
#include "relay.hpp"
#include "serve.hpp"
#include "tls_stream.hpp"

namespace tolvane::proxy {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kAsResult = asio::as_tuple(asio::use_awaitable);

constexpr std::uint8_t kTlsHandshakeRecord = 0x16;
// How long the accept loop rests after the process or the system ran out of descriptors or memory, so a
// connection storm does not turn into a busy loop while nothing can be accepted.
constexpr auto kAcceptBackOff = std::chrono::milliseconds(100);

ProxyError invalid(std::string_view text) {
  return ProxyError::invalid_input(std::string(text));
}
ProxyError io_error(const boost::system::error_code& ec) {
  return ProxyError::io(ec.message());
}
ProxyError from_http(http::HttpError error) {
  if (error.kind == http::HttpError::Kind::TimedOut) return ProxyError::timed_out(std::move(error.message));
  return ProxyError::io(std::move(error.message));
}

// A configured number of the tuning's seconds from now.
Clock::time_point after_seconds(const WorkerRuntime& runtime, std::uint64_t seconds) {
  return runtime.tuning_second().after(Clock::now(), seconds);
}

// Closes a socket when a deadline passes, ending whatever operation is waiting on it; the operation then
// completes with an error and expired() tells a timeout from a real failure. Relies on the connection's
// strand: the timer's handler and the socket's operations never run at the same time.
class SocketDeadline {
 public:
  SocketDeadline(tcp::socket::lowest_layer_type& socket, Clock::time_point deadline)
      : timer_(socket.get_executor(), deadline), state_(std::make_shared<State>()) {
    timer_.async_wait([state = state_, &socket](const boost::system::error_code& ec) {
      if (ec || !state->armed) return;
      state->expired = true;
      boost::system::error_code ignored;
      socket.close(ignored);
    });
  }
  SocketDeadline(const SocketDeadline&) = delete;
  SocketDeadline& operator=(const SocketDeadline&) = delete;
  ~SocketDeadline() {
    state_->armed = false;
    timer_.cancel();
  }
  [[nodiscard]] bool expired() const { return state_->expired; }

 private:
  struct State {
    bool armed = true;
    bool expired = false;
  };
  asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

SocketAddress to_socket_address(const tcp::endpoint& endpoint) {
  return SocketAddress::from_sockaddr(endpoint.data(), static_cast<unsigned>(endpoint.size()))
      .value_or(SocketAddress());
}

tcp::endpoint to_endpoint(const SocketAddress& address) {
  sockaddr_storage storage{};
  const unsigned length = address.to_sockaddr(storage);
  tcp::endpoint endpoint;
  std::memcpy(endpoint.data(), &storage, length);
  endpoint.resize(length);
  return endpoint;
}

// The server side of a TLS session over the client's bytes, prefix first, with the certificate and ALPN
// choice of `config`; the handshake ends at `deadline`.
asio::awaitable<std::expected<http::AnyStream, ProxyError>> accept_tls(tcp::socket client,
                                                                       std::string consumed,
                                                                       const TlsServerConfig& config,
                                                                       Clock::time_point deadline) {
  SSL* ssl = SSL_new(config.native_handle());
  if (ssl == nullptr) co_return std::unexpected(ProxyError::tls("cannot create a TLS session"));
  if (!config.attach(ssl)) {
    SSL_free(ssl);
    co_return std::unexpected(ProxyError::tls("cannot configure a TLS session"));
  }
  // The stream owns the session from here on.
  auto stream = std::make_unique<TlsSocketStream>(std::move(client), std::move(consumed), ssl);
  boost::system::error_code ec;
  {
    SocketDeadline limit(stream->socket(), deadline);
    std::tie(ec) = co_await stream->async_handshake(kAsResult);
    if (limit.expired()) co_return std::unexpected(ProxyError::timed_out("TLS handshake timed out"));
  }
  if (ec) co_return std::unexpected(ProxyError::tls(ec.message()));
  co_return http::AnyStream(std::move(stream));
}

asio::awaitable<std::expected<void, ProxyError>> serve_http(http::AnyStream stream, SocketAddress peer,
                                                            std::shared_ptr<WorkerRuntime> runtime,
                                                            std::uint16_t listen_port, bool tls,
                                                            ListenerKind kind) {
  auto served =
      co_await serve_http_connection(std::move(stream), peer, std::move(runtime), listen_port, tls, kind);
  if (!served) co_return std::unexpected(from_http(std::move(served.error())));
  co_return std::expected<void, ProxyError>{};
}

asio::awaitable<std::expected<void, ProxyError>> relay_tcp_route(WorkerRuntime& runtime,
                                                                 const RouteTable& table,
                                                                 const TcpRoute& route, tcp::socket client,
                                                                 ClientHelloCapture hello,
                                                                 Clock::time_point handshake_deadline) {
  // Held until the connection ends, so a drain of this upstream sees the connection until it closes.
  std::optional<UpstreamGuard> guard = runtime.acquire_upstream(route.target.incarnation);
  if (!guard) co_return std::unexpected(invalid(messages::kUpstreamIsDraining));

  tcp::socket upstream(client.get_executor());
  boost::system::error_code ec;
  {
    SocketDeadline limit(upstream, after_seconds(runtime, table.snapshot().tuning.connect_timeout_seconds));
    std::tie(ec) = co_await upstream.async_connect(to_endpoint(route.target.address), kAsResult);
    if (limit.expired()) co_return std::unexpected(ProxyError::timed_out("upstream connect timed out"));
  }
  if (ec) co_return std::unexpected(io_error(ec));
  upstream.set_option(tcp::no_delay(true), ec);
  if (ec) co_return std::unexpected(io_error(ec));
  http::AnyStream upstream_stream = http::make_tcp_stream(std::move(upstream));

  http::AnyStream client_stream;
  if (route.tls_passthrough) {
    // The upstream terminates TLS itself: it gets the client's bytes exactly as they came.
    auto [write_ec, written] =
        co_await asio::async_write(upstream_stream, asio::buffer(hello.consumed), kAsResult);
    (void)written;
    if (write_ec) co_return std::unexpected(io_error(write_ec));
    client_stream = http::make_tcp_stream(std::move(client));
  } else {
    auto config = server_config_for_host(table, hello.server_name, false);
    if (!config) co_return std::unexpected(std::move(config.error()));
    auto tls =
        co_await accept_tls(std::move(client), std::move(hello.consumed), **config, handshake_deadline);
    if (!tls) co_return std::unexpected(std::move(tls.error()));
    client_stream = std::move(*tls);
  }
  auto relayed = co_await relay_bytes(
      client_stream, upstream_stream,
      RelayRetirement{runtime.retirement(),
                      runtime.tuning_second().of<SteadyDuration>(kRetiringRelayGraceSeconds)});
  if (!relayed) co_return std::unexpected(from_http(std::move(relayed.error())));
  co_return std::expected<void, ProxyError>{};
}

// Relays a TLS connection to its TCP route's end (nothing comes back), or completes the handshake of one
// that an HTTP route serves and returns its stream, for the caller to serve.
asio::awaitable<std::expected<std::optional<http::AnyStream>, ProxyError>> handle_tls(
    std::shared_ptr<WorkerRuntime> runtime, std::shared_ptr<const RouteTable> table, tcp::socket client,
    std::uint16_t listen_port) {
  // One instant bounds both the ClientHello read and the handshake.
  const auto deadline = after_seconds(*runtime, table->snapshot().tuning.handshake_timeout_seconds);
  std::expected<ClientHelloCapture, ProxyError> hello;
  {
    SocketDeadline limit(client, deadline);
    hello = co_await peek_client_hello_sni(client);
    if (limit.expired()) co_return std::unexpected(ProxyError::timed_out("TLS hello timed out"));
  }
  if (!hello) co_return std::unexpected(std::move(hello.error()));

  const Snapshot& snapshot = table->snapshot();
  if (const TcpRoute* route = find_tcp_route(snapshot.tcp, listen_port, hello->server_name)) {
    auto relayed =
        co_await relay_tcp_route(*runtime, *table, *route, std::move(client), std::move(*hello), deadline);
    if (!relayed) co_return std::unexpected(std::move(relayed.error()));
    co_return std::optional<http::AnyStream>{};
  }
  if (!has_tls_http_route(snapshot.http, listen_port, hello->server_name))
    co_return std::unexpected(invalid(messages::kUnmatchedTlsHostname));

  auto config = server_config_for_host(*table, hello->server_name, true);
  if (!config) co_return std::unexpected(std::move(config.error()));
  auto tls = co_await accept_tls(std::move(client), std::move(hello->consumed), **config, deadline);
  if (!tls) co_return std::unexpected(std::move(tls.error()));
  co_return std::optional<http::AnyStream>{std::move(*tls)};
}

bool is_private(ListenerKind kind) {
  return kind == ListenerKind::Probe || kind == ListenerKind::Tunnel;
}

}  // namespace

const TcpRoute* find_tcp_route(const std::vector<TcpRoute>& routes, std::uint16_t listen_port,
                               std::string_view server_name) {
  const TcpRoute* wildcard = nullptr;
  for (const TcpRoute& route : routes) {
    if (route.listen_port != listen_port || !host_matches(route.hostname, server_name)) continue;
    if (!is_wildcard_pattern(route.hostname)) return &route;
    if (wildcard == nullptr) wildcard = &route;
  }
  return wildcard;
}

bool has_tls_http_route(const std::vector<HttpRoute>& routes, std::uint16_t listen_port,
                        std::string_view server_name) {
  return std::any_of(routes.begin(), routes.end(), [&](const HttpRoute& route) {
    return route.listen_port == listen_port && route.tls && host_matches(route.hostname, server_name);
  });
}

namespace {

// An accepted connection after its first look: to be served as HTTP, in the clear or over the TLS session
// just established, with the listener kind its serving sees.
struct HttpConnection {
  http::AnyStream stream;
  ListenerKind kind;
  bool tls = false;
};

// Looks at a connection's first byte (on public listeners): a TLS connection of a TCP route is relayed to
// its end here, any other comes back to be served by the caller (a TLS one with its handshake done).
// Nothing when the connection is over.
asio::awaitable<std::expected<std::optional<HttpConnection>, ProxyError>> first_look(
    std::shared_ptr<WorkerRuntime> runtime, tcp::socket stream, std::uint16_t listen_port,
    ListenerKind kind) {
  // Private listeners serve HTTP only: nothing is inspected, so TLS is never terminated there.
  if (is_private(kind)) co_return HttpConnection{http::make_tcp_stream(std::move(stream)), kind};

  std::shared_ptr<const RouteTable> table = runtime->routes();
  std::uint8_t first = 0;
  boost::system::error_code ec;
  std::size_t n = 0;
  {
    SocketDeadline limit(stream, after_seconds(*runtime, table->snapshot().tuning.handshake_timeout_seconds));
    std::tie(ec, n) =
        co_await stream.async_receive(asio::buffer(&first, 1), tcp::socket::message_peek, kAsResult);
    if (limit.expired()) co_return std::unexpected(ProxyError::timed_out("no first byte in time"));
  }
  // A client that went away without a word has nothing to be served.
  if (ec == asio::error::eof || (!ec && n == 0)) co_return std::optional<HttpConnection>{};
  if (ec) co_return std::unexpected(io_error(ec));
  if (first != kTlsHandshakeRecord)
    co_return HttpConnection{http::make_tcp_stream(std::move(stream)), ListenerKind::Public};
  auto tls = co_await handle_tls(std::move(runtime), std::move(table), std::move(stream), listen_port);
  if (!tls) co_return std::unexpected(std::move(tls.error()));
  if (!*tls) co_return std::optional<HttpConnection>{};
  co_return HttpConnection{std::move(**tls), ListenerKind::Public, true};
}

// A connection of the accept loop: its outcome goes nowhere, nothing is logged and nothing more is sent
// because of it.
asio::awaitable<void> run_connection(std::shared_ptr<WorkerRuntime> runtime, tcp::socket stream,
                                     SocketAddress peer, Permit permit, std::uint16_t listen_port,
                                     ListenerKind kind) {
  // Returned to the limiter when the connection ends.
  Permit held = std::move(permit);
  auto http = co_await first_look(runtime, std::move(stream), listen_port, kind);
  if (!http || !*http) co_return;
  // The HTTP serving goes on as a task of its own, started before this one ends: the frames of the first
  // look and the handshake are not kept for the life of the connection.
  auto executor = co_await asio::this_coro::executor;
  start_http_connection(executor, std::move((*http)->stream), peer, std::move(runtime), listen_port,
                        (*http)->kind, (*http)->tls, std::move(held));
}

}  // namespace

asio::awaitable<std::expected<void, ProxyError>> handle_connection(std::shared_ptr<WorkerRuntime> runtime,
                                                                   tcp::socket stream, SocketAddress peer,
                                                                   Permit permit, std::uint16_t listen_port,
                                                                   ListenerKind kind) {
  // Returned to the limiter whenever this task ends.
  Permit held = std::move(permit);
  auto http = co_await first_look(runtime, std::move(stream), listen_port, kind);
  if (!http) co_return std::unexpected(std::move(http.error()));
  if (!*http) co_return std::expected<void, ProxyError>{};
  co_return co_await serve_http(std::move((*http)->stream), peer, std::move(runtime), listen_port,
                                (*http)->tls, (*http)->kind);
}

AcceptFailure classify_accept_error(int error_number) {
  switch (error_number) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptFailure::BackOff;
    // The connection failed between its arrival and the accept, or a network error pending on it was
    // reported by the accept: that connection is lost, the listener is fine.
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case EPERM:
    case EINTR:
    case EAGAIN:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
      return AcceptFailure::DropConnection;
    default:
      return AcceptFailure::Fatal;
  }
}

asio::awaitable<std::expected<void, ProxyError>> accept_listener(tcp::acceptor listener,
                                                                 std::shared_ptr<WorkerRuntime> runtime,
                                                                 ListenerKind kind) {
  boost::system::error_code ec;
  const tcp::endpoint local = listener.local_endpoint(ec);
  if (ec) {
    platform::log_message(
        fmt::format("proxy listener stopped: cannot read its local address: {}", ec.message()));
    co_return std::unexpected(io_error(ec));
  }
  const SocketAddress address = to_socket_address(local);
  if (is_private(kind) && !address.is_loopback()) {
    platform::log_message(
        fmt::format("proxy listener {} stopped: {}", address.to_string(), messages::kPrivateListener));
    co_return std::unexpected(invalid(messages::kPrivateListener));
  }
  const std::uint16_t listen_port = address.port();
  auto executor = co_await asio::this_coro::executor;
  // Cancellation is looked at between operations and ends the task normally, never as an exception.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto cancelled = [](const asio::cancellation_state& state) {
    return state.cancelled() != asio::cancellation_type::none;
  };

  for (;;) {
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return std::expected<void, ProxyError>{};
    // Each connection's handlers run one at a time (a strand of its own where the context has several
    // threads): its streams, a TLS session among them, are never used from two threads at once.
    const asio::any_io_executor strand = http::serial_executor(listener.get_executor());
    tcp::socket socket(strand);
    tcp::endpoint peer;
    std::tie(ec) = co_await listener.async_accept(socket, peer, kAsResult);
    if (ec) {
      if (cancelled(co_await asio::this_coro::cancellation_state))
        co_return std::expected<void, ProxyError>{};
      switch (ec.category() == boost::system::system_category() ? classify_accept_error(ec.value())
                                                                : AcceptFailure::Fatal) {
        case AcceptFailure::DropConnection:
          continue;
        case AcceptFailure::BackOff: {
          asio::steady_timer pause(executor, kAcceptBackOff);
          co_await pause.async_wait(kAsResult);
          continue;
        }
        case AcceptFailure::Fatal:
          platform::log_message(
              fmt::format("proxy listener {} stopped: {}", address.to_string(), ec.message()));
          co_return std::unexpected(io_error(ec));
      }
    }
    // Admission never queues: without a free permit the connection is closed unread.
    std::optional<Permit> permit = runtime->connection_permits().try_acquire(1);
    if (!permit) continue;
    // A socket reset before this point refuses the option; that connection is lost, not the listener.
    socket.set_option(tcp::no_delay(true), ec);
    if (ec) continue;
    // A stop that arrives with an accepted connection still serves it: the kernel has handed it over and
    // no other process sharing the listener can take it any more.
    runtime->tasks().spawn(strand, run_connection(runtime, std::move(socket), to_socket_address(peer),
                                                  std::move(*permit), listen_port, kind));
  }
}

}  // namespace tolvane::proxy
