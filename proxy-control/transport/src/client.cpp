/*
 * Carries one request to the controller pipe and brings back its checked response. The blocking
 * call starts a private I/O context, on a second thread if the caller's already runs Asio
 * handlers, and there runs the deadline call. That call checks the endpoint name, then races the
 * exchange against a timer. The exchange connects, compares the server's process id with the
 * expected owner, and only then writes, reads and matches the response. Failures of the pipe, the
 * link and the JSON layer all come back as `IoError`.
 */
#include <algorithm>
#include <exception>
#include <memory>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detail/thread_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <tolvane/platform/backoff.hpp>
#include <tolvane/platform/service.hpp>
#include <tolvane/proxy-control/transport/control_pipe.hpp>

#include "pipe_support.hpp"

namespace tolvane::proxy_control {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::awaitable;
using Clock = std::chrono::steady_clock;
using detail::kAsResult;

namespace detail {

// The kind is settled in two steps: a non-zero system code gives a first value, then each named
// pipe kind overwrites it. `Other` keeps the first value, so the system code decides there. The
// message is the pipe layer's own in every case.
IoError pipe_io_error(const platform::PipeError& error) {
  using K = platform::PipeError::Kind;
  IoError io = error.os_error != 0 ? os_io_error(error.os_error) : IoError{};
  switch (error.kind) {
    case K::InvalidName:
    case K::InvalidInput:
      io.kind = IoError::Kind::InvalidInput;
      break;
    case K::NotFound:
      io.kind = IoError::Kind::NotFound;
      break;
    case K::AccessDenied:
      io.kind = IoError::Kind::PermissionDenied;
      break;
    case K::TimedOut:
      io.kind = IoError::Kind::TimedOut;
      break;
    case K::Other:
      break;
  }
  io.message = error.message;
  return io;
}

// The cast is unchecked, so an executor of another context, such as a thread pool, would compile
// and be undefined behaviour.
asio::io_context& io_context_of(const asio::any_io_executor& executor) {
  // Every executor this module is given is an I/O context's or a strand of one.
  return static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
}

}  // namespace detail

namespace {

IoError deadline_error() {
  return IoError{IoError::Kind::TimedOut, std::string(messages::kRequestDeadline), 0};
}

using ConnectResult = std::expected<platform::PipeConnection, platform::PipeError>;

// A busy pipe is tried again after a pause that doubles up to 50 ms, on a timer: the wait blocks no
// thread, ends at `until`, and a caller's deadline cancels it where it stands.
awaitable<ConnectResult> connect_when_free(const std::string& endpoint, Clock::time_point until) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  auto backoff = platform::new_backoff(std::chrono::milliseconds(1), std::chrono::milliseconds(50));
  for (;;) {
    // A deadline already in the past leaves the waiting to this loop. `TimedOut` is the one result
    // tried again; success and every other error return at once.
    ConnectResult connection = platform::connect_pipe(endpoint, Clock::time_point::min());
    if (connection || connection.error().kind != platform::PipeError::Kind::TimedOut) co_return connection;
    const auto now = Clock::now();
    // The check follows the attempt, so even a call whose `until` has passed tries the pipe once.
    if (now >= until) co_return connection;
    // The pause is cut at `until`: with 20 ms left and a delay of 50 ms it ends after 20 ms, and
    // one last attempt follows.
    pause.expires_at(std::min(now + platform::next_delay(backoff).to_chrono(), until));
    auto [ec] = co_await pause.async_wait(kAsResult);
    if (ec) co_return connection;  // cancelled: the caller's deadline has passed
  }
}

bool inside_runtime() {
  // Asio marks every thread that runs an I/O context's or a pool's handlers; a runtime of our own must
  // not be started on such a thread.
  return asio::detail::thread_context::top_of_thread_call_stack() != nullptr;
}

std::expected<Response, IoError> run_on_own_runtime(std::string_view endpoint, const Request& request,
                                                    const ClientOptions& options) {
  asio::io_context io(1);
  std::optional<std::expected<Response, IoError>> out;
  // The handler writes to `out` by reference, which holds because `run` returns only after the
  // coroutine has ended. An exception leaves `out` empty, and that becomes "proxy IPC thread
  // failed" below.
  asio::co_spawn(io, control_request_with_deadline(std::string(endpoint), request, options),
                 [&out](const std::exception_ptr& failure, std::expected<Response, IoError> result) {
                   if (!failure) out = std::move(result);
                 });
  io.run();
  if (!out) return std::unexpected(IoError{IoError::Kind::Other, std::string(messages::kIpcThreadFailed), 0});
  return std::move(*out);
}

}  // namespace

std::expected<void, IoError> validate_pipe_endpoint(std::string_view endpoint) {
  constexpr std::string_view kPrefix = R"(\\.\pipe\)";
  const auto invalid = [] {
    return std::unexpected(IoError{IoError::Kind::InvalidInput, std::string(messages::kInvalidEndpoint), 0});
  };
  // The prefix alone passes `starts_with`, so the size test is what demands a name: `\\.\pipe\` is
  // refused, `\\.\pipe\a` is accepted.
  if (!endpoint.starts_with(kPrefix) || endpoint.size() == kPrefix.size()) return invalid();
  if (endpoint.find('\0') != std::string_view::npos) return invalid();
  // The search starts after the prefix, whose own backslashes would otherwise match;
  // `\\.\pipe\a\b` is refused for its last one.
  if (endpoint.substr(kPrefix.size()).find_first_of("/:\\") != std::string_view::npos) return invalid();
  return {};
}

std::optional<std::uint32_t> proxy_service_pid() {
  return platform::running_service_pid(kProxyServiceName);
}

awaitable<std::expected<Response, IoError>> send_control_request(std::string endpoint, Request request,
                                                                 OwnerPidSource owner_pid,
                                                                 Clock::time_point busy_until) {
  ConnectResult connection = co_await connect_when_free(endpoint, busy_until);
  if (!connection) {
    if (connection.error().kind == platform::PipeError::Kind::TimedOut)
      co_return std::unexpected(deadline_error());
    co_return std::unexpected(detail::pipe_io_error(connection.error()));
  }
  const auto server_pid = static_cast<std::uint32_t>(connection->peer_pid());
  // The owner is asked for after connecting and compared with the server of this very connection.
  // An empty source counts as no owner, so the call is refused, not let through unchecked.
  const std::optional<std::uint32_t> owner = owner_pid ? owner_pid() : std::nullopt;
  if (!owner || *owner != server_pid)
    co_return std::unexpected(IoError{IoError::Kind::PermissionDenied, std::string(messages::kNotOwner), 0});

  auto stream = LinkStream::open(detail::io_context_of(co_await asio::this_coro::executor),
                                 std::move(*connection).release());
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  if (auto sent = co_await write_ipc_frame(*stream, write_request_json(request)); !sent)
    co_return std::unexpected(std::move(sent.error()));
  auto frame = co_await read_ipc_frame(*stream);
  // Closed before the result of the read is looked at, so a failed read ends the connection here
  // too.
  stream->close();
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  auto response = read_response_json(*frame);
  if (!response) co_return std::unexpected(json_io_error(response.error()));
  if (response->major != kControllerMajor || response->request_id != request.request_id)
    co_return std::unexpected(
        IoError{IoError::Kind::InvalidData, std::string(messages::kIdentityMismatch), 0});
  co_return std::move(*response);
}

awaitable<std::expected<Response, IoError>> control_request_with_deadline(std::string endpoint,
                                                                          Request request,
                                                                          ClientOptions options) {
  if (auto valid = validate_pipe_endpoint(endpoint); !valid)
    co_return std::unexpected(std::move(valid.error()));
  // One absolute time serves both the busy wait and the timer, so time spent connecting is taken
  // from the rest of the exchange.
  const Clock::time_point deadline = Clock::now() + options.deadline;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  // `||` takes the first side to finish without an exception, cancels the other and waits for it
  // to end. An `IoError` result counts as finishing, so a refused connection returns at once.
  // Index 1 means the timer won.
  auto outcome = co_await (
      send_control_request(std::move(endpoint), std::move(request), std::move(options.owner_pid), deadline) ||
      timer.async_wait(kAsResult));
  if (outcome.index() == 1) co_return std::unexpected(deadline_error());
  co_return std::move(std::get<0>(outcome));
}

std::expected<Response, IoError> call_proxy_blocking(std::string_view endpoint, const Request& request,
                                                     ClientOptions options) {
  // While this thread waits in `join` it runs no handlers, so a pipe server that depends on it
  // alone cannot answer during the call.
  if (!inside_runtime()) return run_on_own_runtime(endpoint, request, options);
  // This thread belongs to a runtime: the call gets a thread and a runtime of its own, and this thread
  // waits for it.
  std::optional<std::expected<Response, IoError>> out;
  try {
    std::thread worker([&] {
      // An exception that left the thread's function would end the process; caught here, it leaves
      // `out` empty instead.
      try {
        out = run_on_own_runtime(endpoint, request, options);
      } catch (...) {
        out.reset();
      }
    });
    // The join must come before `out` is read: it orders the worker's write before that read and
    // keeps the captured references alive while the worker runs.
    worker.join();
  } catch (const std::system_error& error) {
    // Reached when the thread cannot be started; the system's code and text are passed on.
    return std::unexpected(IoError{IoError::Kind::Other, error.what(), error.code().value()});
  }
  if (!out) return std::unexpected(IoError{IoError::Kind::Other, std::string(messages::kIpcThreadFailed), 0});
  return std::move(*out);
}

}  // namespace tolvane::proxy_control
