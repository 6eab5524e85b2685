// The planning and the exchanges against the real controller on the real supervisor, whose worker is a
// proxy-worker process of the built agent, serving the controller pipe in this process: a planned snapshot
// is published and served, published again without a change, checked, switched to a new incarnation of
// its slot and the old one drained.
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <tolvane/agent/proxy/ingress_plan.hpp>
#include <tolvane/agent/proxy/proxy_publication.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/harness/http.hpp>
#include <tolvane/proxy-control/controller/controller.hpp>
#include <tolvane/proxy/snapshot_json.hpp>
#include <tolvane/zor-proto/domain.hpp>

#include "controller_script.hpp"
#include "tolvane/v1/domain.pb.h"

namespace tolvane::agent {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace pc = proxy_control;
namespace v1 = tolvane::v1;

// An upstream that names itself in every answer.
std::unique_ptr<harness::ScriptedUpstream> upstream(const std::string& name) {
  return std::make_unique<harness::ScriptedUpstream>(
      [name](const harness::HttpMessage&, harness::UpstreamConnection& c) {
        return c.send(harness::ScriptedUpstream::answer(name));
      });
}

// The container of an incarnation, its app port and readiness port both published by `upstream`.
host::ContainerInspect container(std::string id, std::uint16_t published) {
  host::ContainerInspect inspect;
  inspect.id = std::move(id);
  inspect.running = true;
  inspect.ports[8080] = {{"127.0.0.1", published}};
  inspect.ports[8081] = {{"127.0.0.1", published}};
  return inspect;
}

class ProxyPublicationLive : public ProxyClientTest {
 protected:
  void SetUp() override {
    ProxyClientTest::SetUp();
    auto supervisor = pc::new_supervisor(io_, TOLVANE_AGENT_BIN, state_dir_, pc::empty_snapshot());
    ASSERT_TRUE(supervisor.has_value()) << supervisor.error().message;
    auto boot = pc::make_boot_id();
    ASSERT_TRUE(boot.has_value());
    controller_ =
        std::make_shared<pc::ProxyController>(state_dir_, std::move(*supervisor), *boot, pc::State{});
    auto stop = [](asio::steady_timer& timer) -> asio::awaitable<void> {
      (void)co_await timer.async_wait(pc::testing::kAsResult);
    };
    served_ = asio::co_spawn(
        io_,
        pc::serve_control_pipe(pc::proxy_control_pipe_name(),
                               pc::controller_connection_handler(pc::controller_request_handler(controller_)),
                               stop(stop_timer_)),
        asio::use_future);
    thread_ = std::thread([this] { io_.run(); });
    ASSERT_TRUE(
        harness::wait_until([] { return pc::testing::pipe_listening(pc::proxy_control_pipe_name()); }));
  }
  void TearDown() override {
    asio::post(io_, [this] { stop_timer_.cancel(); });
    if (served_.valid()) {
      EXPECT_EQ(served_.wait_for(60s), std::future_status::ready);
    }
    // Workers go with the supervisor, on the context's thread where their links live.
    pc::testing::run_on(io_, [this] { controller_.reset(); });
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
    ProxyClientTest::TearDown();
  }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  asio::steady_timer stop_timer_{io_, asio::steady_timer::time_point::max()};
  std::shared_ptr<pc::ProxyController> controller_;
  std::future<std::expected<void, IoError>> served_;
  std::thread thread_;
};

// The answer of the proxy on `port` for shop.example, as "status body slot".
std::string ask(std::uint16_t port) {
  harness::RawClient client(port);
  if (!client.connected()) return "refused";
  client.send("GET / HTTP/1.1\r\nHost: shop.example\r\nConnection: close\r\n\r\n");
  auto response = client.response();
  if (!response) return "no response";
  return fmt::format("{} {} {}", response->status(), response->body,
                     response->header("x-tolvane-slot").value_or(""));
}

TEST_F(ProxyPublicationLive, PublishServeCheckSwitchAndDrain) {
  auto slot_a = upstream("first");
  auto slot_a_next = upstream("second");
  const std::uint16_t public_port = harness::free_port();
  const std::string listener = fmt::format("127.0.0.1:{}", public_port);

  Intent intent = new_intent("shop-1");
  intent.app_name = "shop";
  intent.app = App{.name = "web", .ports = {8080}, .readiness_port = 8081};
  v1::DomainTlsConfig plain;
  plain.set_mode(3);
  v1::DomainHttpRoute route;
  route.set_path_prefix("/");
  route.set_service_path("shop/web");
  route.set_target_port(8080);
  route.set_listen_port(public_port);
  route.set_tls_mode(1);
  Domain shop;
  const std::string tls = zor_proto::encode_domain_tls_config(plain);
  const std::string http = zor_proto::encode_domain_http_route(route);
  shop.tls = Bytes(tls.begin(), tls.end());
  shop.http["/"] = Bytes(http.begin(), http.end());
  intent.domains["shop.example"] = shop;
  StaticConfig ingress;
  ingress.bind_addresses = {*IpAddress::parse("127.0.0.1")};
  ingress.probe_port = harness::free_port();
  ingress.tunnel_port = harness::free_port();

  auto planned = build_ingress_snapshot(intent, appliance::Slot::A, ingress, container("c-1", slot_a->port()),
                                        PublishedLoopbackEndpoint());
  ASSERT_TRUE(planned.has_value()) << planned.error().display();
  const std::string text = proxy::snapshot_to_json(*planned);
  const ProxyClient c =
      new_proxy_client(state_dir_, ProxyClientOptions{.transport = pc::testing::client_options(30s)});

  ASSERT_TRUE(publish_proxy_snapshot(c, text).has_value());
  auto status = query_proxy_status(c);
  ASSERT_TRUE(status.has_value()) << status.error().message;
  const json::Value digest(proxy::snapshot_digest(parse(text)));
  EXPECT_EQ(*status->find("digest"), digest);
  EXPECT_EQ(*status->find("accepted_generation"), json::Value(1));
  EXPECT_EQ(*status->find("active_generation"), json::Value(1));
  EXPECT_EQ(ask(public_port), "200 first app-a");

  // The same snapshot again: no acquisition, so neither the epoch nor the operations move.
  ASSERT_TRUE(publish_proxy_snapshot(c, text).has_value());
  auto again = query_proxy_status(c);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again->find("controller_epoch"), *status->find("controller_epoch"));
  EXPECT_EQ(*again->find("highest_operation"), *status->find("highest_operation"));

  auto current = [&] {
    auto answer = proxy_publication_current(c, "app-a", listener);
    EXPECT_TRUE(answer.has_value()) << answer.error().message;
    return answer.value_or(false);
  };
  EXPECT_TRUE(harness::wait_until(current, 30s));
  auto other_slot = proxy_publication_current(c, "app-b", listener);
  ASSERT_TRUE(other_slot.has_value());
  EXPECT_FALSE(*other_slot);

  // The slot's container came back as c-2 behind another port.
  auto next = build_ingress_snapshot(intent, appliance::Slot::A, ingress,
                                     container("c-2", slot_a_next->port()), PublishedLoopbackEndpoint());
  ASSERT_TRUE(next.has_value());
  auto switched = switch_proxy_targets(c, proxy::snapshot_to_json(*next));
  ASSERT_TRUE(switched.has_value()) << switched.error().message;
  EXPECT_TRUE(*switched);
  EXPECT_EQ(ask(public_port), "200 second app-a");
  EXPECT_TRUE(harness::wait_until(current, 30s));
  // Switching to where it already is: declined.
  auto repeated = switch_proxy_targets(c, proxy::snapshot_to_json(*next));
  ASSERT_TRUE(repeated.has_value());
  EXPECT_FALSE(*repeated);

  auto drained = drain_proxy_upstream(c, "c-1");
  ASSERT_TRUE(drained.has_value()) << drained.error().message;
  EXPECT_EQ(*drained, (DrainResult{.active = 0, .fenced = true}));
  EXPECT_TRUE(current());
  // A switch back to the drained incarnation is declined.
  auto back = switch_proxy_targets(c, text);
  ASSERT_TRUE(back.has_value());
  EXPECT_FALSE(*back);
  EXPECT_EQ(ask(public_port), "200 second app-a");
}

}  // namespace
}  // namespace tolvane::agent
