#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <tolvane/json/json.hpp>
#include <tolvane/platform/log.hpp>
#include <tolvane/proxy-control/controller/connection.hpp>

namespace tolvane::proxy_control {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr auto kAsResult = asio::as_tuple(asio::use_awaitable);

using Outcome = std::expected<Response, IoError>;
// The task's end: its result, or none when it ended abnormally. The connection may already be gone when
// it comes, and the task may run on another thread, hence a channel that is safe across threads.
using TaskEnd = std::optional<Outcome>;
using TaskChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<TaskEnd>)>;

// The task's body; it keeps the handler, and whatever the handler holds, alive until it ends.
awaitable<Outcome> run_request(RequestHandler handler, Request request) {
  co_return co_await handler(std::move(request));
}

IoError task_failed() {
  return IoError{IoError::Kind::Other, std::string(messages::kOperationTaskFailed), 0};
}

}  // namespace

awaitable<std::expected<void, IoError>> serve_controller_connection(LinkStream& stream,
                                                                    RequestHandler handler) {
  auto frame = co_await read_ipc_frame(stream);
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  auto request = read_request_json(*frame);
  if (!request) co_return std::unexpected(json_io_error(request.error()));
  const std::uint64_t request_id = request->request_id;

  const auto executor = co_await asio::this_coro::executor;
  auto done = std::make_shared<TaskChannel>(executor, 1);
  // Detached: no cancellation slot of this connection reaches the task.
  asio::co_spawn(executor, run_request(std::move(handler), std::move(*request)),
                 [done](const std::exception_ptr& failure, Outcome outcome) {
                   auto end = std::make_shared<TaskEnd>();
                   if (!failure) end->emplace(std::move(outcome));
                   done->try_send(boost::system::error_code{}, std::move(end));
                 });
  // This wait is what the connection's deadline cancels.
  auto [ec, end] = co_await done->async_receive(kAsResult);
  if (ec) co_return std::unexpected(IoError{IoError::Kind::TimedOut, ec.message(), 0});
  if (!end || !*end) co_return std::unexpected(task_failed());
  if (!**end) {
    // A request that failed (its state could not be recorded on a full disk, say) is answered with the
    // reason: a closed pipe would tell the client only that the stream ended, and the service's own log
    // may sit on that very disk. The log keeps the line too.
    const IoError& failure = (**end).error();
    platform::log_message("proxy controller request " + std::to_string(request_id) +
                          " failed: " + failure.message);
    json::Object reason;
    reason["message"] = failure.message;
    const Response answer{.request_id = request_id,
                          .ok = false,
                          .code = std::string(codes::kOperationFailed),
                          .result = json::Value(std::move(reason))};
    (void)co_await write_ipc_frame(stream, write_response_json(answer));
    co_return std::unexpected(std::move((**end).error()));
  }
  co_return co_await write_ipc_frame(stream, write_response_json(***end));
}

ConnectionHandler controller_connection_handler(RequestHandler handler) {
  return [handler = std::move(handler)](LinkStream& stream) {
    return serve_controller_connection(stream, handler);
  };
}

}  // namespace tolvane::proxy_control
