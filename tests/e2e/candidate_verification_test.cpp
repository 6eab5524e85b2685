// The candidate's end-to-end verification against the real proxy service: the route intent published
// through the agent's client, the private application's readiness polled through the probe listener, every
// HTTP route asked for its slot (a plain-HTTP redirect followed to its TLS route), a TLS route verified
// against the snapshot's own certificates, and a pass-through backend proved against its pin without one
// application byte.
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tolvane/agent/proxy_upgrade/transition.hpp>
#include <tolvane/harness/test_certificates.hpp>
#include <tolvane/harness/tls_backend.hpp>
#include <tolvane/host/command.hpp>

#include "proxy_service_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tolvane;
using namespace std::chrono_literals;

std::string status_answer(int status, std::string_view reason) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\ncontent-length: 0\r\nconnection: keep-alive\r\n\r\n";
}

struct CandidateVerification : proxy_e2e::ProxyServiceTest {
  harness::TestCa ca;
  harness::Issued shop = ca.issue(std::vector<std::string>{"shop.example"});
  harness::Issued db = ca.issue(std::vector<std::string>{"db.example"});
  harness::Issued pass = ca.issue(std::vector<std::string>{"pass.example"});
  harness::Issued impostor = ca.issue(std::vector<std::string>{"pass.example"});
  harness::TlsBackend backend{pass};

  // The app behind every route: /readyz answers 503 until `unready` runs out, "/" with `status`.
  std::atomic<int> unready{0};
  std::atomic<int> readyz_asked{0};
  std::atomic<int> status{200};
  harness::ScriptedUpstream app{[this](const harness::HttpMessage& request, harness::UpstreamConnection& c) {
    if (request.path() == "/readyz") {
      ++readyz_asked;
      if (unready > 0) {
        --unready;
        return c.send(status_answer(503, "Service Unavailable"));
      }
      return c.send(harness::ScriptedUpstream::answer("ready"));
    }
    return c.send(status == 200 ? harness::ScriptedUpstream::answer("app")
                                : status_answer(status, "Bad Gateway"));
  }};
  // Stands for the old ingress at a readiness address: it names the retired slot.
  harness::ScriptedUpstream old_ingress{[](const harness::HttpMessage&, harness::UpstreamConnection& c) {
    return c.send(harness::ScriptedUpstream::answer("old", "x-tolvane-slot: app-b\r\n"));
  }};

  // A readiness address that is not served yet: 503 without any slot.
  harness::ScriptedUpstream unavailable{[](const harness::HttpMessage&, harness::UpstreamConnection& c) {
    return c.send(status_answer(503, "Service Unavailable"));
  }};

  std::uint16_t plain_port = static_cast<std::uint16_t>(harness::free_port());
  std::uint16_t tls_port = static_cast<std::uint16_t>(harness::free_port());
  std::uint16_t tcp_port = static_cast<std::uint16_t>(harness::free_port());
  std::uint16_t probe_port = static_cast<std::uint16_t>(harness::free_port());
  fs::path helper = root.path() / "platform-helper";
  agent::Preparation preparation;
  fs::path manifest = root.path() / "preparation.json";

  void SetUp() override {
    ProxyServiceTest::SetUp();
    write_config();
    if (HasFatalFailure()) return;
    route_probe_at("http://127.0.0.1:" + std::to_string(probe_port) + "/readyz");
    // The platform's own check: it records that it ran and answers as the recovery script does.
    harness::write_file(helper, "#!/bin/sh\necho \"$@\" >> " + (root.path() / "helper.log").string() +
                                    "\necho '{\"verified\":true}'\n");
    fs::permissions(helper, fs::perms::owner_all);
    preparation.candidate_config = config;
    preparation.proxy_state_dir = dir;
    preparation.platform_helper = helper;
    pin(backend_der(pass));
    start_service();
  }

  fs::path route_path() {
    auto loaded = agent::load_config_from_path(config);
    EXPECT_TRUE(loaded) << loaded.error().display();
    return loaded ? loaded->route_path : root.path() / "unloadable";
  }
  void route_probe_at(const std::string& url) {
    auto v = *json::parse(harness::read_file(config));
    // Without an ingress section the readiness address is the agent's own setting, free to name any
    // listener (the verification reads only the route intent).
    v.as_object()->erase("ingress");
    v["route_probe_url"] = url;
    harness::write_file(config, json::write_json_value(v));
  }
  static std::string backend_der(const harness::Issued& issued) {
    return harness::TlsBackend::der_of(issued.leaf_pem);
  }
  // backend-pins.json beside the candidate configuration, as the transition leaves it.
  void pin(const std::string& der, std::string key = "") {
    if (key.empty()) key = "pass.example:" + std::to_string(tcp_port);
    json::Array bytes;
    for (unsigned char c : der)
      bytes.emplace_back(static_cast<std::uint64_t>(c));
    json::Object pins;
    pins.emplace(key, json::Value(std::move(bytes)));
    harness::write_file(config.parent_path() / agent::kBackendPinsFile,
                        json::write_compact(json::Value(pins)));
  }

  // Every kind of route: shop.example over TLS with its plain-HTTP redirect, db.example as TCP behind the
  // proxy's TLS, pass.example passed through to the backend, and the probe route; all as slot app-a.
  proxy::Snapshot snapshot() const {
    auto at = [](std::uint16_t port) {
      return *proxy::SocketAddress::parse("127.0.0.1:" + std::to_string(port));
    };
    proxy::Snapshot s;
    s.generation = 1;
    s.listeners = {{at(plain_port), proxy::ListenerKind::Public},
                   {at(tls_port), proxy::ListenerKind::Public},
                   {at(tcp_port), proxy::ListenerKind::Public},
                   {at(probe_port), proxy::ListenerKind::Probe}};
    const proxy::Endpoint app_target{*proxy::SocketAddress::parse(app.address()), "c-1"};
    proxy::HttpRoute route;
    route.hostname = "shop.example";
    route.path_prefix = "/";
    route.listen_port = tls_port;
    route.tls = true;
    route.redirect_port = plain_port;
    route.target = app_target;
    route.slot = "app-a";
    s.http = {route};
    proxy::TcpRoute terminated;
    terminated.hostname = "db.example";
    terminated.listen_port = tcp_port;
    terminated.target = app_target;
    terminated.slot = "app-a";
    proxy::TcpRoute passed;
    passed.hostname = "pass.example";
    passed.listen_port = tcp_port;
    passed.target = {*proxy::SocketAddress::parse("127.0.0.1:" + std::to_string(backend.port())), "c-1"};
    passed.tls_passthrough = true;
    passed.slot = "app-a";
    s.tcp = {terminated, passed};
    s.certificates = {{"shop.example", shop.chain_pem, shop.key.pkcs8_pem()},
                      {"db.example", db.chain_pem, db.key.pkcs8_pem()}};
    s.probe = proxy::ProbeRoute{app_target, "app-a"};
    return s;
  }

  std::expected<void, agent::UpgradeError> verify(std::chrono::milliseconds deadline = 10s) {
    host::SystemCommandRunner runner;
    return agent::verify_candidate(runner, preparation, manifest, agent::VerifyOptions{deadline, 50ms});
  }
  std::string helper_calls() const {
    const fs::path log = root.path() / "helper.log";
    return fs::exists(log) ? harness::read_file(log) : std::string();
  }
};

TEST_F(CandidateVerification, AgainstTheProxyService) {
  harness::write_file(route_path(), proxy::snapshot_to_json(snapshot()));

  // The app becomes ready after three answers of 503: the poll waits for it, then every route passes, the
  // platform's check runs last, and the pass-through backend got a finished handshake and not one byte.
  unready = 3;
  auto passed = verify();
  ASSERT_TRUE(passed) << passed.error().display();
  EXPECT_EQ(readyz_asked, 4);
  EXPECT_EQ(helper_calls(), "verify " + manifest.string() + "\n");
  EXPECT_TRUE(harness::wait_until([&] { return backend.sessions_ended() == backend.handshakes(); }));
  EXPECT_EQ(backend.handshakes(), 1);
  EXPECT_EQ(backend.application_bytes(), 0);
  // Through the candidate's listeners, as a client reaches it.
  auto curl = harness::run_program({"curl", "-sS", "--max-time", "10", "-o", "/dev/null", "-w",
                                    "%{http_code} %header{x-tolvane-slot} %header{location}", "--resolve",
                                    "shop.example:" + std::to_string(plain_port) + ":127.0.0.1",
                                    "http://shop.example:" + std::to_string(plain_port) + "/cart"},
                                   options);
  EXPECT_EQ(curl.out, "301  https://shop.example:" + std::to_string(tls_port) + "/cart") << curl.err;

  // Each failure ends the verification before the platform's check.
  struct Row {
    std::string name;
    std::function<void()> arrange;
    std::string error;
    std::chrono::milliseconds deadline = 10s;
  };
  const std::vector<Row> rows = {
      {"the pass-through backend presents another certificate than its pin",
       [&] { pin(backend_der(impostor)); }, std::string(agent::kBackendPinMismatch)},
      {"no pin for the pass-through route", [&] { pin(backend_der(pass), "pass.example:1"); },
       std::string(agent::kStagedBackendIdentityMissing)},
      {"the app answers 502 through its route",
       [&] {
         pin(backend_der(pass));
         status = 502;
       },
       "routed HTTP identity verification failed: status=502, slot=app-a"},
      {"the app never becomes ready",
       [&] {
         status = 200;
         unready = 1 << 20;
       },
       std::string(agent::kReadinessDeadline), 600ms},
      {"the readiness address answers 503 without a slot",
       [&] {
         unready = 0;
         route_probe_at("http://" + unavailable.address() + "/readyz");
       },
       std::string(agent::kReadinessDeadline), 600ms},
      {"the readiness address answers for the retired slot",
       [&] {
         unready = 0;
         route_probe_at("http://" + old_ingress.address() + "/readyz");
       },
       std::string(agent::kPrivateIdentityFailed)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.arrange();
    const int asked = readyz_asked;
    const auto started = std::chrono::steady_clock::now();
    auto failed = verify(row.deadline);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), row.error);
    if (row.error == agent::kReadinessDeadline) {
      // Polled every 50 ms until the deadline, not given up at the first 503.
      EXPECT_GE(std::chrono::steady_clock::now() - started, row.deadline);
      EXPECT_GE(readyz_asked - asked + static_cast<int>(unavailable.received().size()), 5);
    }
  }
  EXPECT_EQ(helper_calls(), "verify " + manifest.string() + "\n");
  EXPECT_EQ(backend.application_bytes(), 0);
}

}  // namespace
