#include "../src/drain_aware.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include "http_test_support.hpp"

namespace tolvane::http::test {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// A connected pair on loopback: the socket under test, and its peer as a plain descriptor the test writes
// to directly.
struct Pair {
  explicit Pair(asio::io_context& ioc) : socket(ioc.get_executor()) {
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket peer_socket(ioc);
    peer_socket.connect(acceptor.local_endpoint());
    tcp::socket accepted(ioc);
    acceptor.accept(accepted);
    socket.assign(tcp::v4(), accepted.release());
    peer = peer_socket.release();
  }
  ~Pair() {
    if (peer >= 0) ::close(peer);
  }

  // Returns once the bytes are waiting at the socket under test: loopback hands them over at once, but
  // the tests below depend on it.
  void send(std::string_view bytes) {
    ASSERT_EQ(::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    pollfd p{socket.native_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
  }

  DrainAwareSocket socket;
  int peer = -1;
};

// One read of up to `room` bytes that gives up after two seconds, so that a lost wake-up fails the test
// instead of hanging it.
asio::awaitable<std::string> read(DrainAwareSocket& socket, std::size_t room) {
  std::string data(room, '\0');
  asio::steady_timer limit(co_await asio::this_coro::executor, 2s);
  auto outcome =
      co_await (socket.async_read_some(asio::buffer(data), kUseTuple) || limit.async_wait(kUseTuple));
  if (outcome.index() == 1) co_return "<no wake-up>";
  auto [ec, n] = std::get<0>(outcome);
  if (ec == asio::error::eof) co_return "<eof>";
  if (ec) co_return "<" + ec.message() + ">";
  data.resize(n);
  co_return data;
}

// Lets the loop poll the reactor with no read standing on the socket, so that a readiness event for it
// is taken and finds nothing to complete.
asio::awaitable<void> let_the_reactor_run() {
  asio::steady_timer pause(co_await asio::this_coro::executor, 20ms);
  co_await pause.async_wait(asio::use_awaitable);
}

// Runs `body` on `ioc`, whose reactor the socket under test is registered with.
void run_on(asio::io_context& ioc, std::function<asio::awaitable<void>()> body) {
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(ioc, body(), [&](std::exception_ptr e) {
    done = true;
    failure = e;
  });
  ioc.run_for(10s);
  ASSERT_TRUE(done) << "the test coroutine did not finish in time";
  if (failure) std::rethrow_exception(failure);
}

TEST(DrainAwareSocket, IsBuiltForThisAsio) {
  // Without it every read here is an ordinary one: correct, but a failing receive per read dearer.
  EXPECT_EQ(TOLVANE_DRAIN_AWARE_READS, 1) << "the Asio release or backend changed: see drain_aware.hpp";
}

TEST(DrainAwareSocket, DeliversEveryByteWhateverTheOrderOfReadsAndArrivals) {
  asio::io_context ioc;
  Pair pair(ioc);
  run_on(ioc, [&]() -> asio::awaitable<void> {
    pair.send("abc");
    EXPECT_EQ(co_await read(pair.socket, 16), "abc");  // short: the socket is empty now

    // Bytes that arrive between two reads, their readiness event taken while no read stood.
    pair.send("def");
    co_await let_the_reactor_run();
    EXPECT_EQ(co_await read(pair.socket, 16), "def");

    // Bytes that arrive while a read waits.
    std::thread later([&] {
      std::this_thread::sleep_for(30ms);
      ::send(pair.peer, "ghi", 3, MSG_NOSIGNAL);
    });
    EXPECT_EQ(co_await read(pair.socket, 16), "ghi");
    later.join();

    // A read that fills its room leaves the rest for the next one, at once.
    pair.send("0123456789abcdefXYZ");
    EXPECT_EQ(co_await read(pair.socket, 16), "0123456789abcdef");
    EXPECT_EQ(co_await read(pair.socket, 16), "XYZ");

    // Bytes and the end of the stream together, their readiness event taken before any read.
    pair.send("tail");
    ::shutdown(pair.peer, SHUT_WR);
    co_await let_the_reactor_run();
    EXPECT_EQ(co_await read(pair.socket, 2), "ta");
    EXPECT_EQ(co_await read(pair.socket, 16), "il");  // the end of the stream is still to be read
    EXPECT_EQ(co_await read(pair.socket, 16), "<eof>");
  });
}

// A peer that resets the connection right after its last bytes: the receive that takes them leaves
// nothing behind it, yet the reset is still to be read, and its readiness event was taken with the bytes.
// The next read must see the reset at once rather than wait for an event that never comes.
TEST(DrainAwareSocket, BytesFollowedByAResetEndTheNextReadWithTheReset) {
  for (const bool read_before_arrival : {false, true}) {
    SCOPED_TRACE(read_before_arrival ? "a read waits as they arrive" : "they arrive before any read");
    asio::io_context ioc;
    Pair pair(ioc);
    run_on(ioc, [&]() -> asio::awaitable<void> {
      auto reset = [&] {
        ::send(pair.peer, "tail", 4, MSG_NOSIGNAL);
        const linger abort{1, 0};
        ::setsockopt(pair.peer, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(std::exchange(pair.peer, -1));
      };
      std::string first;
      if (read_before_arrival) {
        std::thread later([&] {
          std::this_thread::sleep_for(30ms);
          reset();
        });
        first = co_await read(pair.socket, 16);
        later.join();
      } else {
        reset();
        co_await let_the_reactor_run();
        first = co_await read(pair.socket, 16);
      }
      // The bytes may come alone or be dropped with the reset; whatever came, the stream ends next.
      if (first == "tail") first = co_await read(pair.socket, 16);
      EXPECT_NE(first, "<no wake-up>");
      EXPECT_TRUE(first.starts_with("<")) << first;
    });
  }
}

TEST(DrainAwareSocket, AStandingReadEndsWhenCancelledOrClosed) {
  asio::io_context ioc;
  Pair pair(ioc);
  run_on(ioc, [&]() -> asio::awaitable<void> {
    pair.send("a");
    EXPECT_EQ(co_await read(pair.socket, 8), "a");

    // Per-operation cancellation (a timer racing the read): the read ends, the socket stays usable.
    std::string room(8, '\0');
    asio::steady_timer soon(co_await asio::this_coro::executor, 20ms);
    auto outcome =
        co_await (pair.socket.async_read_some(asio::buffer(room), kUseTuple) || soon.async_wait(kUseTuple));
    EXPECT_EQ(outcome.index(), 1u);
    pair.send("b");
    EXPECT_EQ(co_await read(pair.socket, 8), "b");

    // A read left standing, then ended by `end`: it must end, and as aborted.
    std::optional<boost::system::error_code> result;
    auto stand_then_end = [&](auto&& token, auto end) -> asio::awaitable<void> {
      result.reset();
      pair.socket.async_read_some(asio::buffer(room), std::move(token));
      co_await let_the_reactor_run();
      EXPECT_FALSE(result.has_value());
      end();
      co_await let_the_reactor_run();
      EXPECT_EQ(result.value_or(boost::system::error_code()), asio::error::operation_aborted);
    };
    auto record = [&](boost::system::error_code ec, std::size_t) { result = ec; };
    // A cancellation signal bound to the read itself; cancel() and close(), as for any socket.
    asio::cancellation_signal signal;
    co_await stand_then_end(asio::bind_cancellation_slot(signal.slot(), record),
                            [&] { signal.emit(asio::cancellation_type::terminal); });
    co_await stand_then_end(record, [&] { pair.socket.cancel(); });
    co_await stand_then_end(record, [&] { pair.socket.close(); });
  });
}

}  // namespace
}  // namespace tolvane::http::test
