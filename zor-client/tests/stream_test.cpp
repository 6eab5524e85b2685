// The session's streams on a real channel to the simulator: what each call carries as request metadata
// and deadline, and a stream dropped while open is released by grpc before its channel goes.
#include "stream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <tolvane/v1/events.pb.h>
#include <tolvane/v1/proxy.pb.h>
#include <tolvane/zor-proto/service.hpp>

#include "channel_impl.hpp"
#include "sim_fixture.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace tolvane::zor_client;
using tolvane::zor_client::testing::SimulatorTest;

struct StreamTest : SimulatorTest {};

TEST_F(StreamTest, MetadataAndNoDeadline) {
  ChannelSettings settings;
  settings.endpoint = simulator->endpoint();
  settings.tls.server_name = "cp.tolvane.test";
  settings.tls.ca_pem = simulator->ca_pem();
  settings.tls.identity = simulator->issue_client("127.0.0.1:9400");
  auto client = connect_channel(settings);
  ASSERT_TRUE(client) << client.error().display();

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  auto strand = asio::make_strand(io);
  auto tunnel = detail::proxy_channel(strand, client->impl());
  auto events =
      detail::Stream::open(strand, client->impl(), tolvane::zor_proto::kPushEventsPath, detail::kEventQueue);
  auto sent = asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<bool> {
        auto a = co_await tunnel->send(tolvane::zor_proto::encode(tolvane::v1::ProxyUpstream()));
        auto b = co_await events->send(tolvane::zor_proto::encode(tolvane::v1::EventBatch()));
        co_return a.has_value() && b.has_value();
      },
      asio::use_future);
  std::thread runner([&] { io.run_for(20s); });
  EXPECT_TRUE(sent.get());
  ASSERT_TRUE(tolvane::harness::wait_until([&] { return simulator->received_count() == 2; }));
  for (const auto& r : simulator->received()) {
    SCOPED_TRACE(r.call);
    EXPECT_FALSE(r.deadline_ms.has_value()) << "a stream carries no deadline";
    const bool flagged = std::find(r.metadata.begin(), r.metadata.end(),
                                   std::pair<std::string, std::string>{"x-tolvane-proxy-flow-control",
                                                                       "1"}) != r.metadata.end();
    EXPECT_EQ(flagged, r.call == "ProxyChannel");
  }
  // Both still open: cancelled, and released by grpc before the channel goes.
  auto released = asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        tunnel->cancel();
        events->cancel();
        co_await tunnel->released();
        co_await events->released();
      },
      asio::use_future);
  EXPECT_EQ(released.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(tunnel->ended() && tunnel->ended()->status && tunnel->ended()->status->code == 1);
  // grpc's threads may still be inside the posts that told the ends: the context waits for them to leave.
  client->impl()->calls->wait_idle();
  work.reset();
  io.stop();
  runner.join();
}

}  // namespace
