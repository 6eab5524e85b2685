#include <exception>
#include <map>
#include <memory>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fcntl.h>

#include <tolvane/proxy-control/transport/control_pipe.hpp>

#include "pipe_support.hpp"

namespace tolvane::proxy_control {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::awaitable;
using detail::kAsResult;

namespace {

using Strand = asio::strand<asio::io_context::executor_type>;

// What the loop and its connection tasks share; touched only on the server's strand.
struct ServerState {
  explicit ServerState(const Strand& strand) : idle(strand) {}
  std::size_t permits = 0;
  std::uint64_t next_task = 0;
  std::map<std::uint64_t, std::shared_ptr<asio::cancellation_signal>> tasks;
  asio::steady_timer idle;  // cancelled whenever the last task ends
};

// The handler to its end; one that throws has ended too, so the deadline does not hold its connection.
awaitable<void> run_handler(const ConnectionHandler& handler, LinkStream& stream) {
  try {
    (void)co_await handler(stream);
  } catch (...) {
  }
}

// Any end of the stop signal is a stop, an exception included.
awaitable<void> until_stopped(awaitable<void> stop) {
  try {
    co_await std::move(stop);
  } catch (...) {
  }
}

// One connection: the handler within the deadline, then the connection is closed. Its outcome, whatever
// it is, is nobody's business.
awaitable<void> request_with_deadline(LinkStream stream, ConnectionHandler handler,
                                      std::chrono::milliseconds deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  (void)co_await (run_handler(handler, stream) || timer.async_wait(kAsResult));
  stream.close();
}

awaitable<void> wait_for_tasks(ServerState& state) {
  while (!state.tasks.empty()) {
    state.idle.expires_at(asio::steady_timer::time_point::max());
    (void)co_await state.idle.async_wait(kAsResult);
  }
}

awaitable<std::expected<void, IoError>> accept_loop(std::shared_ptr<ServerState> state,
                                                    platform::PipeServer& server,
                                                    asio::posix::stream_descriptor& listener,
                                                    const ConnectionHandler& handler, ServerOptions options) {
  const auto strand = co_await asio::this_coro::executor;
  asio::io_context& io = detail::io_context_of(strand);
  for (;;) {
    auto [ec] = co_await listener.async_wait(asio::posix::descriptor_base::wait_read, kAsResult);
    // Readiness that was on its way when the stop came does not let another client in.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      co_return std::expected<void, IoError>{};
    if (ec) co_return std::unexpected(os_io_error(ec.value()));
    for (;;) {
      auto accepted = server.try_accept();
      if (!accepted) co_return std::unexpected(detail::pipe_io_error(accepted.error()));
      if (!*accepted) break;
      // Beyond the limit a client is closed at once, unanswered.
      if (state->permits == 0) continue;
      auto stream = LinkStream::open(io, std::move(**accepted).release());
      if (!stream) continue;
      --state->permits;
      const std::uint64_t id = state->next_task++;
      auto cancel = std::make_shared<asio::cancellation_signal>();
      state->tasks.emplace(id, cancel);
      asio::co_spawn(strand, request_with_deadline(std::move(*stream), handler, options.connection_deadline),
                     asio::bind_cancellation_slot(cancel->slot(), [state, id](const std::exception_ptr&) {
                       state->tasks.erase(id);
                       ++state->permits;
                       if (state->tasks.empty()) state->idle.cancel();
                     }));
    }
  }
}

awaitable<std::expected<void, IoError>> serve_on_strand(Strand strand, platform::PipeServer server,
                                                        ConnectionHandler handler, awaitable<void> stop,
                                                        ServerOptions options) {
  asio::io_context& io = strand.get_inner_executor().context();
  // The loop waits on a descriptor of its own; the pipe server keeps the listening socket and the name.
  const int watched = ::fcntl(server.fd(), F_DUPFD_CLOEXEC, 0);
  if (watched < 0) co_return std::unexpected(os_io_error(errno));
  asio::posix::stream_descriptor listener(io, watched);

  auto state = std::make_shared<ServerState>(strand);
  state->permits = options.connections;
  auto outcome =
      co_await (until_stopped(std::move(stop)) || accept_loop(state, server, listener, handler, options));
  std::expected<void, IoError> result;
  if (outcome.index() == 1) {
    result = std::move(std::get<1>(outcome));
    // Accepting failed: the connections in progress are cancelled rather than waited for.
    for (auto& [id, cancel] : state->tasks)
      cancel->emit(asio::cancellation_type::terminal);
  }
  // After a stop the waiting instance stays open, unserved, until the connections have finished.
  co_await wait_for_tasks(*state);
  boost::system::error_code ignored;
  listener.close(ignored);
  co_return result;
}

}  // namespace

awaitable<std::expected<void, IoError>> serve_control_pipe(std::string endpoint, ConnectionHandler handler,
                                                           awaitable<void> stop, ServerOptions options) {
  if (auto valid = validate_pipe_endpoint(endpoint); !valid)
    co_return std::unexpected(std::move(valid.error()));
  auto security = platform::PipeSecurity::from_sddl(kProxyPipeSecurity);
  if (!security) co_return std::unexpected(detail::pipe_io_error(security.error()));
  auto server = platform::PipeServer::create(endpoint, *security);
  if (!server) co_return std::unexpected(detail::pipe_io_error(server.error()));
  asio::io_context& io = detail::io_context_of(co_await asio::this_coro::executor);
  const Strand strand = asio::make_strand(io);
  co_return co_await asio::co_spawn(
      strand, serve_on_strand(strand, std::move(*server), std::move(handler), std::move(stop), options),
      asio::use_awaitable);
}

}  // namespace tolvane::proxy_control
