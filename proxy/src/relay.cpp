#include "relay.hpp"

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "relay_internal.hpp"
#include "runtime.hpp"

namespace tolvane::proxy {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
constexpr auto kAsResult = asio::as_tuple(asio::use_awaitable);

// Whether a read result means the peer ended its sending direction. A TLS peer that closes its socket
// without a close_notify ends the stream just as well: the relay has no message boundary to protect.
bool is_end_of_stream(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

// The outcome both directions share: the first error wins, and whoever records it closes both streams,
// which wakes the other direction.
struct RelayState {
  http::AnyStream& a;
  http::AnyStream& b;
  std::optional<http::HttpError> failure;

  void fail(const boost::system::error_code& ec) {
    if (failure) return;
    failure = http::HttpError::io(ec.message());
    a.close();
    b.close();
  }
};

asio::awaitable<void> copy_direction(RelayState& state, http::AnyStream& from, http::AnyStream& to) {
  std::array<char, kRelayBufferBytes> buffer;
  for (;;) {
    auto [read_ec, n] = co_await from.async_read_some(asio::buffer(buffer), kAsResult);
    if (state.failure) co_return;
    if (read_ec) {
      if (!is_end_of_stream(read_ec)) {
        state.fail(read_ec);
        co_return;
      }
      auto [shutdown_ec] = co_await to.async_shutdown_send(kAsResult);
      // A peer that has already gone away entirely has nothing left to be told.
      if (shutdown_ec && shutdown_ec != asio::error::not_connected && !state.failure) state.fail(shutdown_ec);
      co_return;
    }
    auto [write_ec, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), kAsResult);
    (void)written;
    if (state.failure) co_return;
    if (write_ec) {
      state.fail(write_ec);
      co_return;
    }
  }
}

// The cut of a relay a grace after its worker's retirement began. Everything but the enrolment's call
// runs on the relay's executor; `cut` is cleared when the relay ends.
struct RetireCut {
  explicit RetireCut(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;
  std::function<void()> cut;
};

}  // namespace

void enable_keepalive(asio::ip::tcp::socket::lowest_layer_type& socket) {
  // Probing starts after a minute of silence and gives up after about another minute of unanswered probes:
  // a relay has no idle timeout of its own, so this is what frees a connection whose peer disappeared.
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  const int fd = socket.native_handle();
  const int idle = kKeepaliveIdleSeconds;
  const int interval = kKeepaliveIntervalSeconds;
  const int count = kKeepaliveProbes;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

asio::awaitable<std::expected<void, http::HttpError>> relay_bytes(http::AnyStream& a, http::AnyStream& b,
                                                                  std::optional<RelayRetirement> retire) {
  enable_keepalive(a.lowest_layer());
  enable_keepalive(b.lowest_layer());
  RelayState state{a, b, std::nullopt};
  std::shared_ptr<RetireCut> cut;
  Retirement::Enrolment retiring;
  if (retire) {
    auto executor = co_await asio::this_coro::executor;
    cut = std::make_shared<RetireCut>(executor);
    cut->cut = [&state] { state.fail(asio::error::shut_down); };
    retiring = retire->retirement.enrol([cut, executor, grace = retire->grace] {
      asio::post(executor, [cut, grace] {
        if (!cut->cut) return;
        cut->timer.expires_after(grace);
        cut->timer.async_wait([cut](boost::system::error_code ec) {
          if (!ec && cut->cut) cut->cut();
        });
      });
    });
  }
  co_await (copy_direction(state, a, b) && copy_direction(state, b, a));
  retiring = Retirement::Enrolment();
  if (cut) {
    cut->cut = nullptr;
    cut->timer.cancel();
  }
  if (state.failure) co_return std::unexpected(std::move(*state.failure));
  co_return std::expected<void, http::HttpError>{};
}

asio::awaitable<void> relay_tcp(UpstreamGuard guard, http::PendingUpgradePtr client,
                                http::PendingUpgradePtr upstream, std::optional<RelayRetirement> retire) {
  // The use of the upstream lasts as long as this task.
  const UpstreamGuard held = std::move(guard);
  auto [from_client, from_upstream] = co_await (client->wait() && upstream->wait());
  // Either hand-over failing drops the other connection with it.
  if (!from_client || !from_upstream) co_return;
  http::AnyStream& client_stream = from_client->stream;
  http::AnyStream& upstream_stream = from_upstream->stream;
  // Bytes that arrived behind the 101 exchange belong to the upgraded protocol: they cross first.
  if (!from_client->buffered.empty()) {
    auto [ec, n] =
        co_await asio::async_write(upstream_stream, asio::buffer(from_client->buffered), kAsResult);
    (void)n;
    if (ec) co_return;
  }
  if (!from_upstream->buffered.empty()) {
    auto [ec, n] =
        co_await asio::async_write(client_stream, asio::buffer(from_upstream->buffered), kAsResult);
    (void)n;
    if (ec) co_return;
  }
  (void)co_await relay_bytes(client_stream, upstream_stream, retire);
}

}  // namespace tolvane::proxy
