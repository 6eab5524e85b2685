#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <tolvane/http/server.hpp>
#include <tolvane/proxy/activity.hpp>
#include <tolvane/proxy/forward.hpp>
#include <tolvane/proxy/runtime.hpp>
#include <tolvane/proxy/serve.hpp>

namespace tolvane::proxy {
namespace {

inline constexpr std::string_view write_deadline_exceeded = "HTTP write deadline exceeded";

// True when a response missed its write deadline. When the connection has been idle too long instead, the
// graceful shutdown begins here and the watcher then waits for the connection to finish on its own: an
// exchange still in progress, or the open HTTP/2 streams, may take as long as they need.
boost::asio::awaitable<bool> watch_and_shut_down(std::shared_ptr<ConnectionWatch> watch,
                                                 std::uint64_t idle_timeout_seconds,
                                                 std::shared_ptr<http::GracefulShutdown> shutdown) {
  if (co_await watch_connection(watch, idle_timeout_seconds)) co_return true;
  // A watch cancelled because the connection finished is no idle connection: there is nothing left to shut
  // down, and the cancellation has been delivered already, so a wait begun now would never end.
  if ((co_await boost::asio::this_coro::cancellation_state).cancelled() !=
      boost::asio::cancellation_type::none)
    co_return false;
  shutdown->begin();
  boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor,
                                    std::chrono::steady_clock::time_point::max());
  co_await forever.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return false;
}

// What stays fixed for the whole of one connection, whichever request it serves: the timing is taken from
// the route table current when the connection began.
struct ConnectionFacts {
  SocketAddress peer;
  std::shared_ptr<WorkerRuntime> runtime;
  std::uint16_t listen_port = 0;
  bool tls = false;
  ListenerKind kind = ListenerKind::public_;
  std::uint64_t idle_timeout_seconds = 0;
  std::optional<std::chrono::milliseconds> header_read_timeout;
  std::optional<std::uint64_t> write_timeout;
};

ConnectionFacts facts_of(SocketAddress peer, std::shared_ptr<WorkerRuntime> runtime,
                         std::uint16_t listen_port, bool tls, ListenerKind kind) {
  ConnectionFacts facts;
  {
    const std::shared_ptr<const RouteTable> table = runtime->routes();
    const Tuning& tuning = table->snapshot().tuning;
    facts.idle_timeout_seconds = tuning.idle_timeout_seconds;
    const auto read_timeout = effective_read_timeout(tuning, kind, listen_port);
    if (read_timeout && *read_timeout > 0)
      facts.header_read_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::seconds(std::min<std::uint64_t>(*read_timeout, 1'000'000'000)));
    facts.write_timeout = effective_write_timeout(tuning, kind, listen_port);
  }
  facts.peer = peer;
  facts.runtime = std::move(runtime);
  facts.listen_port = listen_port;
  facts.tls = tls;
  facts.kind = kind;
  return facts;
}

// A connection between two requests, handed back by the HTTP server: the stream and the instant from
// which its idle time counts.
struct IdleConnection {
  http::AnyStream stream;
  SteadyTime idle_since;
};

// Serves the connection, with its watcher beside it, until it ends or (when `hand_back`) goes idle.
boost::asio::awaitable<std::expected<std::optional<IdleConnection>, http::HttpError>> serve_until_idle(
    http::AnyStream stream, const ConnectionFacts& facts, bool hand_back, bool resumed) {
  using namespace boost::asio::experimental::awaitable_operators;
  http::ServerSettings settings;
  settings.header_read_timeout = facts.header_read_timeout;
  // The HTTP/2 side advertises 200 concurrent streams, 1 MiB stream and connection windows, 16 KiB frames
  // and header lists (the defaults of Http2Settings).
  settings.http2 = http::Http2Settings{};

  auto watch = ConnectionWatch::create();
  ConnectionContext context;
  context.write_timeout = facts.write_timeout;
  context.peer = facts.peer;
  context.runtime = facts.runtime;
  context.watch = watch;
  context.listen_port = facts.listen_port;
  context.tls = facts.tls;
  context.kind = facts.kind;

  auto shutdown = std::make_shared<http::GracefulShutdown>();
  http::Service service = proxy_service_fn(std::move(context));
  auto watching = watch_and_shut_down(watch, facts.idle_timeout_seconds, shutdown);
  if (!hand_back) {
    auto serving = http::serve_connection(std::move(stream), settings, std::move(service), shutdown);
    auto outcome = co_await (std::move(serving) || std::move(watching));
    if (outcome.index() == 0) {
      auto served = std::move(std::get<0>(outcome));
      if (!served) co_return std::unexpected(std::move(served.error()));
      co_return std::optional<IdleConnection>{};
    }
    if (!std::get<1>(outcome))
      co_return std::unexpected(http::HttpError::closed("HTTP connection cancelled"));
    co_return std::unexpected(http::HttpError::timed_out(std::string(write_deadline_exceeded)));
  }
  auto serving =
      http::serve_connection_until_idle(std::move(stream), settings, std::move(service), shutdown, resumed);
  auto outcome = co_await (std::move(serving) || std::move(watching));
  if (outcome.index() == 1) {
    // The watcher ends without a late response only when the connection task itself is cancelled.
    if (!std::get<1>(outcome))
      co_return std::unexpected(http::HttpError::closed("HTTP connection cancelled"));
    co_return std::unexpected(http::HttpError::timed_out(std::string(write_deadline_exceeded)));
  }
  auto served = std::move(std::get<0>(outcome));
  if (!served) co_return std::unexpected(std::move(served.error()));
  if (!*served) co_return std::optional<IdleConnection>{};
  // A request still counted in progress (its response handed on elsewhere) keeps its deadline watched: the
  // connection is then served on without being handed back again.
  if (watch->in_flight() > 0) {
    auto rest = co_await serve_until_idle(std::move(**served), facts, false, true);
    if (!rest) co_return std::unexpected(std::move(rest.error()));
    co_return std::optional<IdleConnection>{};
  }
  co_return IdleConnection{std::move(**served), watch->last_activity()};
}

enum class Wake : std::uint8_t { readable, idle_timeout, cancelled };

// Waits for a parked connection's next bytes, its idle deadline or the cancellation of the awaiting
// coroutine, with nothing of the connection's serving alive meanwhile: one readiness wait on the socket and
// one timer. The socket's and the timer's handlers run on the connection's strand, as the awaiting
// coroutine does.
template <class Token>
auto async_wait_parked(boost::asio::ip::tcp::socket::lowest_layer_type& socket,
                       boost::asio::steady_timer& timer, std::optional<SteadyTime> deadline, Token&& token) {
  return boost::asio::async_initiate<Token, void(Wake)>(
      [&socket, &timer, deadline](auto handler) {
        using Handler = decltype(handler);
        struct State {
          explicit State(Handler h) : handler(std::move(h)) {}
          Handler handler;
          bool done = false;
          bool cancelled = false;
          void finish(Wake wake) {
            if (done) return;
            done = true;
            boost::asio::get_associated_cancellation_slot(handler).clear();
            std::move(handler)(wake);
          }
        };
        auto state = std::make_shared<State>(std::move(handler));
        auto executor = boost::asio::get_associated_executor(state->handler, socket.get_executor());
        auto slot = boost::asio::get_associated_cancellation_slot(state->handler);
        if (slot.is_connected()) {
          slot.assign([state = state.get(), &socket, &timer](boost::asio::cancellation_type) {
            state->cancelled = true;
            boost::system::error_code ignored;
            socket.cancel(ignored);
            timer.cancel();
          });
        }
        socket.async_wait(boost::asio::socket_base::wait_read,
                          boost::asio::bind_executor(executor, [state, &timer](boost::system::error_code ec) {
                            if (state->done) return;
                            timer.cancel();
                            // An error on the socket is for the server to read and report.
                            state->finish(state->cancelled || (ec == boost::asio::error::operation_aborted)
                                              ? Wake::cancelled
                                              : Wake::readable);
                          }));
        if (deadline) {
          timer.expires_at(*deadline);
          timer.async_wait(
              boost::asio::bind_executor(executor, [state, &socket](boost::system::error_code ec) {
                if (state->done || ec) return;
                boost::system::error_code ignored;
                socket.cancel(ignored);
                state->finish(Wake::idle_timeout);
              }));
        }
      },
      token);
}

boost::asio::awaitable<std::expected<void, http::HttpError>> serve_on_strand(
    http::AnyStream stream, SocketAddress peer, std::shared_ptr<WorkerRuntime> runtime,
    std::uint16_t listen_port, bool tls, ListenerKind kind) {
  const ConnectionFacts facts = facts_of(peer, std::move(runtime), listen_port, tls, kind);
  // Bytes a TLS session has taken from the socket but not yet given out would never wake a parked wait:
  // such a connection is served to its end in one go.
  if (tls) {
    auto served = co_await serve_until_idle(std::move(stream), facts, false, false);
    if (!served) co_return std::unexpected(std::move(served.error()));
    co_return std::expected<void, http::HttpError>{};
  }
  std::optional<boost::asio::steady_timer> timer;
  bool resumed = false;
  for (;;) {
    auto served = co_await serve_until_idle(std::move(stream), facts, true, resumed);
    if (!served) co_return std::unexpected(std::move(served.error()));
    if (!*served) co_return std::expected<void, http::HttpError>{};
    stream = std::move((*served)->stream);
    std::optional<SteadyTime> deadline;
    if (facts.idle_timeout_seconds > 0)
      deadline = saturating_add((*served)->idle_since, facts.idle_timeout_seconds);
    if (!timer) timer.emplace(stream.get_executor());
    const Wake wake =
        co_await async_wait_parked(stream.lowest_layer(), *timer, deadline, boost::asio::use_awaitable);
    switch (wake) {
      case Wake::readable:
        resumed = true;
        continue;
      case Wake::idle_timeout:
        // As an idle connection's graceful shutdown: closed at once, nothing more to say.
        stream.close();
        co_return std::expected<void, http::HttpError>{};
      case Wake::cancelled:
        stream.close();
        co_return std::unexpected(http::HttpError::closed("HTTP connection cancelled"));
    }
  }
}

}  // namespace

boost::asio::awaitable<std::expected<void, http::HttpError>> serve_http_connection(
    http::AnyStream stream, SocketAddress peer, std::shared_ptr<WorkerRuntime> runtime,
    std::uint16_t listen_port, bool tls, ListenerKind kind) {
  // Everything of one connection runs on one strand: the server, its watcher, the requests and their
  // races share cancellation state, which must never be touched from two threads at once. The intake
  // already runs each connection on a strand of its own; a caller that does not gets one here.
  auto executor = co_await boost::asio::this_coro::executor;
  auto serving = serve_on_strand(std::move(stream), peer, std::move(runtime), listen_port, tls, kind);
  if (executor.target<boost::asio::strand<boost::asio::any_io_executor>>() != nullptr ||
      executor.target<boost::asio::strand<boost::asio::io_context::executor_type>>() != nullptr)
    co_return co_await std::move(serving);
  co_return co_await boost::asio::co_spawn(boost::asio::make_strand(executor), std::move(serving),
                                           boost::asio::use_awaitable);
}

}  // namespace tolvane::proxy
