/*
 * Checks that proxy records read from JSON alike by two routes, straight from text and through a
 * parsed json::Value, and that they are written back in a fixed form. Tables of cases pass through
 * run_read_cases, which feeds each text to both readers, compares the messages and then the
 * records; texts on which the routes differ get tests of their own. On the writing side, typed
 * text keeps a fixed field order while generic values come out with sorted keys. The last test
 * hands the typed text to python3 and compares digest, compact and indented output byte for byte,
 * so it needs python3 on the path and a writable /tmp.
 */
#include <array>
#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include <tolvane/proxy/snapshot_json.hpp>

#include "fixtures.hpp"

namespace tolvane::proxy {
namespace {

using namespace testing;

// The tuning object with its default values in typed field order, which is not alphabetical. Two
// tests share it: one embeds it whole in a snapshot, the other swaps a single field inside it, so
// a changed default or a reordered field shows up in both.
constexpr std::string_view kDefaultTuningTyped =
    R"({"max_request_body_bytes":0,"request_buffer_bytes":1048576,"max_spool_bytes":1073741824,)"
    R"("max_connections":4096,"connect_timeout_seconds":10,"handshake_timeout_seconds":10,)"
    R"("idle_timeout_seconds":180,"read_timeout_seconds":null,"write_timeout_seconds":null})";

// The generation is the sole required field; the lists default to empty, the probe to null and the
// tuning to its own defaults. The record is compared first, then both written forms.
TEST(SnapshotJson, GenerationAloneTakesEveryDefault) {
  auto s = snapshot_from_json(R"({"generation":3})");
  ASSERT_TRUE(s) << s.error().display();
  Snapshot want;
  want.generation = 3;
  EXPECT_EQ(*s, want);
  EXPECT_EQ(snapshot_to_json(*s), std::string(R"({"generation":3,"listeners":[],"http":[],"tcp":[],)"
                                              R"("certificates":[],"probe":null,"tuning":)") +
                                      std::string(kDefaultTuningTyped) + "}");
  // The same record as a generic value has its keys sorted at each level, so certificates comes
  // before generation, and within tuning connect_timeout_seconds comes first.
  EXPECT_EQ(json::write_compact(snapshot_to_value(*s)),
            R"({"certificates":[],"generation":3,"http":[],"listeners":[],"probe":null,"tcp":[],"tuning":)"
            R"({"connect_timeout_seconds":10,"handshake_timeout_seconds":10,"idle_timeout_seconds":180,)"
            R"("max_connections":4096,"max_request_body_bytes":0,"max_spool_bytes":1073741824,)"
            R"("read_timeout_seconds":null,"request_buffer_bytes":1048576,"write_timeout_seconds":null}})");
}

// Reading cases that both paths (text, and a value parsed from the same text) answer alike.
struct ReadCase {
  // Just a pointer: a text built at run time must be kept in a string that outlives the run over
  // the table.
  const char* text;
  // An ending star means prefix match: "trailing characters*" accepts a message that begins with
  // "trailing characters", whatever follows. It suits messages whose tail is not pinned down in
  // the table.
  std::string_view error;  // empty: reads; otherwise the bare message, or its beginning when it ends in '*'
};

// Checks one result against one case; the path argument merely labels the failure output. A failed
// ASSERT here returns from this helper alone, so the caller carries on with its next check.
template <class T>
void expect_read(const ReadCase& c, const json::Result<T>& result, const char* path) {
  if (c.error.empty()) {
    // The streamed operands are evaluated only when the expectation fails, so error() is not
    // called on a result that holds a record.
    EXPECT_TRUE(result) << path << " " << c.text << ": " << result.error().display();
    return;
  }
  ASSERT_FALSE(result) << path << " " << c.text;
  if (c.error.ends_with('*')) {
    EXPECT_TRUE(result.error().message.starts_with(c.error.substr(0, c.error.size() - 1)))
        << path << " " << c.text << ": " << result.error().message;
  } else {
    EXPECT_EQ(result.error().message, c.error) << path << " " << c.text;
  }
}

// T is deduced from the two function pointers, so both readers must yield the same record type,
// and that type needs operator== for the final comparison.
template <class T>
void run_read_cases(json::Result<T> (*from_json)(std::string_view),
                    json::Result<T> (*from_value)(const json::Value&), const std::vector<ReadCase>& cases) {
  for (const auto& c : cases) {
    auto text = from_json(c.text);
    expect_read(c, text, "text");
    // An error from the text route must carry a position, and its display must be the bare message
    // followed by " at line ". The value route is not held to this, since the table compares only
    // its message.
    if (!text) {
      EXPECT_TRUE(text.error().has_position()) << c.text;
      EXPECT_TRUE(text.error().display().starts_with(text.error().message + " at line ")) << c.text;
    }
    // Each text in a table must be complete, valid JSON even when the record reader rejects it. If
    // the generic parse fails, the ASSERT leaves this function and the remaining cases are not
    // run.
    auto parsed = json::parse(c.text);
    ASSERT_TRUE(parsed) << c.text;
    auto value = from_value(*parsed);
    expect_read(c, value, "value");
    // Reading without error is not enough: both routes must also produce equal records, which
    // catches a field dropped or defaulted by one of them.
    if (text && value) {
      EXPECT_EQ(*text, *value) << c.text;
    }
  }
}

// Records may be given as objects or as arrays in field order. In an array, missing trailing
// elements take defaults where the field has one, so [5] reads while [] fails for want of a
// generation. Unknown names and wrong types are rejected at nested levels too. The largest 64-bit
// value, 18446744073709551615, reads; one more is treated as floating point and refused, as are
// 1.0 and 1e3 despite being whole numbers.
TEST(SnapshotJson, SnapshotReading) {
  run_read_cases(
      &snapshot_from_json, &snapshot_from_value,
      {
          {R"({})", "missing field `generation`"},
          {R"({"listeners":[],"http":[],"tcp":[],"certificates":[],"probe":null,"tuning":{}})",
           "missing field `generation`"},
          {R"([5])", ""},
          {R"([5,[],[],[],[],null,{}])", ""},
          {R"([])", "invalid length 0, expected struct Snapshot with 7 elements"},
          {R"("x")", "invalid type: string \"x\", expected struct Snapshot"},
          {R"(null)", "invalid type: null, expected struct Snapshot"},
          {R"({"generation":1,"listeners":null})", "invalid type: null, expected a sequence"},
          {R"({"generation":1,"http":{}})", "invalid type: map, expected a sequence"},
          {R"({"generation":1,"tuning":null})", "invalid type: null, expected struct Tuning"},
          {R"({"generation":1,"tuning":{}})", ""},
          {R"({"generation":1,"tuning":[]})", ""},
          {R"({"generation":1,"probe":null})", ""},
          {R"({"generation":1,"comment":"x"})",
           "unknown field `comment`, expected one of `generation`, `listeners`, `http`, `tcp`, "
           "`certificates`, "
           "`probe`, `tuning`"},
          {R"({"Generation":1})", "unknown field `Generation`*"},
          {R"({"generation":18446744073709551615})", ""},
          {R"({"generation":18446744073709551616})", "invalid type: floating point*"},
          {R"({"generation":-1})", "invalid value: integer `-1`, expected u64"},
          {R"({"generation":1.0})", "invalid type: floating point*"},
          {R"({"generation":1e3})", "invalid type: floating point*"},
          {R"({"generation":"1"})", "invalid type: string \"1\", expected u64"},
          {R"({"generation":1,"listeners":[{"address":"0.0.0.0:80","kind":"public","x":1}]})",
           "unknown field `x`, expected `address` or `kind`"},
          {R"({"generation":1,"http":[{"hostname":"a","path_prefix":"/","listen_port":80,"tls":false,"slot":"a",)"
           R"("target":{"address":"127.0.0.1:1","incarnation":"i","x":null}}]})",
           "unknown field `x`, expected `address` or `incarnation`"},
          {R"({"generation":1,"tuning":{"x":1}})",
           "unknown field `x`, expected one of `max_request_body_bytes`, `request_buffer_bytes`, "
           "`max_spool_bytes`, "
           "`max_connections`, `connect_timeout_seconds`, `handshake_timeout_seconds`, "
           "`idle_timeout_seconds`, "
           "`read_timeout_seconds`, `write_timeout_seconds`"},
          {R"({"generation":1,"probe":{"target":{"address":"127.0.0.1:1","incarnation":"i"}}})",
           "missing field `slot`"},
          {R"({"generation":1,"certificates":[[]]})",
           "invalid length 0, expected struct Certificate with 3 elements"},
          {R"({"generation":1,"certificates":[["h","c","k"]]})", ""},
          {R"({"generation":1,"certificates":[["h","c","k",1]]})", "trailing characters*"},
      });
}

// An array longer than the record has fields fails on both routes; here the eighth element, 8, is
// one too many. After a complete object, text input may hold whitespace but nothing else.
TEST(SnapshotJson, ArrayFormAndTrailingValues) {
  auto s = snapshot_from_json("[5]");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, *snapshot_from_json(R"({"generation":5})"));
  auto eight = snapshot_from_json(R"([1,[],[],[],[],null,{},8])");
  ASSERT_FALSE(eight);
  EXPECT_FALSE(snapshot_from_value(*json::parse(R"([1,[],[],[],[],null,{},8])")));
  auto trailing = snapshot_from_json(R"({"generation":1} x)");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().message, "trailing characters");
  EXPECT_TRUE(snapshot_from_json(" \t\r\n{\"generation\":1}\n "));
}

// The text reader meets both occurrences of the key and reports a duplicate. In the generic value
// the later entry has replaced the earlier one, so the value reader sees just 2 and succeeds. That
// difference keeps this text out of the shared tables.
TEST(SnapshotJson, RepeatedKeyDependsOnThePath) {
  const char* text = R"({"generation":1,"generation":2})";
  auto direct = snapshot_from_json(text);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message, "duplicate field `generation`");
  auto via_value = snapshot_from_value(*json::parse(text));
  ASSERT_TRUE(via_value);
  EXPECT_EQ(via_value->generation, 2u);
}

// An address must be a literal IP and port: a host name or a leading space is a syntax error,
// while an IPv6 address may carry a numeric scope, as in [fe80::1%3]:8080. The kind is a
// case-sensitive lower-case name, or a map whose single key is that name and whose value is null.
// Neither field has a default.
TEST(SnapshotJson, ListenerReading) {
  run_read_cases(
      &listener_from_json, &listener_from_value,
      {
          {R"({"address":"0.0.0.0:80","kind":"public"})", ""},
          {R"({"kind":"tunnel","address":"127.0.0.1:9081"})", ""},
          {R"({"address":"0.0.0.0:80","kind":"Probe"})",
           "unknown variant `Probe`, expected one of `public`, `probe`, `tunnel`"},
          {R"({"address":"0.0.0.0:80","kind":{"probe":null}})", ""},
          {R"({"address":"0.0.0.0:80","kind":{"Public":null}})",
           "unknown variant `Public`, expected one of `public`, `probe`, `tunnel`"},
          {R"({"address":"0.0.0.0:80","kind":{"probe":1}})", "invalid type: integer `1`, expected unit"},
          {R"({"address":"localhost:80","kind":"public"})", "invalid socket address syntax"},
          {R"({"address":" 127.0.0.1:80","kind":"public"})", "invalid socket address syntax"},
          {R"({"address":80,"kind":"public"})", "invalid type: integer `80`, expected socket address"},
          {R"({"address":"[fe80::1%3]:8080","kind":"public"})", ""},
          {R"({"address":"0.0.0.0:80"})", "missing field `kind`"},
          {R"([])", "invalid length 0, expected struct Listener with 2 elements"},
          {R"(["0.0.0.0:80"])", "invalid length 1, expected struct Listener with 2 elements"},
          {R"(["0.0.0.0:80","probe"])", ""},
      });
}

// These shapes need separate expectations for each route: for input that is neither a string nor a
// map, the text reader says "expected value" while the value reader names the type it found.
TEST(SnapshotJson, ListenerKindOtherShapes) {
  struct Case {
    const char* text;
    // A lone star accepts any error from the text route. Unlike in ReadCase, it is compared as a
    // whole and is not a prefix mark.
    std::string_view from_text;   // message read directly from the text; empty: reads
    std::string_view from_value;  // message read from the parsed value
  };
  const Case cases[] = {
      {R"("tunnel")", "", ""},
      {R"({"tunnel":null})", "", ""},
      {R"("Tunnel")", "unknown variant `Tunnel`, expected one of `public`, `probe`, `tunnel`",
       "unknown variant `Tunnel`, expected one of `public`, `probe`, `tunnel`"},
      {R"({"tunnel":1})", "invalid type: integer `1`, expected unit",
       "invalid type: integer `1`, expected unit"},
      {R"({})", "expected value", "invalid value: map, expected map with a single key"},
      {R"({"probe":null,"tunnel":null})", "*", "invalid value: map, expected map with a single key"},
      {R"(1)", "expected value", "invalid type: integer `1`, expected string or map"},
      {R"(["probe"])", "expected value", "invalid type: sequence, expected string or map"},
      {R"(null)", "expected value", "invalid type: null, expected string or map"},
  };
  for (const auto& c : cases) {
    auto text = listener_kind_from_json(c.text);
    auto value = listener_kind_from_value(*json::parse(c.text));
    // An empty from_text stands for success on both routes, so from_value is not consulted. The
    // accepted cases all spell tunnel, which is why the expected kind can be fixed below.
    if (c.from_text.empty()) {
      ASSERT_TRUE(text) << c.text << ": " << text.error().display();
      ASSERT_TRUE(value) << c.text << ": " << value.error().display();
      EXPECT_EQ(*text, ListenerKind::Tunnel);
      EXPECT_EQ(*value, ListenerKind::Tunnel);
      continue;
    }
    ASSERT_FALSE(text) << c.text;
    if (c.from_text != "*") {
      EXPECT_EQ(text.error().message, c.from_text) << c.text;
    }
    ASSERT_FALSE(value) << c.text;
    EXPECT_EQ(value.error().message, c.from_value) << c.text;
  }
  EXPECT_EQ(json::write_compact(listener_kind_to_value(ListenerKind::Probe)), R"("probe")");
}

TEST(SnapshotJson, RouteReading) {
  // A ready-made field fragment, spliced into the object that the lambda builds.
  const std::string target = R"("target":{"address":"127.0.0.1:3000","incarnation":"i"})";
  // The extra text goes after the last field, so it must be empty or begin with its own comma.
  auto route = [&](std::string extra) {
    return R"({"hostname":"a.example","path_prefix":"/","listen_port":443,)" + target +
           R"(,"tls":true,"slot":"a")" + extra + "}";
  };
  // Named strings keep the characters alive for the c_str() pointers in the table; two of them are
  // read again after the run.
  const std::string with_port = route(R"(,"redirect_port":443)");
  const std::string port_too_big = route(R"(,"redirect_port":65536)");
  const std::string port_null = route(R"(,"redirect_port":null)");
  const std::string base = route("");
  // In object form redirect_port may be absent or null, but in array form its place must be
  // filled. Leaving it out moves the slot "a" into sixth position, where a port is expected, and
  // six elements ending in null stop short of the slot. A bad listen_port is reported even though
  // later required fields are missing, because the bad value is met first.
  run_read_cases(
      &http_route_from_json, &http_route_from_value,
      {
          {base.c_str(), ""},
          {with_port.c_str(), ""},
          {port_null.c_str(), ""},
          {port_too_big.c_str(), "invalid value: integer `65536`, expected u16"},
          {R"(["a","/",443,["127.0.0.1:1","i"],true,null,"a"])", ""},
          {R"(["a","/",443,["127.0.0.1:1","i"],true,"a"])", "invalid type: string \"a\", expected u16"},
          {R"(["a","/",443,["127.0.0.1:1","i"],true,null])",
           "invalid length 6, expected struct HttpRoute with 7 elements"},
          {R"({"hostname":"a","path_prefix":"/","listen_port":65536})",
           "invalid value: integer `65536`, expected u16"},
          {R"({"hostname":"a","path_prefix":"/","listen_port":443.0})", "invalid type: floating point*"},
          {R"({"hostname":"a","path_prefix":"/","listen_port":-1})",
           "invalid value: integer `-1`, expected u16"},
          {R"({"hostname":"a","path_prefix":"/","listen_port":1,"tls":"yes"})",
           "invalid type: string \"yes\", expected a boolean"},
      });
  // An absent redirect_port must give an empty optional, not port 0.
  auto read = http_route_from_json(base);
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->redirect_port);
  EXPECT_EQ(http_route_from_json(with_port)->redirect_port, std::optional<std::uint16_t>(443));

  // This record has no optional field, so all five array elements are required.
  run_read_cases(
      &tcp_route_from_json, &tcp_route_from_value,
      {
          {R"(["a",443,["127.0.0.1:1","i"],true,"a"])", ""},
          {R"(["a",443,["127.0.0.1:1","i"],true])",
           "invalid length 4, expected struct TcpRoute with 5 elements"},
          {R"({"hostname":"a","listen_port":443,"target":["127.0.0.1:1","i"],"tls_passthrough":true})",
           "missing field `slot`"},
      });
  // The incarnation has to be present but may be an empty string.
  run_read_cases(&endpoint_from_json, &endpoint_from_value,
                 {
                     {R"(["127.0.0.1:1"])", "invalid length 1, expected struct Endpoint with 2 elements"},
                     {R"({"address":"[::1]:9090","incarnation":""})", ""},
                 });
  run_read_cases(
      &probe_route_from_json, &probe_route_from_value,
      {
          {R"([["127.0.0.1:1","i"]])", "invalid length 1, expected struct ProbeRoute with 2 elements"},
          {R"({"slot":"a","target":{"incarnation":"i","address":"127.0.0.1:1"}})", ""},
      });
  run_read_cases(&certificate_from_json, &certificate_from_value,
                 {
                     {R"({"hostname":"a","cert_pem":"c","key_pem":"k","x":0})",
                      "unknown field `x`, expected one of `hostname`, `cert_pem`, `key_pem`"},
                 });
  // The star unwraps the Result and leaves the optional. Null is thus a successful read that
  // yields no route, not an error.
  EXPECT_FALSE(*optional_probe_route_from_value(json::Value(nullptr)));
  EXPECT_TRUE(*optional_probe_route_from_value(*json::parse(R"({"slot":"a","target":["127.0.0.1:1","i"]})")));
}

// Each tuning field has a default, so {} and [] both read. Null is accepted for the read and write
// timeouts but not for the idle timeout or the connection limit. Nine elements fill the record,
// and a tenth counts as trailing characters.
TEST(SnapshotJson, TuningReading) {
  run_read_cases(&tuning_from_json, &tuning_from_value,
                 {
                     {R"({})", ""},
                     {R"([])", ""},
                     {R"([0,1,2,3,4,5,6,7,8])", ""},
                     {R"([0,1,2,3,4,5,6,7,8,9])", "trailing characters*"},
                     {R"({"max_connections":18446744073709551615})", ""},
                     {R"({"max_connections":"1"})", "invalid type: string \"1\", expected usize"},
                     {R"({"max_connections":-1})", "invalid value: integer `-1`, expected usize"},
                     {R"({"max_connections":1.5})", "invalid type: floating point*"},
                     {R"({"max_connections":null})", "invalid type: null, expected usize"},
                     {R"({"idle_timeout_seconds":null})", "invalid type: null, expected u64"},
                     {R"({"read_timeout_seconds":null,"write_timeout_seconds":5})", ""},
                     {R"({"read_timeout_seconds":-5})", "invalid value: integer `-5`, expected u64"},
                 });
  auto t = tuning_from_json(R"({"read_timeout_seconds":30})");
  ASSERT_TRUE(t);
  Tuning want;
  want.read_timeout_seconds = 30;
  EXPECT_EQ(*t, want);
  auto text = json::to_json(*t);
  ASSERT_TRUE(text);
  std::string expected(kDefaultTuningTyped);
  // 27 is the length of the text being replaced: 22 characters for the quoted name, 1 for the
  // colon and 4 for null. A different field would need a different count.
  expected.replace(expected.find(R"("read_timeout_seconds":null)"), 27, R"("read_timeout_seconds":30)");
  EXPECT_EQ(*text, expected);
  // Four elements fill the first four fields in order, so max_connections becomes 4, and the fifth
  // field, connect_timeout_seconds, keeps its default of 10.
  auto positional = tuning_from_json("[1,2,3,4]");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->max_connections, 4u);
  EXPECT_EQ(positional->connect_timeout_seconds, 10u);
}

// Extends the base fixture with values that are easy to damage in writing or reading: the largest
// 64-bit integers, a scoped IPv6 address, non-ASCII UTF-8, quotes, backslashes and control
// characters. Both the round-trip test and the Python comparison use it.
Snapshot full_snapshot() {
  Snapshot s = base_snapshot();
  s.generation = 18446744073709551615ull;
  s.listeners.push_back({addr("[fe80::1%3]:8080"), ListenerKind::Public});
  s.tcp.push_back(tcp_route("db.example.com", 443, false));
  s.http.push_back(http_route("caf\xc3\xa9.example", "/\"quoted\"\\back\x1f\x7f/slash", 80, false));
  s.http.back().slot = "tab\there\nline\rcr\bbs\fff";
  // Zero must stay distinct from null, which is the default for this timeout.
  s.tuning.read_timeout_seconds = 0;
  s.tuning.max_connections = 18446744073709551615ull;
  return s;
}

// The record goes out as typed compact text, as a generic value and as indented text, and each
// must read back equal to the original.
TEST(SnapshotJson, BothFormsReadBackEqual) {
  const Snapshot s = full_snapshot();
  const std::string typed = snapshot_to_json(s);
  // The number must appear with all its digits; passing it through a double would round it, as a
  // double holds integers exactly only up to 2^53.
  EXPECT_TRUE(typed.starts_with(R"({"generation":18446744073709551615,"listeners":)"));
  auto back = snapshot_from_json(typed);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, s);

  const json::Value value = snapshot_to_value(s);
  EXPECT_TRUE(json::write_compact(value).starts_with(R"({"certificates":[{"cert_pem":)"));
  auto from_value = snapshot_from_value(value);
  ASSERT_TRUE(from_value) << from_value.error().display();
  EXPECT_EQ(*from_value, s);

  std::string pretty;
  snapshot_to_json_pretty(s, pretty);
  auto from_pretty = snapshot_from_json(pretty);
  ASSERT_TRUE(from_pretty) << from_pretty.error().display();
  EXPECT_EQ(*from_pretty, s);

  // Escapes: only the quote, the backslash and control characters below 0x20.
  EXPECT_NE(typed.find(R"("/\"quoted\"\\back\u001f)"
                       "\x7f"
                       R"(/slash")"),
            std::string::npos)
      << typed;
  EXPECT_NE(typed.find(R"("tab\there\nline\rcr\bbs\fff")"), std::string::npos);
  EXPECT_NE(typed.find("\"caf\xc3\xa9.example\""), std::string::npos);
  EXPECT_NE(typed.find(R"("[fe80::1%3]:8080")"), std::string::npos);
}

// Key order in the output is alphabetical and independent of the order of the initialisers:
// {"abc", true, 3} is written with active, the last member, in front. For the certificate status,
// -5 is not_before, yet not_after is written ahead of it.
TEST(SnapshotJson, StatusValues) {
  EXPECT_EQ(json::write_compact(drain_status_to_value({"abc", true, 3})),
            R"({"active":3,"fenced":true,"incarnation":"abc"})");
  EXPECT_EQ(json::write_compact(certificate_status_to_value({"Shop.example.com", -5, 1900000000, false})),
            R"({"hostname":"Shop.example.com","not_after":1900000000,"not_before":-5,"valid":false})");
  EXPECT_EQ(json::write_compact(endpoint_to_value(endpoint("[::1]:9090", "i"))),
            R"({"address":"[::1]:9090","incarnation":"i"})");
  EXPECT_EQ(json::write_compact(listener_to_value({addr("127.0.0.1:9080"), ListenerKind::Probe})),
            R"({"address":"127.0.0.1:9080","kind":"probe"})");
  EXPECT_EQ(json::write_compact(probe_route_to_value({endpoint("127.0.0.1:1", "i"), "b"})),
            R"({"slot":"b","target":{"address":"127.0.0.1:1","incarnation":"i"}})");
  // Only the beginning is compared, which covers the sorted leading keys and the explicit null for
  // an unset redirect_port.
  EXPECT_TRUE(
      json::write_compact(http_route_to_value(http_route("a", "/", 80, false)))
          .starts_with(R"({"hostname":"a","listen_port":80,"path_prefix":"/","redirect_port":null,)"));
  EXPECT_TRUE(json::write_compact(tcp_route_to_value(tcp_route("a", 1, true)))
                  .starts_with(R"({"hostname":"a","listen_port":1,"slot":"a","target":)"));
  EXPECT_EQ(json::write_compact(certificate_to_value({"h", "c", "k"})),
            R"({"cert_pem":"c","hostname":"h","key_pem":"k"})");
  EXPECT_TRUE(json::write_compact(tuning_to_value({})).starts_with(R"({"connect_timeout_seconds":10,)"));
}

// python3's json module, run on the typed text, sorts the keys and writes the same bytes as the generic
// value's compact text (the records hold only integers, strings, booleans and null).
std::string python(const std::string& script, const std::string& input) {
  // A writable array is required, because mkstemp replaces the six X characters in place with the
  // name it chose.
  char path[] = "/tmp/tv-json.XXXXXX";
  const int fd = ::mkstemp(path);
  // Empty output splits into no parts, so a failure here ends in the caller's count check and does
  // not pass unnoticed.
  if (fd < 0) return {};
  if (::write(fd, input.data(), input.size()) != static_cast<ssize_t>(input.size())) return {};
  ::close(fd);
  // The script is passed inside single quotes, so it must not contain one itself; its double
  // quotes and backslashes reach Python unchanged. The file path becomes sys.argv[1].
  const std::string command = "python3 -c '" + script + "' " + path;
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 4096> buffer;
    size_t n;
    // The byte count from fread is used throughout, because the output contains NUL bytes that
    // would cut short any handling as a C string.
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
      output.append(buffer.data(), n);
    ::pclose(pipe);
  }
  ::unlink(path);
  return output;
}

// Compares the writers with an independent JSON implementation, so that an error shared by this
// library's own writer and reader cannot hide behind a successful round trip.
TEST(SnapshotJson, DigestAndPrettyTextMatchPythonOracle) {
  // One python run for all snapshots: one typed compact text per input line (compact text holds no raw line
  // feed); per snapshot the answer is the digest, the sorted compact text and the indented text, each
  // followed by a NUL byte.
  const std::vector<Snapshot> snapshots = {full_snapshot(), base_snapshot(), Snapshot{}};
  std::string input;
  for (const Snapshot& s : snapshots)
    input += snapshot_to_json(s) + "\n";
  // Sorting applies to the hashed compact text only; the indented text keeps the key order of the
  // input, which is the typed field order. ensure_ascii=False leaves non-ASCII characters as
  // UTF-8, as the writers here do. In the C++ literals, \\0 reaches Python as the escape \0, while
  // \n is a real line break in the script.
  const std::string oracle = python(
      "import hashlib,json,sys\n"
      "out=sys.stdout.buffer\n"
      "for line in open(sys.argv[1],encoding=\"utf-8\"):\n"
      "  v=json.loads(line)\n"
      "  t=json.dumps(v,sort_keys=True,separators=(\",\",\":\"),ensure_ascii=False).encode(\"utf-8\")\n"
      "  p=json.dumps(v,indent=2,ensure_ascii=False).encode(\"utf-8\")\n"
      "  out.write(hashlib.sha256(t).hexdigest().encode()+b\"\\0\"+t+b\"\\0\"+p+b\"\\0\")\n",
      input);
  std::vector<std::string> parts;
  // Each NUL closes one part and the search resumes just after it; text after the last NUL would
  // be dropped.
  for (std::size_t start = 0, nul; (nul = oracle.find('\0', start)) != std::string::npos; start = nul + 1)
    parts.push_back(oracle.substr(start, nul - start));
  // Must stop the test on a mismatch, since the loop indexes parts without further checks. Three
  // snapshots need nine parts, and the last one, i = 2, uses indexes 6, 7 and 8.
  ASSERT_EQ(parts.size(), 3 * snapshots.size()) << oracle;
  for (std::size_t i = 0; i < snapshots.size(); ++i) {
    const json::Value value = snapshot_to_value(snapshots[i]);
    // Must equal the SHA-256 of the sorted compact text, written as lower-case hex: 32 bytes give
    // 64 characters. A change in key order, spacing or escaping would therefore change the digest
    // of an unchanged snapshot.
    const std::string digest = snapshot_digest(value);
    EXPECT_EQ(digest.size(), 64u);
    EXPECT_EQ(parts[3 * i], digest) << i;
    EXPECT_EQ(parts[3 * i + 1], json::write_compact(value)) << i;
    std::string pretty;
    snapshot_to_json_pretty(snapshots[i], pretty);
    // The pretty writer has to match Python's layout exactly, with two spaces per level and the
    // fields in typed order, not sorted.
    EXPECT_EQ(parts[3 * i + 2], pretty) << i;
  }
}

}  // namespace
}  // namespace tolvane::proxy
