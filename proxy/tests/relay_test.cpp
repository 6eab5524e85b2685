/*
 * Runs the byte relay over real loopback sockets and watches it from the outer ends. The test
 * thread holds one socket of each pair and uses blocking reads and writes, while the relay
 * coroutine works on the server-side peers on the loop's own thread. Results come back through a
 * future, which the tests wait on with a time limit so that a stuck relay fails instead of hanging
 * there. The upgrade tests add a worker runtime and two pending hand-overs, and check that the
 * upstream use is counted until the relay ends.
 */
#include "relay.hpp"

#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <tolvane/harness/harness.hpp>
#include <tolvane/http/message.hpp>

#include "fixtures.hpp"
#include "loopback.hpp"
#include "runtime.hpp"

namespace tolvane::proxy {
namespace {

namespace asio = boost::asio;
using testing::IoThread;
using testing::read_all;
using testing::read_exactly;
using testing::socket_pair;
using tcp = asio::ip::tcp;
using RelayResult = std::expected<void, http::HttpError>;

// Two client-side sockets held by the test, and a relay running between their server-side peers.
class RelayTest : public ::testing::Test {
 protected:
  // The test ends belong to test_io_, which is not run here: blocking calls need no running
  // context. Only the server-side peers need the loop.
  void SetUp() override {
    auto [a, a_server] = socket_pair(test_io_, loop_.io());
    auto [b, b_server] = socket_pair(test_io_, loop_.io());
    a_ = std::move(a);
    b_ = std::move(b);
    a_side_ = http::make_tcp_stream(std::move(a_server));
    b_side_ = http::make_tcp_stream(std::move(b_server));
  }

  // use_future carries the coroutine's result, or an exception it throws, to the test thread.
  std::future<RelayResult> start_relay() {
    return asio::co_spawn(loop_.io(), relay_bytes(a_side_, b_side_), asio::use_future);
  }

  // A failing getsockopt counts as keepalive being off.
  static bool keepalive_on(http::AnyStream& stream) {
    int value = 0;
    socklen_t length = sizeof value;
    return ::getsockopt(stream.lowest_layer().native_handle(), SOL_SOCKET, SO_KEEPALIVE, &value, &length) ==
               0 &&
           value != 0;
  }

  // Members are destroyed in reverse order, so both contexts must stay declared above the sockets
  // and streams that use them.
  asio::io_context test_io_;
  IoThread loop_;
  tcp::socket a_{test_io_};
  tcp::socket b_{test_io_};
  http::AnyStream a_side_;
  http::AnyStream b_side_;
};

TEST_F(RelayTest, HalfClosesTowardsTheSideThatStoppedAndKeepsCopyingTheOtherWay) {
  auto relay = start_relay();
  asio::write(a_, asio::buffer(std::string("request")));
  EXPECT_EQ(read_exactly(b_, 7), "request");
  // a finishes sending; b must see the end of the stream and still be heard by a.
  a_.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(read_all(b_), "");
  asio::write(b_, asio::buffer(std::string("late answer")));
  EXPECT_EQ(read_exactly(a_, 11), "late answer");
  // b has not finished sending, so the relay must still be running here. The timeout is the
  // expected outcome.
  EXPECT_EQ(relay.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  b_.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(read_all(a_), "");
  ASSERT_EQ(relay.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(relay.get().has_value());
}

TEST_F(RelayTest, CopiesLargeStreamsBothWaysAtOnceByteForByte) {
  auto relay = start_relay();
  // The odd tails, 17 and 5 bytes, make the last chunk a partial one for any buffer of even size.
  std::string up(3 * 1024 * 1024 + 17, '\0');
  std::string down(2 * 1024 * 1024 + 5, '\0');
  // i * 7 alone repeats every 256 bytes. The i / 8192 term shifts the pattern by one per 8 KiB, so
  // byte 0 is 0 and byte 8192 is 1, and a lost or swapped block shows up.
  for (std::size_t i = 0; i < up.size(); ++i)
    up[i] = static_cast<char>(i * 7 + i / 8192);
  for (std::size_t i = 0; i < down.size(); ++i)
    down[i] = static_cast<char>(i * 13 + 1);
  // Both sides write while the other reads, so a relay that copied one direction at a time would stall.
  std::thread writer_a([&] {
    asio::write(a_, asio::buffer(up));
    a_.shutdown(tcp::socket::shutdown_send);
  });
  std::thread writer_b([&] {
    asio::write(b_, asio::buffer(down));
    b_.shutdown(tcp::socket::shutdown_send);
  });
  std::string at_b;
  std::thread reader_b([&] { at_b = read_all(b_); });
  const std::string at_a = read_all(a_);
  // at_b is written by the reader thread and may be read only after this join.
  reader_b.join();
  writer_a.join();
  writer_b.join();
  // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of data.
  EXPECT_TRUE(at_a == down);
  EXPECT_TRUE(at_b == up);
  ASSERT_EQ(relay.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(relay.get().has_value());
}

TEST_F(RelayTest, AResetEndsTheRelayWithAnErrorAndClosesTheOtherSide) {
  auto relay = start_relay();
  // The reset is held back until both server-side sockets report keepalive, which the test takes
  // as the sign that the relay is at work on them.
  ASSERT_TRUE(harness::wait_until([&] { return keepalive_on(a_side_) && keepalive_on(b_side_); }));
  // An abortive close sends a reset instead of an orderly end of stream.
  a_.set_option(asio::socket_base::linger(true, 0));
  a_.close();
  ASSERT_EQ(relay.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const RelayResult result = relay.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, http::HttpError::Kind::Io);
  EXPECT_EQ(read_all(b_), "");
}

// The upgrade relay, with the runtime's upstream accounting.
class UpgradeRelayTest : public RelayTest {
 protected:
  // The base set-up supplies the sockets and streams. A fatal failure in SetUp makes gtest skip
  // the test body, so runtime_ is set whenever a body runs.
  void SetUp() override {
    RelayTest::SetUp();
    auto built = build_worker_runtime(testing::base_snapshot());
    ASSERT_TRUE(built.has_value()) << built.error().display();
    runtime_ = std::move(*built);
  }

  // The guard is taken before the coroutine is spawned and then moved into it, so the use is
  // already counted when this returns, even if the relay has not run yet.
  std::future<void> start_upgrade_relay() {
    auto guard = runtime_->acquire_upstream("app-a-1");
    EXPECT_TRUE(guard.has_value());
    return asio::co_spawn(loop_.io(), relay_tcp(std::move(*guard), client_upgrade_, upstream_upgrade_),
                          asio::use_future);
  }

  std::shared_ptr<WorkerRuntime> runtime_;
  http::PendingUpgradePtr client_upgrade_ = std::make_shared<http::PendingUpgrade>();
  http::PendingUpgradePtr upstream_upgrade_ = std::make_shared<http::PendingUpgrade>();
};

TEST_F(UpgradeRelayTest, RelaysAfterBothHandOversStartingWithWhatEachSideHadBuffered) {
  auto relay = start_upgrade_relay();
  EXPECT_EQ(runtime_->drain_statuses().at("app-a-1"), 1U);
  // The streams move into the hand-overs, so a_side_ and b_side_ must not be used afterwards. The
  // buffered text must reach the opposite end ahead of anything read from the socket.
  upstream_upgrade_->fulfil(http::Upgraded{std::move(b_side_), "from upstream buffer|"});
  client_upgrade_->fulfil(http::Upgraded{std::move(a_side_), "from client buffer|"});
  asio::write(a_, asio::buffer(std::string("frame")));
  a_.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(read_all(b_), "from client buffer|frame");
  asio::write(b_, asio::buffer(std::string("reply")));
  b_.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(read_all(a_), "from upstream buffer|reply");
  ASSERT_EQ(relay.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(runtime_->drain_statuses().empty());
}

TEST_F(UpgradeRelayTest, AFailedUpstreamHandOverClosesTheClientWithoutRelaying) {
  auto relay = start_upgrade_relay();
  client_upgrade_->fulfil(http::Upgraded{std::move(a_side_), ""});
  upstream_upgrade_->fail(http::HttpError::closed("connection was not upgraded"));
  // This future carries no result, so the failed hand-over can be seen only in the client's stream
  // ending and the use being given back.
  ASSERT_EQ(relay.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(read_all(a_), "");
  // The relay's use of the upstream has ended with it.
  EXPECT_TRUE(runtime_->drain_statuses().empty());
}

}  // namespace
}  // namespace tolvane::proxy
