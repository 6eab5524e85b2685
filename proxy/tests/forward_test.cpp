// Routing and request rewriting of the proxy's request handler.
#include "forward.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "body_fixtures.hpp"
#include "fixtures.hpp"
#include "runtime.hpp"

namespace tolvane::proxy {
namespace {

using testing::addr;
using testing::http_route;

// A host of nullopt leaves the header out, while an empty string sends it empty; request_host
// treats the two differently. The authority stands for the host part of the request's URI.
http::Request request_with(std::optional<std::string> host, std::string authority = "",
                           std::string target = "/") {
  http::Request request;
  request.method = "GET";
  request.target = std::move(target);
  request.authority = std::move(authority);
  if (host) request.headers.append("host", *host);
  return request;
}

// The port is checked and cut off, letters are lowered and trailing dots dropped:
// "Example.COM.:8080" becomes "example.com". An empty port passes, but 99999 is above 65535 and 8o
// is no number, and either one refuses the whole host. IPv4 literals are allowed, IPv6 literals
// and wildcards are not.
TEST(RequestHost, NormalisesOrRefusesTheHost) {
  struct Case {
    std::optional<std::string> header;
    std::string authority;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"example.com", "", "example.com"},
      {"Example.COM.:8080", "", "example.com"},
      {"example.com...", "", "example.com"},
      {"example.com:", "", "example.com"},
      {"10.0.0.1:80", "", "10.0.0.1"},
      {"[::1]", "", std::nullopt},
      {"[::1]:443", "", std::nullopt},
      {"*.example.com", "", std::nullopt},
      {"a..b", "", std::nullopt},
      {"example.com:99999", "", std::nullopt},
      {"example.com:8o", "", std::nullopt},
      {"user@example.com", "", std::nullopt},
      {"exa mple.com", "", std::nullopt},
      // An empty header is taken as it is: the authority is not consulted.
      {"", "a.example.com", std::nullopt},
      // A header that is not text gives way to the URI's authority.
      {std::string("b\x01.example", 10), "c.example.com:443", "c.example.com"},
      {std::nullopt, "API.example.com:443", "api.example.com"},
      {std::nullopt, "", std::nullopt},
  };
  // Each asked twice in a row, and after every other: a host once looked at is answered alike again.
  for (const auto& before : cases) {
    // The pairs run in both orders and include a case with itself, so a refused host must not
    // leave its answer to an accepted one, nor the other way round.
    for (const auto& c : cases) {
      (void)request_host(request_with(before.header, before.authority));
      for (int i = 0; i < 2; ++i)
        EXPECT_EQ(request_host(request_with(c.header, c.authority)), c.expected)
            << (c.header ? *c.header : "(no header)") << " / " << c.authority;
    }
  }
}

// Two Host headers are not refused here: the later one is ignored.
TEST(RequestHost, TheFirstHostHeaderCounts) {
  auto request = request_with("first.example");
  request.headers.append("host", "second.example");
  EXPECT_EQ(request_host(request), "first.example");
}

// On a public listener the host, the path prefix, the port and the TLS state must all fit. The one
// exception is the redirect port of a TLS route, which takes plain requests. An empty path does
// not begin with "/", so it fails even the root prefix.
TEST(RouteMatches, ListenerPortTlsAndRedirectRules) {
  const HttpRoute tls_route = http_route("shop.example", "/api", 443, true, 80);
  const HttpRoute plain_route = http_route("shop.example", "/", 8080, false);
  struct Case {
    // Points at one of the two routes above, which live until the test ends.
    const HttpRoute* route;
    std::string host;
    std::string path;
    ListenerKind kind;
    std::uint16_t port;
    bool tls;
    bool expected;
  };
  const std::vector<Case> cases = {
      {&tls_route, "shop.example", "/api", ListenerKind::Public, 443, true, true},
      // The prefix is compared byte for byte, so /api also covers /apix, and case counts.
      {&tls_route, "shop.example", "/apix", ListenerKind::Public, 443, true, true},
      {&tls_route, "shop.example", "/API", ListenerKind::Public, 443, true, false},
      {&tls_route, "shop.example", "/ap", ListenerKind::Public, 443, true, false},
      {&tls_route, "other.example", "/api", ListenerKind::Public, 443, true, false},
      {&tls_route, "shop.example", "/api", ListenerKind::Public, 443, false, false},
      // Plain requests on the redirect port match (to be redirected); TLS ones there do not.
      {&tls_route, "shop.example", "/api", ListenerKind::Public, 80, false, true},
      {&tls_route, "shop.example", "/api", ListenerKind::Public, 80, true, false},
      {&tls_route, "shop.example", "/api", ListenerKind::Public, 8443, true, false},
      // A tunnel matches by host and path alone.
      {&tls_route, "shop.example", "/api/x", ListenerKind::Tunnel, 9081, false, true},
      {&plain_route, "shop.example", "/x", ListenerKind::Public, 8080, false, true},
      {&plain_route, "shop.example", "/x", ListenerKind::Public, 8080, true, false},
      {&plain_route, "shop.example", "", ListenerKind::Public, 8080, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(route_matches(*c.route, c.host, c.path, c.kind, c.port, c.tls), c.expected)
        << c.route->hostname << c.route->path_prefix << " for " << c.host << c.path << " port " << c.port
        << " tls " << c.tls;
  }
}

// The ranks are compared one after another and not added up, so prefix length matters only between
// hosts of the same rank. For "a.example.com" the route with prefix "/" wins over a wildcard whose
// prefix has 20001 characters. A wildcard covers exactly one label, so "deep.b.example.com" finds
// nothing.
TEST(ChooseRoute, ExactHostBeatsWildcardThenLongerPrefixThenLaterRoute) {
  std::vector<HttpRoute> routes = {
      http_route("a.example.com", "/", 80, false),
      http_route("*.example.com", "/very/long/prefix", 80, false),
      // A wildcard prefix longer than any sum of scores could make up for: still below an exact host.
      http_route("*.example.com", "/" + std::string(20000, 'x'), 80, false),
      http_route("same.example", "/", 80, false),
      http_route("same.example", "/", 80, false),
      http_route("same.example", "/deeper", 80, false),
  };
  // These two routes differ in nothing but the slot, so a request for "/" is a tie that their
  // position decides: index 4 beats index 3.
  routes[3].slot = "first";
  routes[4].slot = "second";
  struct Case {
    std::string host;
    std::string path;
    int expected;  // index into routes, -1 for none
  };
  const std::vector<Case> cases = {
      {"a.example.com", "/very/long/prefix/x", 0},
      {"a.example.com", "/" + std::string(20000, 'x'), 0},
      {"b.example.com", "/very/long/prefix/x", 1},
      {"b.example.com", "/" + std::string(20001, 'x'), 2},
      {"b.example.com", "/other", -1},
      {"deep.b.example.com", "/very/long/prefix", -1},
      {"same.example", "/", 4},
      {"same.example", "/deeper/still", 5},
  };
  for (const auto& c : cases) {
    const HttpRoute* chosen = choose_route(routes, c.host, c.path, ListenerKind::Public, 80, false);
    // The subtraction is valid because the chosen route is an element of routes itself and not a
    // copy, and the vector is not changed after the table is built.
    const int index = chosen == nullptr ? -1 : static_cast<int>(chosen - routes.data());
    // The path is cut to 40 characters, or a failure would print some 20000 of them.
    EXPECT_EQ(index, c.expected) << c.host << " " << c.path.substr(0, 40);
  }
}

// The target is kept with its query. An empty one becomes "/", so that the location still has a
// path.
TEST(RedirectLocation, PortPartOnlyOffTheDefaultHttpsPort) {
  EXPECT_EQ(redirect_location("shop.example", 443, "/a?b=c"), "https://shop.example/a?b=c");
  EXPECT_EQ(redirect_location("shop.example", 8443, "/a?b=c"), "https://shop.example:8443/a?b=c");
  EXPECT_EQ(redirect_location("shop.example", 443, ""), "https://shop.example/");
}

// Appends in the given order and keeps repeated names, which the cases with several Connection or
// Upgrade values rely on.
http::HeaderMap headers_of(std::vector<std::pair<std::string, std::string>> fields) {
  http::HeaderMap map;
  for (auto& [name, value] : fields)
    map.append(name, value);
  return map;
}

// Keeps order and repeats, so a comparison also shows whether the surviving headers kept their
// places.
std::vector<std::string> names_of(const http::HeaderMap& map) {
  std::vector<std::string> names;
  for (const auto& field : map)
    names.push_back(field.name);
  return names;
}

// Two sets go: the names listed in Connection values and a fixed set that goes unasked. Trailer is
// not in the fixed set, although TE is. Connection itself is removed even when its value names
// nothing usable. In "bad token, , x-a" the space spoils the first token and the second is empty,
// so "bad" stays and only x-a is taken.
TEST(StripHopByHop, RemovesNamedAndFixedHeadersOnly) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> in;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {{{"connection", "keep-alive, X-Custom"},
        {"x-custom", "1"},
        {"keep-alive", "timeout=5"},
        {"accept", "*/*"}},
       {"accept"}},
      {{{"connection", "close"},
        {"te", "trailers"},
        {"trailer", "x-sum"},
        {"transfer-encoding", "chunked"},
        {"upgrade", "websocket"},
        {"proxy-connection", "keep-alive"},
        {"proxy-authenticate", "Basic"},
        {"proxy-authorization", "Basic e30="},
        {"x-other", "v"}},
       {"trailer", "x-other"}},
      // Tokens that are not header names, and values that are not text, name nothing.
      {{{"connection", "bad token, , x-a"}, {"x-a", "1"}, {"bad", "1"}}, {"bad"}},
      {{{"connection", std::string("x-b\x01", 4)}, {"x-b", "1"}}, {"x-b"}},
      // Every Connection value counts, not only the first.
      {{{"connection", "x-c"}, {"connection", "x-d"}, {"x-c", "1"}, {"x-d", "1"}, {"x-e", "1"}}, {"x-e"}},
      // Host is never a hop's to take; names listed twice or in capitals are removed all the same.
      {{{"host", "a.example"}, {"connection", "HOST, x-f, X-F"}, {"x-f", "1"}, {"x-f", "2"}, {"x-g", "1"}},
       {"host", "x-g"}},
  };
  for (const auto& c : cases) {
    auto headers = headers_of(c.in);
    strip_hop_by_hop(headers);
    EXPECT_EQ(names_of(headers), c.kept);
  }
}

// Tokens are trimmed and compared whole without regard to case, so " UPGRADE " counts and
// "upgrades" does not. Unlike strip_hop_by_hop, this reads just the first Connection value.
// Stripping removes both headers needed here, so a caller that wants both has to ask for the
// upgrade first.
TEST(RequestedUpgrade, NeedsUpgradeHeaderAndTokenInFirstConnectionValue) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> in;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{{"connection", "Upgrade"}, {"upgrade", "websocket"}}, "websocket"},
      {{{"connection", "keep-alive , UPGRADE "}, {"upgrade", "h2c"}, {"upgrade", "other"}}, "h2c"},
      {{{"connection", "upgrade"}}, std::nullopt},
      {{{"upgrade", "websocket"}}, std::nullopt},
      {{{"connection", "upgrades"}, {"upgrade", "websocket"}}, std::nullopt},
      {{{"connection", "keep-alive"}, {"connection", "upgrade"}, {"upgrade", "websocket"}}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(requested_upgrade(headers_of(c.in)), c.expected);
}

// What the client claims about itself is dropped and the fields are written anew from the peer
// address, the TLS flag and the listener's port. Otherwise a client could choose the address the
// application sees.
TEST(ForwardingHeaders, ReplaceWhatTheClientSent) {
  auto headers = headers_of({{"host", "Shop.Example:8080"},
                             {"x-forwarded-for", "6.6.6.6"},
                             {"X-Forwarded-For", "7.7.7.7"},
                             {"forwarded", "for=6.6.6.6"},
                             {"x-real-ip", "6.6.6.6"},
                             {"x-forwarded-proto", "https"},
                             {"x-forwarded-port", "1"},
                             {"x-forwarded-host", "evil.example"}});
  set_forwarding_headers(headers, addr("192.0.2.7:50000"), false, 80);
  // Comparing the full list proves that both client values are gone, whatever their spelling, and
  // that one new value took their place.
  EXPECT_EQ(headers.all("x-forwarded-for"), std::vector<std::string_view>{"192.0.2.7"});
  auto widest = headers_of({{"user-agent", "t"}});
  // Octets of one, two and three digits and a five-digit peer port test the address text at its
  // different widths. The peer port must not show up in it.
  set_forwarding_headers(widest, addr("255.100.99.0:65535"), false, 8080);
  EXPECT_EQ(*widest.find("x-real-ip"), "255.100.99.0");
  EXPECT_EQ(*widest.find("x-forwarded-port"), "8080");
  EXPECT_EQ(headers.all("x-real-ip"), std::vector<std::string_view>{"192.0.2.7"});
  EXPECT_EQ(*headers.find("x-forwarded-proto"), "http");
  // The Host value is copied as it was sent, with its capitals and port, and not in the form
  // request_host would give.
  EXPECT_EQ(*headers.find("x-forwarded-host"), "Shop.Example:8080");
  // This is the listener's port, neither the 50000 of the peer nor the 8080 in the Host header.
  EXPECT_EQ(*headers.find("x-forwarded-port"), "80");
  EXPECT_FALSE(headers.contains("forwarded"));

  auto v6 = headers_of({});
  // Brackets, scope and port all fall away: "[fe80::1%3]:443" is forwarded as "fe80::1". Without a
  // Host header there is nothing to copy, so x-forwarded-host must be missing.
  set_forwarding_headers(v6, addr("[fe80::1%3]:443"), true, 443);
  EXPECT_EQ(*v6.find("x-forwarded-for"), "fe80::1");
  EXPECT_EQ(*v6.find("x-forwarded-proto"), "https");
  EXPECT_FALSE(v6.contains("x-forwarded-host"));

  // Writers trust the mark: a field set here is marked only when it passes the checks, and a Host value
  // that was not known to pass keeps its copy unmarked.
  for (const auto* map : {&headers, &v6}) {
    // Only marked fields are tested, since an unmarked one makes no promise about its content.
    for (const auto& field : *map) {
      if (field.checked) {
        EXPECT_TRUE(http::is_valid_header_name(field.name) && http::is_valid_header_value(field.value))
            << field.name;
      }
    }
  }
  for (bool host_checked : {false, true}) {
    http::HeaderMap map;
    if (host_checked) {
      map.append_checked("host", "a.example");
    } else {
      // The spaces around the name make a value that was appended without the mark, and its copy
      // must not gain one.
      map.append("host", " a.example ");
    }
    // A mapped IPv4 address and the highest port give long texts for the generated fields, which
    // must still pass the checks if they are marked.
    set_forwarding_headers(map, addr("[::ffff:192.0.2.1]:1"), false, 65535);
    for (const auto& field : map) {
      if (field.name == "x-forwarded-host") {
        EXPECT_EQ(field.checked, host_checked);
      }
      if (field.checked) {
        EXPECT_TRUE(http::is_valid_header_name(field.name) && http::is_valid_header_value(field.value))
            << field.name;
      }
    }
  }
}

// The upstream's own value must go in both outcomes, so a slot that cannot be sent leaves no
// header and not the "spoofed" one. An empty slot is still sent, as an empty value. A tab is
// allowed, while other control bytes and DEL are not.
TEST(SlotHeader, ReplacesUpstreamValueOrIsLeftOut) {
  struct Case {
    std::string slot;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"a", "a"},
      {"", ""},
      {"b\tc", "b\tc"},
      {std::string("a\x01", 2), std::nullopt},
      {"a\x7f", std::nullopt},
      {"a\nb", std::nullopt},
  };
  for (const auto& c : cases) {
    auto headers = headers_of({{"x-tolvane-slot", "spoofed"}});
    set_slot_header(headers, c.slot);
    const std::string* value = headers.find("x-tolvane-slot");
    EXPECT_EQ(value ? std::optional<std::string>(*value) : std::nullopt, c.expected);
    // Finding the right value is not enough, as a second field with the old value could stand
    // behind it.
    EXPECT_LE(headers.count("x-tolvane-slot"), 1u);
  }
}

// The target must begin with "/" and hold no space, DEL or non-ASCII byte, otherwise there is no
// URI. It is refused and not escaped. IPv6 addresses keep their brackets, which set the port apart
// from the address.
TEST(UpstreamUri, AddressTextAndPathOrNone) {
  EXPECT_EQ(upstream_uri(addr("127.0.0.1:3000"), "/a?b"), "http://127.0.0.1:3000/a?b");
  // Every width of octet and port, at its edges.
  EXPECT_EQ(upstream_uri(addr("0.9.10.99:1"), "/"), "http://0.9.10.99:1/");
  EXPECT_EQ(upstream_uri(addr("100.199.200.255:65535"), "/"), "http://100.199.200.255:65535/");
  EXPECT_EQ(upstream_uri(addr("[::1]:8080"), "/"), "http://[::1]:8080/");
  EXPECT_EQ(upstream_uri(addr("127.0.0.1:3000"), "/a b"), std::nullopt);
  EXPECT_EQ(upstream_uri(addr("127.0.0.1:3000"), "/a\x7f"), std::nullopt);
  EXPECT_EQ(upstream_uri(addr("127.0.0.1:3000"), "/caf\xc3\xa9"), std::nullopt);
  EXPECT_EQ(upstream_uri(addr("127.0.0.1:3000"), "*"), std::nullopt);
}

// Builds the smallest runtime these tests need: one plain route whose endpoint has the default
// incarnation "app-a-1", the name the guards below are acquired under.
std::shared_ptr<WorkerRuntime> runtime_for_tests() {
  Snapshot s;
  s.generation = 1;
  s.listeners = {{addr("0.0.0.0:80"), ListenerKind::Public}};
  s.http = {http_route("app.example", "/", 80, false)};
  auto runtime = build_worker_runtime(std::move(s));
  // Throws because fatal gtest assertions work only in functions that return void.
  if (!runtime) throw std::runtime_error(runtime.error().display());
  return *runtime;
}

// The guard taken from the runtime moves into the body, which gives it back at whichever comes
// first: the end of the data, an error, or its own destruction.
TEST(GuardedBody, CountsItsUseUntilTheBodyEndsFailsOrIsDropped) {
  auto runtime = runtime_for_tests();
  // Asks the runtime afresh on each call. An incarnation missing from the map counts as zero.
  const auto in_flight = [&] {
    auto statuses = runtime->drain_statuses();
    auto it = statuses.find("app-a-1");
    return it == statuses.end() ? std::uint64_t{0} : it->second;
  };
  for (auto then : {testing::ScriptedBody::Then::End, testing::ScriptedBody::Then::Fail}) {
    GuardedBody body(*runtime->acquire_upstream("app-a-1"), testing::data_body({"ab", "cd"}, then));
    EXPECT_EQ(in_flight(), 1u);
    // The lambda captures nothing and takes the body as a parameter, so the coroutine does not
    // depend on the closure, which is gone after this statement.
    testing::run_task([](http::Body& b) -> boost::asio::awaitable<int> {
      for (;;) {
        auto frame = co_await b.next_frame();
        // A failed read and the empty frame that marks the end both stop the loop, so one reader
        // serves both scripts.
        if (!frame || !frame->has_value()) co_return 0;
      }
    }(body));
    EXPECT_EQ(in_flight(), 0u) << "released at the end or the error, before the body is dropped";
  }
  {
    // Nothing reads this body, so leaving the block is the only thing that can release its use.
    GuardedBody dropped(*runtime->acquire_upstream("app-a-1"), testing::data_body({"ab"}));
    EXPECT_EQ(in_flight(), 1u);
  }
  EXPECT_EQ(in_flight(), 0u);
}

// The count must outlast the handler's return, so that a connection is not taken for idle while a
// response is still being sent.
TEST(ProxyService, TheRequestStaysInFlightUntilItsResponseBodyIsDelivered) {
  auto runtime = runtime_for_tests();
  auto watch = ConnectionWatch::create();
  // The listener port is 80 without TLS, as in the runtime's route, so the 404 below comes from
  // the unknown host alone.
  ConnectionContext context{std::nullopt, addr("127.0.0.1:5000"), runtime, watch, 80,
                            false,        ListenerKind::Public};
  auto service = proxy_service_fn(context);
  auto response = testing::run_task(service(request_with("nowhere.example")));
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(watch->in_flight(), 1u);
  auto body = testing::run_task(http::collect_body(*response.body, 1024));
  // Fatal, because the next line dereferences the result.
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "not found");
  // Read to its end is not yet delivered: the server may still hold bytes of it for the client. It is
  // delivered when the server lets the body go.
  EXPECT_EQ(watch->in_flight(), 1u);
  response.body.reset();
  EXPECT_EQ(watch->in_flight(), 0u);
}

}  // namespace
}  // namespace tolvane::proxy
