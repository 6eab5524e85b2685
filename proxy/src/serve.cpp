#include <chrono>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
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

boost::asio::awaitable<std::expected<void, http::HttpError>> serve_on_strand(
    http::AnyStream stream, SocketAddress peer, std::shared_ptr<WorkerRuntime> runtime,
    std::uint16_t listen_port, bool tls, ListenerKind kind) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::uint64_t idle_timeout_seconds = 0;
  http::ServerSettings settings;
  ConnectionContext context;
  {
    const std::shared_ptr<const RouteTable> table = runtime->routes();
    const Tuning& tuning = table->snapshot().tuning;
    idle_timeout_seconds = tuning.idle_timeout_seconds;
    const auto read_timeout = effective_read_timeout(tuning, kind, listen_port);
    if (read_timeout && *read_timeout > 0)
      settings.header_read_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::seconds(std::min<std::uint64_t>(*read_timeout, 1'000'000'000)));
    context.write_timeout = effective_write_timeout(tuning, kind, listen_port);
  }
  // The HTTP/2 side advertises 200 concurrent streams, 1 MiB stream and connection windows, 16 KiB frames
  // and header lists (the defaults of Http2Settings).
  settings.http2 = http::Http2Settings{};

  auto watch = ConnectionWatch::create();
  context.peer = peer;
  context.runtime = std::move(runtime);
  context.watch = watch;
  context.listen_port = listen_port;
  context.tls = tls;
  context.kind = kind;

  auto shutdown = std::make_shared<http::GracefulShutdown>();
  http::Service service = proxy_service_fn(std::move(context));
  auto serving = http::serve_connection(std::move(stream), settings, std::move(service), shutdown);
  auto watching = watch_and_shut_down(watch, idle_timeout_seconds, shutdown);
  auto outcome = co_await (std::move(serving) || std::move(watching));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  // The watcher ends without a late response only when the connection task itself is cancelled.
  if (!std::get<1>(outcome)) co_return std::unexpected(http::HttpError::closed("HTTP connection cancelled"));
  co_return std::unexpected(http::HttpError::timed_out(std::string(write_deadline_exceeded)));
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
