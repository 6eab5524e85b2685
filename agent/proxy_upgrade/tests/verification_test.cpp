// The routed identity checks of the candidate's verification against a scripted HTTP listener on
// loopback: the slot header rule, the statuses, and redirects that must lead to an authenticated route.
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <tolvane/agent/proxy_upgrade/transition.hpp>
#include <tolvane/harness/http.hpp>

namespace tolvane::agent {
namespace {

// Answers every request with the current scripted response and records the Host header it was sent.
class ScriptedListener {
 public:
  ScriptedListener() {
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedListener() {
    listener_.shutdown();
    thread_.join();
  }
  std::uint16_t port() const { return listener_.port(); }
  void answer(std::string response) {
    std::lock_guard lock(mutex_);
    response_ = std::move(response);
  }
  std::vector<std::string> hosts() {
    std::lock_guard lock(mutex_);
    return hosts_;
  }

 private:
  void serve() {
    for (;;) {
      platform::UniqueFd client = listener_.accept(std::chrono::seconds(30));
      if (!client.valid()) return;
      std::string head;
      char buffer[1024];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(client.get(), buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      std::string response;
      {
        std::lock_guard lock(mutex_);
        hosts_.push_back(harness::parse_head(head).header("host").value_or(""));
        response = response_;
      }
      (void)::send(client.get(), response.data(), response.size(), MSG_NOSIGNAL);
    }
  }
  harness::LoopbackListener listener_;
  std::mutex mutex_;
  std::string response_;
  std::vector<std::string> hosts_;
  std::thread thread_;
};

std::string response(int status, const std::string& headers) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + headers +
         "content-length: 0\r\nconnection: close\r\n\r\n";
}

TEST(CandidateVerification, RoutedIdentityStatus) {
  struct Case {
    long status;
    std::optional<std::string> slot;
    std::string error;  // empty: passes
  };
  const std::vector<Case> cases = {
      {200, "app-a", ""},
      {404, "app-a", ""},
      {301, "app-a", ""},
      {502, "app-a", "routed HTTP identity verification failed: status=502, slot=app-a"},
      {200, "app-b", "routed HTTP identity verification failed: status=200, slot=app-b"},
      {200, std::nullopt, "routed HTTP identity verification failed: status=200, slot=missing"},
      {200, "app-\x01", "routed HTTP identity verification failed: status=200, slot=missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.slot.value_or("(none)"));
    auto checked = verify_routed_identity_status(host::RoutedHead{c.status, c.slot, std::nullopt}, "app-a");
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().display();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().display(), c.error);
    }
  }
}

// A snapshot with the scripted listener as its plain listener and a TLS route of shop.example on 443 that
// redirects from it.
proxy::Snapshot redirecting_snapshot(std::uint16_t plain_port) {
  proxy::Snapshot snapshot;
  snapshot.listeners.push_back(proxy::Listener{platform::SocketAddress::v4({0, 0, 0, 0}, plain_port)});
  proxy::HttpRoute route;
  route.hostname = "shop.example";
  route.path_prefix = "/";
  route.listen_port = 443;
  route.tls = true;
  route.redirect_port = plain_port;
  route.slot = "app-a";
  snapshot.http.push_back(route);
  return snapshot;
}

TEST(CandidateVerification, RoutedIdentityThroughTheListener) {
  ScriptedListener listener;
  const auto snapshot = redirecting_snapshot(listener.port());
  auto probe = [&](const std::string& answer) {
    listener.answer(answer);
    return verify_routed_identity(snapshot, "shop.example", "/cart", listener.port(), false, "app-a", "");
  };

  // The request carries the route's host name while it reaches the listener (an unspecified address is
  // dialled on loopback).
  EXPECT_TRUE(probe(response(200, "x-tolvane-slot: app-a\r\n")));
  EXPECT_EQ(listener.hosts().back(), "shop.example:" + std::to_string(listener.port()));

  auto old_slot = probe(response(200, "x-tolvane-slot: app-b\r\n"));
  ASSERT_FALSE(old_slot);
  EXPECT_EQ(old_slot.error().display(), "routed HTTP identity verification failed: status=200, slot=app-b");
  auto bad_gateway = probe(response(502, "x-tolvane-slot: app-a\r\n"));
  ASSERT_FALSE(bad_gateway);
  EXPECT_EQ(bad_gateway.error().display(),
            "routed HTTP identity verification failed: status=502, slot=app-a");

  // Redirects: no location; a location with ":443" is not the authenticated route's; one without the port
  // part is followed over TLS to port 443, which has no listener in this snapshot.
  auto no_location = probe(response(301, ""));
  ASSERT_FALSE(no_location);
  EXPECT_EQ(no_location.error().display(), kRedirectLocationMissing);
  auto with_port = probe(response(301, "location: https://shop.example:443/cart\r\n"));
  ASSERT_FALSE(with_port);
  EXPECT_EQ(with_port.error().display(), kRedirectDiffers);
  auto elsewhere = probe(response(301, "location: https://evil.example/cart\r\n"));
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().display(), kRedirectDiffers);
  auto followed = probe(response(301, "location: https://shop.example/cart\r\n"));
  ASSERT_FALSE(followed);
  EXPECT_EQ(followed.error().display(), kRouteListenerMissing);
  // A 301 that names a slot is judged as an answer, not followed.
  EXPECT_TRUE(probe(response(301, "x-tolvane-slot: app-a\r\nlocation: https://elsewhere/\r\n")));
}

TEST(CandidateVerification, ListenerProbeAddress) {
  const std::vector<proxy::Listener> listeners = {
      proxy::Listener{platform::SocketAddress::v4({0, 0, 0, 0}, 80)},
      proxy::Listener{platform::SocketAddress::v6({}, 443)},
      proxy::Listener{platform::SocketAddress::v4({10, 0, 0, 5}, 8443)},
  };
  EXPECT_EQ(listener_probe_address(listeners, 80)->to_string(), "127.0.0.1:80");
  EXPECT_EQ(listener_probe_address(listeners, 443)->to_string(), "[::1]:443");
  EXPECT_EQ(listener_probe_address(listeners, 8443)->to_string(), "10.0.0.5:8443");
  auto missing = listener_probe_address(listeners, 9000);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), kRouteListenerMissing);
}

}  // namespace
}  // namespace tolvane::agent
