// An intent's routes, planned by the agent and published to the proxy service: TLS termination with a
// certificate per name, the redirect from port 80, a plain route and a TLS passthrough to an upstream that
// speaks TLS itself, checked with curl against a test CA. Each test runs in a network namespace of its own,
// where ports 80 and 443 are free.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tolvane/agent/lib/intent.hpp>
#include <tolvane/agent/proxy/ingress_plan.hpp>
#include <tolvane/agent/proxy/proxy_client.hpp>
#include <tolvane/agent/proxy/proxy_publication.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/harness/nginx.hpp>
#include <tolvane/harness/test_certificates.hpp>
#include <tolvane/json/json.hpp>
#include <tolvane/proxy/snapshot_json.hpp>
#include <tolvane/zor-proto/domain.hpp>

#include "proxy_service_fixture.hpp"
#include "tolvane/v1/domain.pb.h"

namespace {

namespace fs = std::filesystem;
namespace v1 = tolvane::v1;
using namespace tolvane;
using namespace tolvane::proxy_e2e;
using namespace std::chrono_literals;

agent::Bytes to_bytes(const std::string& text) {
  return agent::Bytes(text.begin(), text.end());
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Domain TLS modes: a manual certificate (2) or none (3); route modes: an HTTP route terminates TLS (0) or
// is plain (1), a TCP route passes the TLS stream through (1).
agent::Domain domain(int mode, const harness::Issued* certificate, std::vector<int> http_modes,
                     bool passthrough = false) {
  v1::DomainTlsConfig tls;
  tls.set_mode(mode);
  if (certificate != nullptr) {
    tls.set_cert_pem(certificate->chain_pem);
    tls.set_key_pem(certificate->key.pkcs8_pem());
  }
  agent::Domain d;
  d.tls = to_bytes(zor_proto::encode_domain_tls_config(tls));
  for (std::size_t i = 0; i < http_modes.size(); ++i) {
    v1::DomainHttpRoute route;
    route.set_path_prefix("/");
    route.set_service_path("shop/web");
    route.set_target_port(8080);
    route.set_tls_mode(http_modes[i]);
    d.http["r" + std::to_string(i)] = to_bytes(zor_proto::encode_domain_http_route(route));
  }
  if (passthrough) {
    v1::DomainTcpRoute route;
    route.set_service_path("shop/web");
    route.set_target_port(8443);
    route.set_tls_mode(1);
    d.tcp["t0"] = to_bytes(zor_proto::encode_domain_tcp_route(route));
  }
  return d;
}

struct ProxyIngress : ProxyServiceTest {
  harness::TestCa ca;
  harness::Issued secure = ca.issue({"secure.example"});
  harness::Issued other = ca.issue({"other.example"});
  harness::Issued passthrough = ca.issue({"tcp.example"});
  fs::path ca_file = root.path() / "ca.pem";
  std::uint16_t slot_a_port = free_port();
  std::uint16_t slot_b_port = free_port();
  std::uint16_t tls_port = free_port();
  std::unique_ptr<harness::NginxUpstream> nginx;

  void SetUp() override {
    ProxyServiceTest::SetUp();
    // Outside its namespace the test only runs its copy inside.
    if (std::getenv(kInPrivateNetwork) == nullptr) return;
    if (!harness::NginxUpstream::available()) GTEST_SKIP() << "nginx is missing (scripts/setup installs it)";
    harness::write_file(ca_file, ca.cert_pem());
    harness::write_file(root.path() / "tcp.pem", passthrough.chain_pem);
    harness::write_file(root.path() / "tcp.key", passthrough.key.pkcs8_pem());
    nginx = std::make_unique<harness::NginxUpstream>(
        root.path(), std::vector<harness::NginxUpstream::Server>{{.port = slot_a_port, .name = "slot a"},
                                                                 {.port = slot_b_port, .name = "slot b"},
                                                                 {.port = tls_port,
                                                                  .name = "behind passthrough",
                                                                  .certificate_file = root.path() / "tcp.pem",
                                                                  .key_file = root.path() / "tcp.key"}});
    ASSERT_TRUE(nginx->ready()) << nginx->log();
  }

  agent::Intent intent() const {
    agent::Intent i = agent::new_intent("shop-1");
    i.app_name = "shop";
    i.app = agent::App{.name = "web", .ports = {8080, 8443}, .readiness_port = 8081};
    i.domains["secure.example"] = domain(2, &secure, {0});
    i.domains["other.example"] = domain(2, &other, {0});
    i.domains["plain.example"] = domain(3, nullptr, {1});
    i.domains["tcp.example"] = domain(3, nullptr, {}, true);
    return i;
  }

  // The container of a slot: its app port on the slot's nginx server, its TLS port on the TLS one.
  host::ContainerInspect container(const std::string& id, std::uint16_t app_port) const {
    host::ContainerInspect inspect;
    inspect.id = id;
    inspect.running = true;
    inspect.ports[8080] = {{"127.0.0.1", app_port}};
    inspect.ports[8081] = {{"127.0.0.1", app_port}};
    inspect.ports[8443] = {{"127.0.0.1", tls_port}};
    return inspect;
  }

  std::string plan(appliance::Slot slot, const std::string& id, std::uint16_t app_port) const {
    agent::StaticConfig ingress;
    ingress.bind_addresses = {*agent::IpAddress::parse("127.0.0.1")};
    auto planned = agent::build_ingress_snapshot(intent(), slot, ingress, container(id, app_port),
                                                 agent::PublishedLoopbackEndpoint());
    if (!planned) ADD_FAILURE() << planned.error().display();
    return planned ? proxy::snapshot_to_json(*planned) : std::string();
  }

  // curl's view of one request to the proxy on 127.0.0.1, headers and body, lower-cased; the exit code
  // and its complaint when it failed.
  std::string curl(const std::string& url, const std::string& host, std::uint16_t port) const {
    harness::RunOptions options;
    options.timeout = 20s;
    auto r = harness::run_program({"curl", "-sS", "-i", "--max-time", "10", "--cacert", ca_file.string(),
                                   "--resolve", host + ":" + std::to_string(port) + ":127.0.0.1", url},
                                  options);
    if (r.exit_code != 0) return "curl " + std::to_string(r.exit_code) + ": " + r.err;
    return lower(r.out);
  }
};

bool contains(const std::string& text, std::string_view what) {
  return text.find(what) != std::string::npos;
}

TEST_F(ProxyIngress, PlannedRoutesAreServedBySniRedirectedPlainAndPassedThrough) {
  if (!in_private_network()) return;
  start_service();
  const agent::ProxyClient client = agent::new_proxy_client(dir);
  const std::string text = plan(appliance::Slot::A, "c-1", slot_a_port);
  ASSERT_FALSE(text.empty());
  auto published = agent::publish_proxy_snapshot(client, text);
  ASSERT_TRUE(published.has_value()) << published.error().message;

  // Each name gets its own certificate (curl checks it against the name and the test CA).
  for (const std::string host : {"secure.example", "other.example"}) {
    const std::string got = curl("https://" + host + "/", host, 443);
    EXPECT_TRUE(contains(got, " 200")) << host << ": " << got;
    EXPECT_TRUE(contains(got, "x-tolvane-slot: app-a")) << host << ": " << got;
    EXPECT_TRUE(contains(got, "slot a")) << host << ": " << got;
    // Plain HTTP of a TLS route is sent to https.
    const std::string redirected = curl("http://" + host + "/", host, 80);
    EXPECT_TRUE(contains(redirected, " 301")) << host << ": " << redirected;
    EXPECT_TRUE(contains(redirected, "location: https://" + host + "/")) << host << ": " << redirected;
  }
  const std::string plain = curl("http://plain.example/", "plain.example", 80);
  EXPECT_TRUE(contains(plain, " 200")) << plain;
  EXPECT_TRUE(contains(plain, "x-tolvane-slot: app-a")) << plain;
  // The passthrough relays the TLS stream: nginx's own certificate and answer, no header of the proxy.
  const std::string relayed = curl("https://tcp.example/", "tcp.example", 443);
  EXPECT_TRUE(contains(relayed, " 200")) << relayed;
  EXPECT_TRUE(contains(relayed, "behind passthrough")) << relayed;
  EXPECT_FALSE(contains(relayed, "x-tolvane-slot")) << relayed;

  // The same snapshot again: only get_status, so the epoch and the operations stand still.
  auto before = agent::query_proxy_status(dir);
  ASSERT_TRUE(before.has_value()) << before.error().message;
  ASSERT_TRUE(agent::publish_proxy_snapshot(client, text).has_value());
  auto after = agent::query_proxy_status(dir);
  ASSERT_TRUE(after.has_value()) << after.error().message;
  for (std::string_view key : {"controller_epoch", "highest_operation", "accepted_generation", "digest"})
    EXPECT_EQ(*after->find(key), *before->find(key)) << key;
  EXPECT_TRUE(harness::wait_until(
      [&] { return agent::proxy_publication_current(client, "app-a", "127.0.0.1:443").value_or(false); },
      30s));
  EXPECT_FALSE(agent::proxy_publication_current(client, "app-b", "127.0.0.1:443").value_or(true));
}

}  // namespace
