/*
 * Checks snapshot validation with tables of small edits to one valid baseline. Each row takes a
 * fresh baseline, breaks or stretches one rule and names the exact message expected, or an empty
 * string when the snapshot must still pass. Because one message comes back for a snapshot, rows
 * with two defects also fix the order in which rules are checked. Rows reach into the baseline by
 * position (http[0], http[1], the first three listeners), so reordering the fixture changes what
 * they test.
 */
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include <tolvane/proxy/validate.hpp>

#include "fixtures.hpp"

namespace tolvane::proxy {
namespace {

using namespace testing;

// One table row. `expected` is only a view, so it must point at a literal or a message constant
// that outlives the table.
struct Case {
  const char* name;
  std::function<void(Snapshot&)> change;
  std::string_view expected;  // empty: the snapshot validates
};

// Builds the baseline anew inside the loop, so an edit never leaks into the next row and rows can
// be reordered freely.
void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    Snapshot s = base_snapshot();
    c.change(s);
    // Copied after the edit and before the call; taken any earlier, the comparison below would
    // report the row's own edit as a change made by validation.
    const Snapshot before = s;
    auto result = validate_snapshot_checked(s);
    EXPECT_EQ(s, before) << c.name;  // validation never changes its input
    if (c.expected.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a result that holds a value.
      EXPECT_TRUE(result) << c.name << ": " << result.error().display();
    } else {
      // ASSERT, not EXPECT, because the next two lines read error(), which needs a failed result.
      // It returns from run_cases, so one snapshot wrongly accepted also skips the remaining rows
      // of that table.
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().display(), c.expected) << c.name;
      EXPECT_EQ(result.error().kind, ProxyError::Kind::InvalidInput) << c.name;
    }
  }
}

// The first value refused for max_connections and max_spool_bytes; 2^61-1 still passes for
// max_connections. The operand is widened before the shift because a plain int 1 cannot be shifted
// by 61.
constexpr std::uint64_t kTwo61 = std::uint64_t{1} << 61;

// Every row that expects success relies on this baseline being valid, so look here first when many
// tables fail together. The size is asserted before begin() is dereferenced, and the single entry
// is keyed by the certificate's wildcard pattern.
TEST(Validation, BaseSnapshotIsValid) {
  auto table = validate_snapshot(base_snapshot(), true);
  ASSERT_TRUE(table) << table.error().display();
  EXPECT_EQ(table->snapshot(), base_snapshot());
  ASSERT_EQ(table->server_configs().size(), 1u);
  EXPECT_EQ(table->server_configs().begin()->first, "*.example.com");
}

TEST(Validation, TuningLimits) {
  // Rows sit on both sides of each bound: a read timeout of 4294967295 (2^32-1) passes and
  // 4294967296 fails. Zero is accepted for the spool size and the idle and read timeouts, but
  // refused for connections, the request buffer and the connect and handshake timeouts.
  run_cases({
      {"max_connections 0", [](Snapshot& s) { s.tuning.max_connections = 0; }, messages::kInvalidLimits},
      {"max_connections 2^61", [](Snapshot& s) { s.tuning.max_connections = kTwo61; },
       messages::kInvalidLimits},
      {"max_connections 2^61-1", [](Snapshot& s) { s.tuning.max_connections = kTwo61 - 1; }, ""},
      {"max_spool_bytes 0", [](Snapshot& s) { s.tuning.max_spool_bytes = 0; }, ""},
      {"max_spool_bytes 2^61", [](Snapshot& s) { s.tuning.max_spool_bytes = kTwo61; },
       messages::kInvalidLimits},
      {"request_buffer_bytes 0", [](Snapshot& s) { s.tuning.request_buffer_bytes = 0; },
       messages::kInvalidLimits},
      {"request_buffer_bytes max", [](Snapshot& s) { s.tuning.request_buffer_bytes = UINT64_MAX; }, ""},
      {"max_request_body_bytes max", [](Snapshot& s) { s.tuning.max_request_body_bytes = UINT64_MAX; }, ""},
      {"idle 0", [](Snapshot& s) { s.tuning.idle_timeout_seconds = 0; }, ""},
      {"idle 2^32", [](Snapshot& s) { s.tuning.idle_timeout_seconds = 1ull << 32; },
       messages::kInvalidLimits},
      {"connect 0", [](Snapshot& s) { s.tuning.connect_timeout_seconds = 0; }, messages::kInvalidLimits},
      {"connect 2^32-1", [](Snapshot& s) { s.tuning.connect_timeout_seconds = (1ull << 32) - 1; }, ""},
      {"handshake 0", [](Snapshot& s) { s.tuning.handshake_timeout_seconds = 0; }, messages::kInvalidLimits},
      {"handshake 2^32", [](Snapshot& s) { s.tuning.handshake_timeout_seconds = 1ull << 32; },
       messages::kInvalidLimits},
      {"read 0", [](Snapshot& s) { s.tuning.read_timeout_seconds = 0; }, ""},
      {"read 2^32-1", [](Snapshot& s) { s.tuning.read_timeout_seconds = (1ull << 32) - 1; }, ""},
      {"read 2^32", [](Snapshot& s) { s.tuning.read_timeout_seconds = 1ull << 32; },
       messages::kInvalidLimits},
      {"write 2^32", [](Snapshot& s) { s.tuning.write_timeout_seconds = 1ull << 32; },
       messages::kInvalidLimits},
      // The first failing rule decides: bad tuning before a duplicate listener.
      {"tuning before listeners",
       [](Snapshot& s) {
         s.tuning.max_connections = 0;
         // Alone, this repeated listener would give kInvalidListener, as the "duplicate" row of
         // the listener table shows; the expected limits message therefore proves that tuning is
         // checked first.
         s.listeners.push_back(s.listeners.front());
       },
       messages::kInvalidLimits},
  });
}

TEST(Validation, Listeners) {
  // Captures by value because the returned lambda runs after add has returned; references to its
  // parameters would dangle. The copied pointer stays valid since the callers pass string
  // literals.
  auto add = [](const char* address, ListenerKind kind) {
    return [=](Snapshot& s) { s.listeners.push_back({addr(address), kind}); };
  };
  run_cases({
      {"port 0", add("0.0.0.0:0", ListenerKind::Public), messages::kInvalidListener},
      {"duplicate", add("0.0.0.0:443", ListenerKind::Public), messages::kInvalidListener},
      {"duplicate with another kind", add("127.0.0.1:9080", ListenerKind::Tunnel),
       messages::kInvalidListener},
      {"same port other address", add("192.0.2.1:443", ListenerKind::Public), ""},
      {"scopes differ",
       [](Snapshot& s) {
         // The two addresses differ only in scope id, so passing shows that the scope is part of a
         // listener's identity.
         s.listeners.push_back({addr("[fe80::1%1]:8080"), ListenerKind::Public});
         s.listeners.push_back({addr("[fe80::1%2]:8080"), ListenerKind::Public});
       },
       ""},
      {"probe on 127.1.2.3", add("127.1.2.3:9080", ListenerKind::Probe), ""},
      {"probe on [::1]", add("[::1]:9080", ListenerKind::Probe), ""},
      {"probe on 10.0.0.5", add("10.0.0.5:9080", ListenerKind::Probe), messages::kPrivateListener},
      {"probe on 0.0.0.0", add("0.0.0.0:9080", ListenerKind::Probe), messages::kPrivateListener},
      {"probe on mapped loopback", add("[::ffff:127.0.0.1]:9080", ListenerKind::Probe),
       messages::kPrivateListener},
      {"tunnel on [::]", add("[::]:9081", ListenerKind::Tunnel), messages::kPrivateListener},
      {"duplicate before loopback rule", add("0.0.0.0:0", ListenerKind::Probe), messages::kInvalidListener},
  });
}

TEST(Validation, CertificateHostnames) {
  run_cases({
      {"case-insensitive duplicate",
       [](Snapshot& s) {
         // Replaces the whole list, leaving these two names as the only possible clash; they
         // differ in case alone.
         s.certificates = {certificate("Example.com", "example.com"), certificate("example.com")};
       },
       messages::kInvalidCertificateHostname},
      {"invalid pattern",
       [](Snapshot& s) { s.certificates.push_back(certificate("a_b.example", "x.example")); },
       messages::kInvalidCertificateHostname},
      {"exact beside wildcard",
       [](Snapshot& s) { s.certificates.push_back(certificate("shop.example.com")); }, ""},
  });
}

TEST(Validation, HttpRoutes) {
  // Lifts an edit of one route to an edit of the snapshot, applied to http[0]. The edit is copied
  // into the lambda, since the parameter is gone by the time the row runs.
  auto first = [](std::function<void(HttpRoute&)> f) { return [=](Snapshot& s) { f(s.http[0]); }; };
  // Control characters are refused in a prefix, including U+0085, while U+00A0, just past that
  // control range, is accepted. A wildcard certificate covers exactly one label: *.example.com
  // serves api.example.com but not a.shop.example.com. A redirect to port 0 is an invalid route,
  // whereas a real port that cannot take the redirect gets its own message.
  run_cases({
      {"prefix without slash", first([](HttpRoute& r) { r.path_prefix = "api"; }),
       messages::kInvalidHttpRoute},
      {"empty prefix", first([](HttpRoute& r) { r.path_prefix = ""; }), messages::kInvalidHttpRoute},
      {"prefix with space", first([](HttpRoute& r) { r.path_prefix = "/a b"; }), ""},
      {"prefix with non-ASCII", first([](HttpRoute& r) { r.path_prefix = "/caf\xc3\xa9"; }), ""},
      {"prefix with tab", first([](HttpRoute& r) { r.path_prefix = "/a\tb"; }), messages::kInvalidHttpRoute},
      {"prefix with DEL", first([](HttpRoute& r) { r.path_prefix = "/a\x7f"; }), messages::kInvalidHttpRoute},
      {"prefix with U+0085", first([](HttpRoute& r) { r.path_prefix = "/a\xc2\x85"; }),
       messages::kInvalidHttpRoute},
      {"prefix with U+00A0", first([](HttpRoute& r) { r.path_prefix = "/a\xc2\xa0"; }), ""},
      {"bad hostname", first([](HttpRoute& r) { r.hostname = "shop..example.com"; }),
       messages::kInvalidHttpRoute},
      {"empty incarnation", first([](HttpRoute& r) { r.target.incarnation = ""; }),
       messages::kInvalidHttpRoute},
      {"target port 0", first([](HttpRoute& r) { r.target.address = addr("127.0.0.1:0"); }),
       messages::kInvalidHttpRoute},
      {"unspecified target", first([](HttpRoute& r) { r.target.address = addr("0.0.0.0:3000"); }),
       messages::kInvalidHttpRoute},
      {"unspecified v6 target", first([](HttpRoute& r) { r.target.address = addr("[::]:3000"); }),
       messages::kInvalidHttpRoute},
      {"multicast target", first([](HttpRoute& r) { r.target.address = addr("224.0.0.1:3000"); }),
       messages::kInvalidHttpRoute},
      {"multicast v6 target", first([](HttpRoute& r) { r.target.address = addr("[ff02::1]:3000"); }),
       messages::kInvalidHttpRoute},
      {"port without public listener", first([](HttpRoute& r) { r.listen_port = 9080; }),
       messages::kInvalidHttpRoute},
      {"no redirect, empty slot", first([](HttpRoute& r) { r.slot = ""; }), messages::kInvalidHttpRoute},
      {"redirect to itself", [](Snapshot& s) { s.http[1].redirect_port = 80; },
       messages::kRedirectUnavailable},
      {"redirect to a probe-only port", [](Snapshot& s) { s.http[1].redirect_port = 9080; },
       messages::kRedirectUnavailable},
      {"redirect port 0", [](Snapshot& s) { s.http[1].redirect_port = 0; }, messages::kInvalidHttpRoute},
      {"redirect, empty slot", [](Snapshot& s) { s.http[1].slot = ""; }, messages::kInvalidHttpRoute},
      {"TLS route under a wildcard certificate", [](Snapshot& s) { s.http[0].hostname = "api.example.com"; },
       ""},
      {"TLS route without certificate", [](Snapshot& s) { s.certificates = {certificate("example.com")}; },
       messages::kMissingRouteCertificate},
      {"TLS route two labels below wildcard", [](Snapshot& s) { s.http[0].hostname = "a.shop.example.com"; },
       messages::kMissingRouteCertificate},
      {"wildcard TLS route under the same wildcard",
       [](Snapshot& s) { s.http[0].hostname = "*.Example.com"; }, ""},
      {"plain route needs no certificate",
       [](Snapshot& s) {
         // This name lies outside *.example.com, so a certificate check on the route would fail
         // the row.
         s.http[1].hostname = "plain.other.org";
         s.http[1].redirect_port.reset();
       },
       ""},
  });
}

TEST(Validation, TcpRoutes) {
  // The last argument of tcp_route is true for passthrough and false for terminated TLS; only
  // terminated routes need a certificate.
  run_cases({
      {"passthrough wildcard shadows HTTP on same port",
       [](Snapshot& s) {
         // Shadowing applies even though this HTTP route does not use TLS: sharing port 443 and an
         // overlapping host is enough.
         s.http.push_back(http_route("a.example.com", "/", 443, false));
         s.tcp.push_back(tcp_route("*.example.com", 443, true));
       },
       messages::kTcpShadowsHttp},
      {"exact TCP host under an HTTP wildcard",
       [](Snapshot& s) {
         // The overlap is tested in the other direction too, with the wildcard on the HTTP side,
         // and ignores case.
         s.http.push_back(http_route("*.example.com", "/", 443, true));
         s.tcp.push_back(tcp_route("A.example.com", 443, true));
       },
       messages::kTcpShadowsHttp},
      {"same host other case", [](Snapshot& s) { s.tcp.push_back(tcp_route("SHOP.example.com", 443, true)); },
       messages::kTcpShadowsHttp},
      {"different ports",
       [](Snapshot& s) {
         // Without this listener the TCP route would fail for lacking a public one on 8443, before
         // showing that hosts may overlap across ports.
         s.listeners.push_back({addr("0.0.0.0:8443"), ListenerKind::Public});
         s.http.push_back(http_route("a.example.com", "/", 443, false));
         s.tcp.push_back(tcp_route("*.example.com", 8443, true));
       },
       ""},
      {"disjoint hosts", [](Snapshot& s) { s.tcp.push_back(tcp_route("db.other.org", 443, true)); }, ""},
      {"terminated without certificate",
       [](Snapshot& s) { s.tcp.push_back(tcp_route("db.other.org", 443, false)); },
       messages::kMissingRouteCertificate},
      {"terminated under wildcard",
       [](Snapshot& s) { s.tcp.push_back(tcp_route("db.example.com", 443, false)); }, ""},
      {"empty slot",
       [](Snapshot& s) {
         s.tcp.push_back(tcp_route("db.other.org", 443, true));
         s.tcp.back().slot = "";
       },
       messages::kInvalidTcpRoute},
      {"no public listener", [](Snapshot& s) { s.tcp.push_back(tcp_route("db.other.org", 9081, true)); },
       messages::kInvalidTcpRoute},
      {"bad target",
       [](Snapshot& s) {
         s.tcp.push_back(tcp_route("db.other.org", 443, true));
         s.tcp.back().target.address = addr("[::]:4000");
       },
       messages::kInvalidTcpRoute},
  });
}

TEST(Validation, Ambiguity) {
  // Two HTTP routes are ambiguous when host (ignoring case), path prefix (case-sensitive), port
  // and TLS flag all agree; a difference in one is enough to pass.
  run_cases({
      {"same route, host case differs",
       [](Snapshot& s) {
         s.http = {http_route("A.example.com", "/api", 443, true),
                   http_route("a.example.com", "/api", 443, true)};
       },
       messages::kAmbiguousHttp},
      {"tls differs",
       [](Snapshot& s) {
         s.http = {http_route("A.example.com", "/api", 443, true),
                   http_route("a.example.com", "/api", 443, false)};
       },
       ""},
      {"path case differs",
       [](Snapshot& s) {
         s.http = {http_route("a.example.com", "/API", 443, true),
                   http_route("a.example.com", "/api", 443, true)};
       },
       ""},
      {"port differs",
       [](Snapshot& s) {
         s.http = {http_route("a.example.com", "/", 443, false), http_route("a.example.com", "/", 80, false)};
       },
       ""},
      {"TCP same host and port",
       [](Snapshot& s) {
         // Unlike the TLS flag of HTTP routes, passthrough does not tell TCP routes apart: true
         // and false on one host and port still clash.
         s.tcp = {tcp_route("db.other.org", 443, true), tcp_route("DB.other.org", 443, false)};
         // The second route terminates TLS, so it needs this certificate to keep ambiguity the
         // only defect.
         s.certificates.push_back(certificate("db.other.org"));
       },
       messages::kAmbiguousTcp},
      {"shadowing before ambiguity",
       [](Snapshot& s) {
         // The copy makes an ambiguous pair and the TCP route below shadows it; the expected
         // message shows which rule is checked first.
         s.http.push_back(s.http[0]);
         s.tcp = {tcp_route("shop.example.com", 443, true)};
       },
       messages::kTcpShadowsHttp},
  });
}

TEST(Validation, ProbeRoute) {
  // A probe route is optional, and it may also remain when resize(3) drops the listeners after the
  // first three.
  run_cases({
      {"empty slot", [](Snapshot& s) { s.probe->slot = ""; }, messages::kInvalidProbe},
      {"unusable target", [](Snapshot& s) { s.probe->target.address = addr("0.0.0.0:3000"); },
       messages::kInvalidProbe},
      {"no probe", [](Snapshot& s) { s.probe.reset(); }, ""},
      {"no probe or tunnel listener", [](Snapshot& s) { s.listeners.resize(3); }, ""},
  });
}

}  // namespace
}  // namespace tolvane::proxy
