// The planning of the proxy snapshot from an intent, through each endpoint resolver. Snapshots are compared
// as one line per listener, route, certificate and probe, so a table row shows the whole expected plan.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <tolvane/agent/proxy/ingress_plan.hpp>
#include <tolvane/harness/test_certificates.hpp>
#include <tolvane/platform/clock.hpp>
#include <tolvane/zor-proto/domain.hpp>

#include "tolvane/v1/domain.pb.h"

namespace tolvane::agent {
namespace {

namespace v1 = tolvane::v1;
using appliance::ApplianceError;
using appliance::Slot;

// ---- intents ----

Bytes to_bytes(const std::string& text) {
  // Copies by iterator range, so zero bytes inside an encoded message are kept and the length
  // stays exact.
  return Bytes(text.begin(), text.end());
}

// The empty defaults leave both PEM fields empty, which suits mode 3 in plain() and the refusal
// case with mode 0. Modes 1 and 2 are used with a chain and a key.
v1::DomainTlsConfig tls_config(int mode, std::string cert = {}, std::string key = {}) {
  v1::DomainTlsConfig tls;
  tls.set_mode(mode);
  tls.set_cert_pem(std::move(cert));
  tls.set_key_pem(std::move(key));
  return tls;
}

// Route TLS modes: an HTTP route terminates TLS (0) or is plain (1); a TCP route terminates (0) or passes
// the TLS stream through (1).
constexpr int kTls = 0;
// The same number 1 means plain on an HTTP route and passthrough on a TCP route, so the two names
// are kept apart and each belongs to one route kind.
constexpr int kPlain = 1;
constexpr int kPassthrough = 1;

// A listen of 0 leaves the port to the planner: the expected lines show 443 for a route that
// terminates TLS and 80 for a plain one. The cases use designated initializers, which C++ accepts
// only in declaration order, so reordering these members breaks them.
struct Http {
  std::string prefix = "/";
  int target = 8080;
  int listen = 0;
  int mode = kPlain;
};

// Passthrough is the default because it works on a domain with no certificate, such as one made
// with plain(). Each case sets listen itself, so no expectation here depends on what 0 would mean
// for a TCP route.
struct Tcp {
  int target = 8443;
  int listen = 0;
  int mode = kPassthrough;
};

// Builds a domain as the intent holds it, with the TLS settings and each route as encoded bytes,
// so a plan made from it also goes through the decoding. The TLS settings are written even when
// there are no routes, which is what the certificate cases need.
Domain domain(const v1::DomainTlsConfig& tls, std::vector<Http> http = {}, std::vector<Tcp> tcp = {}) {
  Domain d;
  d.tls = to_bytes(zor_proto::encode_domain_tls_config(tls));
  for (std::size_t i = 0; i < http.size(); ++i) {
    v1::DomainHttpRoute route;
    route.set_path_prefix(http[i].prefix);
    // The two parts repeat the app name "shop" and the app "web" that app_intent sets.
    route.set_service_path("shop/web");
    route.set_target_port(http[i].target);
    route.set_listen_port(http[i].listen);
    route.set_tls_mode(http[i].mode);
    // The list position becomes the key, padded to two digits so that text order equals list order
    // for up to 100 routes: r02 sorts before r10, while an unpadded r10 would sort before r2. The
    // expected route order depends on this.
    d.http[fmt::format("r{:02}", i)] = to_bytes(zor_proto::encode_domain_http_route(route));
  }
  for (std::size_t i = 0; i < tcp.size(); ++i) {
    v1::DomainTcpRoute route;
    route.set_service_path("shop/web");
    route.set_target_port(tcp[i].target);
    route.set_listen_port(tcp[i].listen);
    route.set_tls_mode(tcp[i].mode);
    // TCP routes get keys of their own, t00, t01 and so on, padded for the same reason.
    d.tcp[fmt::format("t{:02}", i)] = to_bytes(zor_proto::encode_domain_tcp_route(route));
  }
  return d;
}

// The route targets used in the cases, 8080, 8443 and 9090, are all among the app's ports. The
// readiness port 8081 is deliberately separate from them, so an expected line shows whether a
// target came from the route or from the probe.
Intent app_intent() {
  Intent intent = new_intent("shop-1");
  intent.app_name = "shop";
  intent.app = App{.name = "web", .ports = {8080, 8443, 9090}, .readiness_port = 8081};
  return intent;
}

// The running container of the routed slot: ports 8080, 8443, 8081 published on 127.0.0.1 as 18080,
// 18443, 18081 (9090 only on 0.0.0.0), and the address 10.88.0.5 on the appliance network.
host::ContainerInspect running_container() {
  host::ContainerInspect inspect;
  inspect.id = "c-1";
  inspect.running = true;
  inspect.ip_address = "10.88.0.5";
  inspect.ports[8080] = {{"0.0.0.0", 28080}, {"127.0.0.1", 18080}};
  inspect.ports[8443] = {{"127.0.0.1", 18443}};
  inspect.ports[8081] = {{"127.0.0.1", 18081}};
  inspect.ports[9090] = {{"0.0.0.0", 19090}};
  return inspect;
}

// Keeps order and duplicates as given, since the listener-order cases and the duplicate-address
// refusal both depend on them.
std::vector<IpAddress> binds(const std::vector<std::string>& texts) {
  std::vector<IpAddress> out;
  out.reserve(texts.size());
  for (const std::string& text : texts)
    out.push_back(*IpAddress::parse(text));
  return out;
}

// ---- the plan as lines ----

std::string endpoint_text(const proxy::Endpoint& endpoint) {
  return endpoint.address.to_string() + " " + endpoint.incarnation;
}

// Nothing is sorted here: groups come in a fixed sequence and each group keeps the snapshot's own
// order, so comparing the result with an expected list also checks the order the planner chose.
std::vector<std::string> lines(const proxy::Snapshot& snapshot) {
  std::vector<std::string> out;
  // The extra 1 is for the probe line, which is there only when the snapshot has a probe.
  out.reserve(snapshot.listeners.size() + snapshot.http.size() + snapshot.tcp.size() +
              snapshot.certificates.size() + 1);
  for (const proxy::Listener& listener : snapshot.listeners)
    out.push_back(
        fmt::format("{} {}", proxy::listener_kind_name(listener.kind), listener.address.to_string()));
  // Host and prefix are joined without a space, so "shop.example" and "/api" read
  // "shop.example/api". The redirect text brings its own leading space and vanishes when there is
  // no redirect port: "tls redirect 80 app-a" becomes "tls app-a".
  for (const proxy::HttpRoute& route : snapshot.http)
    out.push_back(fmt::format("http {}{} :{} -> {} {}{} {}", route.hostname, route.path_prefix,
                              route.listen_port, endpoint_text(route.target), route.tls ? "tls" : "plain",
                              route.redirect_port ? fmt::format(" redirect {}", *route.redirect_port) : "",
                              route.slot));
  for (const proxy::TcpRoute& route : snapshot.tcp)
    out.push_back(fmt::format("tcp {} :{} -> {} {} {}", route.hostname, route.listen_port,
                              endpoint_text(route.target),
                              route.tls_passthrough ? "passthrough" : "terminate", route.slot));
  // Only the host name is shown; the PEM texts are compared separately in
  // CertificatesOfEveryDomainWithMaterial.
  for (const proxy::Certificate& certificate : snapshot.certificates)
    out.push_back("certificate " + certificate.hostname);
  if (snapshot.probe)
    out.push_back("probe -> " + endpoint_text(snapshot.probe->target) + " " + snapshot.probe->slot);
  return out;
}

// The lines of the plan, or the refusal as "invalid: TEXT" or "host: TEXT".
std::vector<std::string> outcome(const std::expected<proxy::Snapshot, ApplianceError>& planned) {
  // Plans and refusals both come back as a list of lines, so one expected column can hold either
  // and a table can mix them.
  if (planned) return lines(*planned);
  const ApplianceError& error = planned.error();
  // An error of another kind would be printed below as "invalid" and could match an expected row
  // by accident, so this check fails the test in that case. It is not fatal, so the line is still
  // returned and shown.
  EXPECT_TRUE(error.kind() == ApplianceError::Kind::Invalid || error.kind() == ApplianceError::Kind::Host)
      << error.debug();
  return {fmt::format("{}: {}", error.kind() == ApplianceError::Kind::Host ? "host" : "invalid",
                      error.message())};
}

// Must produce the same "kind: text" form as outcome(), because the two are compared as whole
// strings.
std::vector<std::string> refused(std::string_view kind, std::string_view text) {
  return {fmt::format("{}: {}", kind, text)};
}

// Always answers with one address, or with nothing.
class FixedEndpoint final : public EndpointResolver {
 public:
  explicit FixedEndpoint(std::optional<platform::SocketAddress> address) : address_(address) {}
  // Ignores the container and the port, so the given address reaches the planner untouched. An
  // empty optional is still a successful answer that holds no address, which differs from an
  // answer carrying an error text.
  EndpointAnswer resolve(const host::ContainerInspect&, std::uint16_t) const override { return address_; }

 private:
  std::optional<platform::SocketAddress> address_;
};

// GoogleTest builds a new fixture for each test, so the authority and both certificates are issued
// anew each time and no test sees another's changes.
class IngressPlan : public ::testing::Test {
 protected:
  // Has to stay above the two certificates: members are initialized in declaration order and their
  // initializers call issue() on it.
  harness::TestCa ca;
  harness::Issued shop = ca.issue({"shop.example"});
  harness::Issued wildcard = ca.issue({"*.apps.example"});

  // Mode 2 together with the full chain and the PKCS#8 key. The key must come from the same issued
  // certificate as the chain.
  v1::DomainTlsConfig manual(const harness::Issued& issued) const {
    return tls_config(2, issued.chain_pem, issued.key.pkcs8_pem());
  }
  // Mode 3 without any PEM text. Domains built with it add no certificate line, and their HTTP
  // routes are planned plain even if the route itself asks for TLS.
  v1::DomainTlsConfig plain() const { return tls_config(3); }
};

// The build step edits ready-made inputs instead of creating them, so a row states only what
// differs from the usual case. The slot comes last and has a default, so rows for slot A can leave
// it out.
struct Case {
  std::string name;
  std::function<void(Intent&, StaticConfig&, host::ContainerInspect&)> build;
  std::vector<std::string> expected;
  Slot slot = Slot::A;
};

// The intent, settings and container are made afresh inside the loop, so an edit in one row cannot
// leak into the next. Only the resolver is shared, and it is taken as const.
void run_cases(const std::vector<Case>& cases, const EndpointResolver& resolver) {
  for (const Case& c : cases) {
    // Adds the row's name to any failure reported in this iteration; without it a failing row
    // could be told only by its lines.
    SCOPED_TRACE(c.name);
    Intent intent = app_intent();
    StaticConfig ingress;
    host::ContainerInspect container = running_container();
    c.build(intent, ingress, container);
    // A failed comparison does not stop the loop, so one run reports all the failing rows.
    EXPECT_EQ(outcome(build_ingress_snapshot(intent, c.slot, ingress, container, resolver)), c.expected);
  }
}

TEST_F(IngressPlan, ListenersInBindAddressAndPortOrder) {
  const PublishedLoopbackEndpoint resolver;
  run_cases(
      {
          {"one TLS route on the default port: its port and the redirect port on every IPv4 address",
           [&](Intent& i, StaticConfig&, host::ContainerInspect&) {
             // With listen left at 0, the mode decides the port: 443 for TLS. The redirect then
             // needs port 80 too, which is why a single route yields two public listeners.
             i.domains["shop.example"] = domain(manual(shop), {Http{.mode = kTls}});
           },
           {"public 0.0.0.0:80", "public 0.0.0.0:443", "probe 127.0.0.1:9080", "tunnel 127.0.0.1:9081",
            "http shop.example/ :443 -> 127.0.0.1:18080 c-1 tls redirect 80 app-a",
            "certificate shop.example", "probe -> 127.0.0.1:18081 c-1 app-a"}},
          {"two bind addresses: every port of the first, then of the second",
           [&](Intent& i, StaticConfig& s, host::ContainerInspect&) {
             s.bind_addresses = binds({"0.0.0.0", "::"});
             i.domains["shop.example"] = domain(manual(shop), {Http{.mode = kTls}});
           },
           {"public 0.0.0.0:80", "public 0.0.0.0:443", "public [::]:80", "public [::]:443",
            "probe 127.0.0.1:9080", "tunnel 127.0.0.1:9081",
            "http shop.example/ :443 -> 127.0.0.1:18080 c-1 tls redirect 80 app-a",
            "certificate shop.example", "probe -> 127.0.0.1:18081 c-1 app-a"}},
          {"ports ascending across domains and kinds; the probe and tunnel ports configured",
           [&](Intent& i, StaticConfig& s, host::ContainerInspect&) {
             s.bind_addresses = binds({"192.0.2.7"});
             s.probe_port = 7001;
             s.tunnel_port = 7002;
             // The ports are compared as numbers: 993 comes before 8080, although "8080" sorts
             // before "993" as text. The HTTP line still precedes the TCP line because lines()
             // prints by kind, not by domain name.
             i.domains["b.example"] = domain(plain(), {Http{.listen = 8080}});
             i.domains["a.example"] = domain(plain(), {}, {Tcp{.listen = 993}});
           },
           {"public 192.0.2.7:993", "public 192.0.2.7:8080", "probe 127.0.0.1:7001", "tunnel 127.0.0.1:7002",
            "http b.example/ :8080 -> 127.0.0.1:18080 c-1 plain app-a",
            "tcp a.example :993 -> 127.0.0.1:18443 c-1 passthrough app-a",
            "probe -> 127.0.0.1:18081 c-1 app-a"}},
          {"no routes: only the private listeners",
           [](Intent&, StaticConfig& s, host::ContainerInspect&) { s.bind_addresses = binds({"0.0.0.0"}); },
           {"probe 127.0.0.1:9080", "tunnel 127.0.0.1:9081", "probe -> 127.0.0.1:18081 c-1 app-a"}},
          {"listening off: private listeners, no routes or certificates, the probe still planned",
           [&](Intent& i, StaticConfig& s, host::ContainerInspect&) {
             s.listen_enabled = false;
             s.bind_addresses = binds({"0.0.0.0"});
             // The domain has both a route and certificate material, so the absence of both from
             // the expected lines comes from the switch and not from empty input.
             i.domains["shop.example"] = domain(manual(shop), {Http{.mode = kTls}}, {});
           },
           {"probe 127.0.0.1:9080", "tunnel 127.0.0.1:9081", "probe -> 127.0.0.1:18081 c-1 app-a"}},
          {"listening off still resolves every route",
           [&](Intent& i, StaticConfig& s, host::ContainerInspect&) {
             s.listen_enabled = false;
             // Port 9090 has no loopback binding, so resolving it fails. If routes were skipped
             // while listening is off, this row would yield the two private listeners and the
             // probe instead of a refusal.
             i.domains["shop.example"] = domain(plain(), {Http{.target = 9090}});
           },
           refused("host", "running slot has no loopback readiness port")},
      },
      resolver);
}

TEST_F(IngressPlan, RoutesInDomainAndKeyOrderWithTheirModes) {
  const PublishedLoopbackEndpoint resolver;
  run_cases(
      {
          {"TLS, plain and passthrough routes of three domains, the stored names unchanged",
           [&](Intent& i, StaticConfig&, host::ContainerInspect&) {
             // The prefixes are listed with the longer one first, and the plan must keep that key
             // order. Sorting by prefix would put "/" ahead of "/api" and fail the comparison.
             i.domains["shop.example"] = domain(
                 manual(shop), {Http{.prefix = "/api", .mode = kTls}, Http{.prefix = "/", .mode = kTls}},
                 {Tcp{.listen = 8443, .mode = 0}});
             // The capital letters must survive into the plan. They also check the domain order:
             // uppercase sorts before lowercase in byte order, so this route precedes that of
             // shop.example although it is added later.
             i.domains["Plain.Example"] = domain(plain(), {Http{.prefix = "/", .listen = 8080}});
             i.domains["db.example"] = domain(plain(), {}, {Tcp{.listen = 5433}});
           },
           {"public 0.0.0.0:80", "public 0.0.0.0:443", "public 0.0.0.0:5433", "public 0.0.0.0:8080",
            "public 0.0.0.0:8443", "probe 127.0.0.1:9080", "tunnel 127.0.0.1:9081",
            // Keys r00, r01 in order: "/api" before "/".
            "http Plain.Example/ :8080 -> 127.0.0.1:18080 c-1 plain app-a",
            "http shop.example/api :443 -> 127.0.0.1:18080 c-1 tls redirect 80 app-a",
            "http shop.example/ :443 -> 127.0.0.1:18080 c-1 tls redirect 80 app-a",
            "tcp db.example :5433 -> 127.0.0.1:18443 c-1 passthrough app-a",
            "tcp shop.example :8443 -> 127.0.0.1:18443 c-1 terminate app-a", "certificate shop.example",
            "probe -> 127.0.0.1:18081 c-1 app-a"}},
          {"slot B names every route and the probe app-b",
           [&](Intent& i, StaticConfig&, host::ContainerInspect&) {
             // The container is still c-1 on the same ports; the slot changes only the label, from
             // app-a to app-b.
             i.domains["shop.example"] = domain(manual(shop), {Http{.mode = kTls}}, {Tcp{.listen = 8443}});
           },
           {"public 0.0.0.0:80", "public 0.0.0.0:443", "public 0.0.0.0:8443", "probe 127.0.0.1:9080",
            "tunnel 127.0.0.1:9081", "http shop.example/ :443 -> 127.0.0.1:18080 c-1 tls redirect 80 app-b",
            "tcp shop.example :8443 -> 127.0.0.1:18443 c-1 passthrough app-b", "certificate shop.example",
            "probe -> 127.0.0.1:18081 c-1 app-b"},
           Slot::B},
          {"TLS settings disabled make a TLS route plain on port 80",
           [&](Intent& i, StaticConfig&, host::ContainerInspect&) {
             // The domain's mode 3 overrules the route's request for TLS. The default port follows
             // the result, 80 and not 443, and there is no redirect, since the route itself now
             // sits on port 80.
             i.domains["shop.example"] = domain(plain(), {Http{.mode = kTls}});
           },
           {"public 0.0.0.0:80", "probe 127.0.0.1:9080", "tunnel 127.0.0.1:9081",
            "http shop.example/ :80 -> 127.0.0.1:18080 c-1 plain app-a",
            "probe -> 127.0.0.1:18081 c-1 app-a"}},
          {"the incarnation is the container's id",
           [&](Intent& i, StaticConfig&, host::ContainerInspect& c) {
             // The new id has to appear on the route as well as on the probe, because both name
             // the same container.
             c.id = "4f1e0c";
             i.domains["shop.example"] = domain(plain(), {Http{}});
           },
           {"public 0.0.0.0:80", "probe 127.0.0.1:9080", "tunnel 127.0.0.1:9081",
            "http shop.example/ :80 -> 127.0.0.1:18080 4f1e0c plain app-a",
            "probe -> 127.0.0.1:18081 4f1e0c app-a"}},
      },
      resolver);
}

// The redirect of a TLS route is dropped only when a plain route listens on port 80 for the same
// host and the same prefix. Each row changes one of these conditions.
TEST_F(IngressPlan, TlsRouteRedirectsUnlessAPlainRouteOwnsPort80ForItsHostAndPrefix) {
  const PublishedLoopbackEndpoint resolver;
  // Keeps the HTTP lines of TLS routes and drops the rest; the leading space makes it match the
  // mode word rather than part of a name. A refused plan would leave an empty list, which fails
  // here because each expectation holds at least one line.
  auto tls_route = [](const std::vector<std::string>& all) {
    std::vector<std::string> out;
    for (const std::string& line : all)
      if (line.find(" tls") != std::string::npos) out.push_back(line);
    return out;
  };
  // All routes of a row belong to the one host shop.example and take their keys from the list
  // order.
  struct Row {
    std::string name;
    std::vector<Http> routes;
    std::vector<std::string> tls_lines;
  };
  // A plain route without a listen port lands on 80, so Http{.prefix = "/"} is what owns that
  // port. The TLS routes listen on 8443 to show that the redirect starts from port 80 whatever
  // port the TLS route itself uses.
  const std::vector<Row> rows = {
      {"plain route on 80 for the same host and prefix",
       {Http{.prefix = "/"}, Http{.prefix = "/", .listen = 8443, .mode = kTls}},
       {"http shop.example/ :8443 -> 127.0.0.1:18080 c-1 tls app-a"}},
      {"plain route on 8080 instead",
       {Http{.prefix = "/", .listen = 8080}, Http{.prefix = "/", .listen = 8443, .mode = kTls}},
       {"http shop.example/ :8443 -> 127.0.0.1:18080 c-1 tls redirect 80 app-a"}},
      {"plain route on 80 for another prefix",
       {Http{.prefix = "/static"}, Http{.prefix = "/", .listen = 8443, .mode = kTls}},
       {"http shop.example/ :8443 -> 127.0.0.1:18080 c-1 tls redirect 80 app-a"}},
      {"the prefix is compared byte for byte",
       {Http{.prefix = "/App"}, Http{.prefix = "/app", .listen = 8443, .mode = kTls}},
       {"http shop.example/app :8443 -> 127.0.0.1:18080 c-1 tls redirect 80 app-a"}},
      {"only the route of the owned prefix loses its redirect",
       {Http{.prefix = "/a"}, Http{.prefix = "/a", .listen = 8443, .mode = kTls},
        Http{.prefix = "/b", .listen = 8443, .mode = kTls}},
       {"http shop.example/a :8443 -> 127.0.0.1:18080 c-1 tls app-a",
        "http shop.example/b :8443 -> 127.0.0.1:18080 c-1 tls redirect 80 app-a"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Intent intent = app_intent();
    intent.domains["shop.example"] = domain(manual(shop), row.routes);
    auto planned = build_ingress_snapshot(intent, Slot::A, StaticConfig{}, running_container(), resolver);
    EXPECT_EQ(tls_route(outcome(planned)), row.tls_lines);
  }

  // A plain route of another host on port 80 does not take the redirect of this one.
  Intent intent = app_intent();
  intent.domains["shop.example"] = domain(manual(shop), {Http{.listen = 8443, .mode = kTls}});
  // It listens on port 80 with the prefix "/", just as the redirect would, so the host name is the
  // only thing that differs.
  intent.domains["other.example"] = domain(plain(), {Http{}});
  EXPECT_EQ(
      tls_route(
          outcome(build_ingress_snapshot(intent, Slot::A, StaticConfig{}, running_container(), resolver))),
      std::vector<std::string>{"http shop.example/ :8443 -> 127.0.0.1:18080 c-1 tls redirect 80 app-a"});
}

TEST_F(IngressPlan, CertificatesOfEveryDomainWithMaterial) {
  const PublishedLoopbackEndpoint resolver;
  run_cases(
      {
          {"manual settings without routes, a wildcard name unchanged",
           [&](Intent& i, StaticConfig&, host::ContainerInspect&) {
             // With no routes there are no public listeners, yet the certificates are still
             // planned. The "*" sorts before letters, so the wildcard comes first.
             i.domains["*.apps.example"] = domain(manual(wildcard));
             i.domains["shop.example"] = domain(manual(shop));
             // Has settings but no PEM text, and so must not appear among the certificates.
             i.domains["plain.example"] = domain(plain());
           },
           {"probe 127.0.0.1:9080", "tunnel 127.0.0.1:9081", "certificate *.apps.example",
            "certificate shop.example", "probe -> 127.0.0.1:18081 c-1 app-a"}},
          {"material under mode 1 counts as well",
           [&](Intent& i, StaticConfig&, host::ContainerInspect&) {
             i.domains["shop.example"] = domain(tls_config(1, shop.chain_pem, shop.key.pkcs8_pem()));
           },
           {"probe 127.0.0.1:9080", "tunnel 127.0.0.1:9081", "certificate shop.example",
            "probe -> 127.0.0.1:18081 c-1 app-a"}},
          {"a certificate text that is not UTF-8 outside its PEM blocks",
           [&](Intent& i, StaticConfig&, host::ContainerInspect&) {
             // The byte 0xff cannot occur in UTF-8. It stands on a line of its own before the
             // first PEM block, so the blocks stay intact and the refusal concerns the text around
             // them.
             i.domains["shop.example"] =
                 domain(tls_config(2, "\xff\n" + shop.chain_pem, shop.key.pkcs8_pem()));
           },
           refused("invalid", "certificate is not UTF-8")},
          {"a key text that is not UTF-8 outside its PEM block",
           [&](Intent& i, StaticConfig&, host::ContainerInspect&) {
             // The chain is left valid, so the refusal can only come from the key.
             i.domains["shop.example"] =
                 domain(tls_config(2, shop.chain_pem, "\xfe\n" + shop.key.pkcs8_pem()));
           },
           refused("invalid", "key is not UTF-8")},
      },
      resolver);

  // The PEM texts travel unchanged.
  Intent intent = app_intent();
  intent.domains["shop.example"] = domain(manual(shop));
  auto planned = build_ingress_snapshot(intent, Slot::A, StaticConfig{}, running_container(), resolver);
  // Fatal, because the lines below read the planned snapshot, which does not exist if planning was
  // refused.
  ASSERT_TRUE(planned) << planned.error().display();
  // Also fatal, as it guards the access to the first element below.
  ASSERT_EQ(planned->certificates.size(), 1u);
  EXPECT_EQ(planned->certificates[0].cert_pem, shop.chain_pem);
  EXPECT_EQ(planned->certificates[0].key_pem, shop.key.pkcs8_pem());
  // The planner leaves the generation at 0; lines() does not print it, so it is checked here.
  EXPECT_EQ(planned->generation, 0u);
}

TEST_F(IngressPlan, RefusalsInOrder) {
  const PublishedLoopbackEndpoint resolver;
  run_cases(
      {
          {"intent rules first",
           [&](Intent& i, StaticConfig& s, host::ContainerInspect& c) {
             // Three things are wrong at once: the TLS mode, the equal probe and tunnel ports, and
             // the stopped container. Only the first refusal is reported, so the text shows that
             // the intent is checked before the settings and the container.
             i.domains["shop.example"] = domain(tls_config(0), {Http{.mode = kTls}});
             s.probe_port = s.tunnel_port;
             c.running = false;
           },
           refused("invalid", "TLS termination requires ZOR certificate")},
          {"an intent without an app has no routes",
           [&](Intent& i, StaticConfig&, host::ContainerInspect&) {
             // The route is what makes the missing app an error. An intent with neither is planned
             // successfully at the end of this test.
             i.app.reset();
             i.domains["shop.example"] = domain(plain(), {Http{}});
           },
           refused("invalid", "route requires app")},
          {"probe port equal to the tunnel port",
           [](Intent&, StaticConfig& s, host::ContainerInspect& c) {
             // The container is stopped too, which shows that the port check runs before the
             // container check.
             s.probe_port = s.tunnel_port;
             c.running = false;
           },
           refused("invalid", "invalid or colliding ingress ports")},
          {"ingress ports holding 0",
           [](Intent&, StaticConfig& s, host::ContainerInspect&) {
             s.ports = {0, 443};
           },
           refused("invalid", "invalid or colliding ingress ports")},
          {"ingress ports holding the probe port",
           [](Intent&, StaticConfig& s, host::ContainerInspect&) {
             // 9080 is the default probe port, as the probe listener lines show, so the collision
             // needs no other setting.
             s.ports = {443, 9080};
           },
           refused("invalid", "invalid or colliding ingress ports")},
          {"the same IPv4 address twice",
           [&](Intent&, StaticConfig& s, host::ContainerInspect&) {
             // The two equal addresses are kept apart by another one, so a check that compared
             // only neighbours would miss them.
             s.bind_addresses = binds({"10.0.0.1", "0.0.0.0", "10.0.0.1"});
           },
           refused("invalid", "duplicate proxy bind address")},
          {"0.0.0.0 and :: are distinct",
           [&](Intent&, StaticConfig& s, host::ContainerInspect&) {
             // Nothing is refused, and with no routes there is also no port to open publicly, so
             // neither address shows up in the plan.
             s.bind_addresses = binds({"0.0.0.0", "::"});
           },
           {"probe 127.0.0.1:9080", "tunnel 127.0.0.1:9081", "probe -> 127.0.0.1:18081 c-1 app-a"}},
          {"tuning outside the proxy's limits",
           [](Intent&, StaticConfig& s, host::ContainerInspect&) { s.tuning.max_connections = 0; },
           refused("invalid", "invalid proxy resource or timeout settings")},
          {"stopped container", [](Intent&, StaticConfig&, host::ContainerInspect& c) { c.running = false; },
           refused("invalid", "routed container is stopped")},
          {"route port not published on 127.0.0.1",
           [&](Intent& i, StaticConfig&, host::ContainerInspect&) {
             i.domains["shop.example"] = domain(plain(), {Http{.target = 9090}});
           },
           refused("host", "running slot has no loopback readiness port")},
          {"readiness port not published",
           [](Intent&, StaticConfig&, host::ContainerInspect& c) { c.ports.erase(8081); },
           refused("host", "running slot has no loopback readiness port")},
          {"readiness port 0 reaches nothing",
           [](Intent& i, StaticConfig&, host::ContainerInspect&) { i.app->readiness_port = 0; },
           refused("invalid", "candidate ingress endpoint unavailable")},
          {"a public listener on the probe listener's address: the proxy's own check",
           [&](Intent& i, StaticConfig& s, host::ContainerInspect&) {
             s.bind_addresses = binds({"127.0.0.1"});
             i.domains["shop.example"] = domain(plain(), {Http{.listen = 9080}});
           },
           refused("host", "invalid or duplicate listener")},
          {"the same route under two spellings of one name: the proxy's own check",
           [&](Intent& i, StaticConfig&, host::ContainerInspect&) {
             // The two spellings are different keys, so both domains reach the snapshot. The
             // refusal shows that the proxy's check treats the host names as the same, which makes
             // two routes for "/" on port 80.
             i.domains["shop.example"] = domain(plain(), {Http{}});
             i.domains["SHOP.example"] = domain(plain(), {Http{}});
           },
           refused("host", "ambiguous HTTP route")},
      },
      resolver);

  Intent intent = app_intent();
  // The app is present but no container was given, a different refusal from the one for a
  // container that exists but is stopped.
  EXPECT_EQ(outcome(build_ingress_snapshot(intent, Slot::A, StaticConfig{}, std::nullopt, resolver)),
            refused("invalid", "routed container identity missing"));
  // Without an app there is nothing to probe, so the probe line goes and only the private
  // listeners remain.
  intent.app.reset();
  EXPECT_EQ(outcome(build_ingress_snapshot(intent, Slot::A, StaticConfig{}, running_container(), resolver)),
            (std::vector<std::string>{"probe 127.0.0.1:9080", "tunnel 127.0.0.1:9081"}));
}

TEST_F(IngressPlan, UpstreamsTheProxyCannotUseAreRejectedByItsCheck) {
  Intent intent = app_intent();
  intent.domains["shop.example"] = domain(plain(), {Http{}});
  struct Row {
    std::string name;
    std::optional<platform::SocketAddress> address;
    std::vector<std::string> expected;
  };
  // The two bad addresses pass the planner and fail in the proxy's own check, hence "host". An
  // empty answer never gets that far: the planner refuses it itself as "invalid".
  const std::vector<Row> rows = {
      {"unspecified address", platform::SocketAddress::v4({0, 0, 0, 0}, 8080),
       refused("host", "invalid HTTP route")},
      {"multicast address", platform::SocketAddress::v4({239, 1, 1, 1}, 8080),
       refused("host", "invalid HTTP route")},
      {"nothing", std::nullopt, refused("invalid", "candidate ingress endpoint unavailable")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(outcome(build_ingress_snapshot(intent, Slot::A, StaticConfig{}, running_container(),
                                             FixedEndpoint(row.address))),
              row.expected);
  }
  host::ContainerInspect nameless = running_container();
  // The address given below is usable, so the missing id, which supplies the incarnation, is the
  // only cause of the refusal.
  nameless.id.reset();
  EXPECT_EQ(outcome(build_ingress_snapshot(intent, Slot::A, StaticConfig{}, nameless,
                                           FixedEndpoint(platform::SocketAddress::v4({10, 0, 0, 1}, 80)))),
            refused("host", "invalid HTTP route"));
}

TEST_F(IngressPlan, ValidityOfCertificatesIsJudgedByTheGivenClock) {
  Intent intent = app_intent();
  intent.domains["shop.example"] = domain(manual(shop), {Http{.mode = kTls}});
  // unix_now() counts seconds and the clock takes milliseconds, so two days (2 * 86400 = 172800
  // seconds) are added before multiplying by 1000. The test needs certificates that run out within
  // those two days.
  const platform::FakeClock later((harness::unix_now() + 2 * 86400) * 1000);
  EXPECT_EQ(outcome(build_ingress_snapshot(intent, Slot::A, StaticConfig{}, running_container(),
                                           PublishedLoopbackEndpoint(), later)),
            refused("invalid", "manual TLS certificate is expired or not yet valid"));
  // The same intent at the present time is accepted, so the refusal above is due to the clock
  // alone.
  const platform::FakeClock now(harness::unix_now() * 1000);
  EXPECT_TRUE(build_ingress_snapshot(intent, Slot::A, StaticConfig{}, running_container(),
                                     PublishedLoopbackEndpoint(), now));
}

TEST_F(IngressPlan, SlotNetworkResolverReachesTheContainerAddress) {
  const SlotNetworkEndpoint resolver;
  run_cases(
      {
          {"IPv4 address, the container ports themselves",
           [&](Intent& i, StaticConfig&, host::ContainerInspect&) {
             // Port 9090 is refused by the loopback resolver but works here, since this resolver
             // uses the container's own address and ignores published ports. The targets therefore
             // keep their numbers, 9090 and 8443.
             i.domains["shop.example"] = domain(plain(), {Http{.target = 9090}}, {Tcp{.listen = 8443}});
           },
           {"public 0.0.0.0:80", "public 0.0.0.0:8443", "probe 127.0.0.1:9080", "tunnel 127.0.0.1:9081",
            "http shop.example/ :80 -> 10.88.0.5:9090 c-1 plain app-a",
            "tcp shop.example :8443 -> 10.88.0.5:8443 c-1 passthrough app-a",
            "probe -> 10.88.0.5:8081 c-1 app-a"}},
          {"IPv6 address",
           [](Intent&, StaticConfig&, host::ContainerInspect& c) { c.ip_address = "fd00:88::5"; },
           {"probe 127.0.0.1:9080", "tunnel 127.0.0.1:9081", "probe -> [fd00:88::5]:8081 c-1 app-a"}},
          {"no address", [](Intent&, StaticConfig&, host::ContainerInspect& c) { c.ip_address.reset(); },
           refused("host", "running slot has no appliance IP")},
          {"an address that does not parse",
           [](Intent&, StaticConfig&, host::ContainerInspect& c) { c.ip_address = "10.88.0"; },
           refused("host", "invalid IP address syntax")},
          {"readiness port 0",
           [](Intent& i, StaticConfig&, host::ContainerInspect& c) {
             // The address is removed as well, yet the refusal is about the endpoint and not the
             // missing address: port 0 is answered with nothing before the address is looked at.
             i.app->readiness_port = 0;
             c.ip_address.reset();
           },
           refused("invalid", "candidate ingress endpoint unavailable")},
      },
      resolver);
}

TEST_F(IngressPlan, UpgradePlanningThroughTheStagedResolver) {
  struct Row {
    std::string name;
    // Only a cold transition whose candidate has not started yet sends everything to the readiness
    // port. A warm one, or a cold one after the start, uses each route's own published port.
    StagedTransition transition;
    std::function<void(Intent&, host::ContainerInspect&)> build;
    std::vector<std::string> expected;
  };
  const std::vector<std::string> own_ports = {
      "public 0.0.0.0:80",
      "public 0.0.0.0:8443",
      "probe 127.0.0.1:9080",
      "tunnel 127.0.0.1:9081",
      "http shop.example/ :80 -> 127.0.0.1:18080 c-1 plain app-b",
      "tcp shop.example :8443 -> 127.0.0.1:18443 c-1 passthrough app-b",
      "probe -> 127.0.0.1:18081 c-1 app-b"};
  // Only the targets differ from own_ports: all three become 18081, the published form of 8081.
  // The listeners and the public ports stay as they are.
  const std::vector<std::string> readiness_port = {
      "public 0.0.0.0:80",
      "public 0.0.0.0:8443",
      "probe 127.0.0.1:9080",
      "tunnel 127.0.0.1:9081",
      "http shop.example/ :80 -> 127.0.0.1:18081 c-1 plain app-b",
      "tcp shop.example :8443 -> 127.0.0.1:18081 c-1 passthrough app-b",
      "probe -> 127.0.0.1:18081 c-1 app-b"};
  auto nothing = [](Intent&, host::ContainerInspect&) {};
  const std::vector<Row> rows = {
      {"warm transition: the routes' own published ports", {.cold = false}, nothing, own_ports},
      {"cold, candidate started: own ports",
       {.cold = true, .after_candidate_start = true},
       nothing,
       own_ports},
      {"cold before the candidate starts: the readiness port for every route and the probe",
       {.cold = true},
       nothing,
       readiness_port},
      {"cold with only the readiness port published",
       {.cold = true},
       [](Intent&, host::ContainerInspect& c) {
         // With these bindings gone, resolving the routes' own ports would fail, so a successful
         // plan proves that the readiness port was used for both routes.
         c.ports.erase(8080);
         c.ports.erase(8443);
       },
       readiness_port},
      {"a route's port not published on 127.0.0.1",
       {.cold = false},
       [](Intent&, host::ContainerInspect& c) { c.ports.erase(8443); },
       refused("host", "running slot has no loopback readiness port")},
      {"the readiness rule with readiness port 0",
       {.cold = true},
       [](Intent& i, host::ContainerInspect&) { i.app->readiness_port = 0; },
       refused("invalid", "staged reachable endpoint required")},
      {"a stopped live container",
       {.cold = true},
       [](Intent&, host::ContainerInspect& c) { c.running = false; },
       refused("invalid", "routed container is stopped")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Intent intent = app_intent();
    intent.domains["shop.example"] = domain(plain(), {Http{}}, {Tcp{.listen = 8443}});
    host::ContainerInspect live = running_container();
    row.build(intent, live);
    // The live container serves as the routed one while the plan is labelled for slot B, hence c-1
    // next to app-b. The transition is passed in place of a resolver.
    EXPECT_EQ(outcome(build_upgrade_ingress_snapshot(intent, Slot::B, StaticConfig{}, live, row.transition)),
              row.expected);
  }
}

// Calls the resolvers directly, without the planner, so an error text, an empty answer and an
// address can be told apart. It needs no certificates and so does without the fixture.
TEST(IngressPlanResolvers, AnswersForOneContainerPort) {
  struct Row {
    std::string name;
    std::function<void(host::ContainerInspect&)> change;
    std::uint16_t port;
    std::string published;  // published_loopback_endpoint: the address, "none" or the error
    std::string network;    // slot_network_endpoint
    std::string staged;     // StagedEndpoint with the readiness port 8081 in force
  };
  auto same = [](host::ContainerInspect&) {};
  const std::vector<Row> rows = {
      {"published and addressed", same, 8080, "127.0.0.1:18080", "10.88.0.5:8080", "127.0.0.1:18081"},
      {"published only on 0.0.0.0", same, 9090, "running slot has no loopback readiness port",
       "10.88.0.5:9090", "127.0.0.1:18081"},
      {"port 0", same, 0, "none", "none", "127.0.0.1:18081"},
      {"stopped", [](host::ContainerInspect& c) { c.running = false; }, 8080, "none", "none", "none"},
      {"no appliance address", [](host::ContainerInspect& c) { c.ip_address.reset(); }, 8080,
       "127.0.0.1:18080", "running slot has no appliance IP", "127.0.0.1:18081"},
      {"nothing published", [](host::ContainerInspect& c) { c.ports.clear(); }, 8080,
       "running slot has no loopback readiness port", "10.88.0.5:8080",
       "running slot has no loopback readiness port"},
  };
  // Reduces the three possible results to text: the error if there is one, "none" for a success
  // without an address, otherwise the address.
  auto text = [](const EndpointAnswer& answer) {
    if (!answer) return answer.error();
    return *answer ? (*answer)->to_string() : std::string("none");
  };
  const StagedEndpoint staged(8081);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    host::ContainerInspect container = running_container();
    row.change(container);
    EXPECT_EQ(text(PublishedLoopbackEndpoint().resolve(container, row.port)), row.published);
    EXPECT_EQ(text(SlotNetworkEndpoint().resolve(container, row.port)), row.network);
    EXPECT_EQ(text(staged.resolve(container, row.port)), row.staged);
    // Without a readiness port the staged resolver must match the published one on all rows, so it
    // shares that column.
    EXPECT_EQ(text(StagedEndpoint(std::nullopt).resolve(container, row.port)), row.published);
  }
  // These are the texts the planner reports when a resolver answers with nothing. The staged
  // resolver has its own, so the refusal tells which one was in use.
  EXPECT_EQ(PublishedLoopbackEndpoint().unavailable_text(), "candidate ingress endpoint unavailable");
  EXPECT_EQ(SlotNetworkEndpoint().unavailable_text(), "candidate ingress endpoint unavailable");
  EXPECT_EQ(staged.unavailable_text(), "staged reachable endpoint required");
}

}  // namespace
}  // namespace tolvane::agent
