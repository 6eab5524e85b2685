/*
 * Tests the conversion between an Intent and its compact JSON text in both directions. The writer
 * is held to exact texts, and the reader is then checked by writing intents, reading them back and
 * writing them again. Two tables cover hand-written input: one lists the forms the reader accepts
 * beyond what the writer produces, the other the refusals with their full messages. The helpers
 * that wrap an app or a domain in an otherwise minimal Intent have fixed prefixes, and the column
 * numbers in the refusal messages depend on their length.
 */
#include <string>

#include <gtest/gtest.h>

#include <tolvane/agent/lib/intent.hpp>

#include "intent_fixture.hpp"

namespace tolvane::agent {
namespace {

// The smallest Intent text: every required key, nothing else.
constexpr std::string_view kMinimal =
    R"({"appliance":"a","revision":"r","app_name":"","databases":{},"registries":{},"domains":{}})";

// The text put in front is 56 characters long, so the app value starts at column 57. Changing this
// prefix shifts the column in each refusal that uses it.
std::string with_app(std::string_view app) {
  return R"({"appliance":"a","revision":"r","app_name":"shop","app":)" + std::string(app) +
         R"(,"databases":{},"registries":{},"domains":{}})";
}

// The domain value starts at column 101, after a prefix of 100 characters, and the refusals built
// with this helper count from there.
std::string with_domain(std::string_view domain) {
  return R"({"appliance":"a","revision":"r","app_name":"","databases":{},"registries":{},"domains":{"x.example":)" +
         std::string(domain) + "}}";
}

constexpr std::string_view kApp =
    R"({"name":"web","image":"i","env":{},"ports":[80],"volumes":{},"files":{},"registry":null,"readiness_port":80})";

TEST(WriteIntentJson, GoldenTexts) {
  EXPECT_EQ(write_intent_json(testing::full_intent()), testing::kFullIntentJson);
  // A fresh Intent still writes all its keys: an absent adoption and app appear as null, and empty
  // maps as {}.
  EXPECT_EQ(write_intent_json(new_intent("shop-1")),
            R"({"adoption":null,"postgres_refresh":false,"appliance":"shop-1","revision":"","app_name":"",)"
            R"("app":null,"databases":{},"registries":{},"domains":{}})");

  Intent escapes = new_intent("a\"\\/\x1f\t\x7f\xc3\xa9");
  // An empty list has to come out as [], distinct from the null of an absent one.
  escapes.adoption = std::vector<appliance::Container>{};
  EXPECT_EQ(
      write_intent_json(escapes),
      "{\"adoption\":[],\"postgres_refresh\":false,\"appliance\":\"a\\\"\\\\/\\u001f\\t\x7f\xc3\xa9\","
      "\"revision\":\"\",\"app_name\":\"\",\"app\":null,\"databases\":{},\"registries\":{},\"domains\":{}}");

  // Text already in the string must survive, since the function adds to its argument and does not
  // replace it.
  std::string appended = "prefix:";
  append_intent_json(appended, new_intent("x"));
  EXPECT_EQ(appended, "prefix:" + write_intent_json(new_intent("x")));
}

TEST(ReadIntentJson, RoundTrips) {
  // The fixture leaves the app's registry and the container's generated_resolv_conf null, so this
  // variant fills both and sends their non-null forms through the reader.
  Intent with_registry = testing::full_intent();
  with_registry.app->registry = Credential{"r.example", "u", "p"};
  with_registry.adoption->front().generated_resolv_conf = "/run/files/x/resolv.conf";
  Intent no_adoption = testing::full_intent();
  no_adoption.adoption.reset();
  Intent empty_adoption = testing::full_intent();
  // emplace() leaves the optional holding an empty list, whereas reset() above leaves it holding
  // nothing.
  empty_adoption.adoption.emplace();

  // The list covers intents with nearly everything set, with defaults alone, and with an empty
  // appliance name.
  for (const Intent& intent : {testing::full_intent(), new_intent(""), new_intent("shop-1"), with_registry,
                               no_adoption, empty_adoption}) {
    const std::string text = write_intent_json(intent);
    const auto read = read_intent_json(text);
    // A failed read has no value to dereference, so the test must stop before the comparisons
    // below.
    ASSERT_TRUE(read.has_value()) << read.error().display() << "\n" << text;
    EXPECT_EQ(*read, intent) << text;
    // Comparing the second text as well catches a difference that the equality of Intent might
    // overlook.
    EXPECT_EQ(write_intent_json(*read), text);
  }
  // An empty adoption list is present, not none.
  EXPECT_NE(empty_adoption, no_adoption);
}

TEST(ReadIntentJson, AcceptedForms) {
  struct Case {
    const char* what;
    std::string text;
    std::function<void(Intent&)> expect;  // changes new_intent("a") with revision "r" into the expected value
  };
  // Expected value shared by the rows whose app text differs in form but not in meaning. It sets
  // app_name too, because with_app() writes "shop" there.
  const auto app = [](Intent& i) {
    i.app_name = "shop";
    i.app = App{.name = "web",
                .image = "i",
                .env = {},
                .ports = {80},
                .volumes = {},
                .files = {},
                .registry = std::nullopt,
                .readiness_port = 80};
  };
  // adoption, postgres_refresh and app may be left out, and unknown keys are skipped together with
  // nested values, so text from a newer agent can still be read. A name that occurs twice inside a
  // map keeps its later value. Records may also come as arrays with the values in field order; for
  // the Intent that is adoption, postgres_refresh, appliance, revision, app_name, app, databases,
  // registries, domains.
  const Case cases[] = {
      {"absent adoption, postgres_refresh and app", std::string(kMinimal), [](Intent&) {}},
      {"null adoption and app",
       R"({"adoption":null,"app":null,"appliance":"a","revision":"r","app_name":"","databases":{},"registries":{},"domains":{}})",
       [](Intent&) {}},
      {"empty adoption",
       R"({"adoption":[],"appliance":"a","revision":"r","app_name":"","databases":{},"registries":{},"domains":{}})",
       [](Intent& i) { i.adoption.emplace(); }},
      {"keys in another order and white space around",
       " \n\t{ \"domains\" : {}, \"registries\":{},\"databases\":{},\"app_name\":\"\",\"revision\":\"r\","
       "\"appliance\":\"a\",\"postgres_refresh\":true}\r\n ",
       [](Intent& i) { i.postgres_refresh = true; }},
      {"unknown keys skipped with their values",
       R"({"future":{"x":[1,{"y":null}]},"appliance":"a","revision":"r","app_name":"","databases":{},"registries":{},"domains":{},"later":"z"})",
       [](Intent&) {}},
      {"app with a key of a newer agent",
       with_app(
           R"({"name":"web","image":"i","env":{},"ports":[80],"volumes":{},"files":{},"healthcheck":{"path":"/"},"readiness_port":80})"),
       app},
      {"app without registry",
       with_app(
           R"({"name":"web","image":"i","env":{},"ports":[80],"volumes":{},"files":{},"readiness_port":80})"),
       app},
      {"env name twice keeps the later value",
       with_app(
           R"({"name":"web","image":"i","env":{"A":"1","B":"2","A":"3"},"ports":[80],"volumes":{},"files":{},"readiness_port":80})"),
       [&](Intent& i) {
         // Sets the common app first; the next line then replaces its env, so the order of the two
         // matters.
         app(i);
         // The text gives A as 1, then B, then A as 3, and the later 3 is what remains.
         i.app->env = {{"A", "3"}, {"B", "2"}};
       }},
      {"database name twice keeps the later value",
       R"({"appliance":"a","revision":"r","app_name":"","databases":{"postgres":{"engine":"x","image":"","version":"","config":{}},"postgres":{"engine":"postgres","image":"","version":"15","config":{}}},"registries":{},"domains":{}})",
       [](Intent& i) {
         // The second record replaces the first as a whole: nothing of the engine "x" or the empty
         // version is merged in.
         i.databases["postgres"] = Database{"postgres", "", "15", {}};
       }},
      {"domain with empty tls", with_domain(R"({"tls":[],"mdns":false,"http":{},"tcp":{}})"),
       [](Intent& i) { i.domains["x.example"] = Domain{}; }},
      {"domain routes",
       with_domain(R"({"tls":[0,255],"mdns":true,"http":{"/api":[1],"/":[2]},"tcp":{"a/b:1":[]}})"),
       [](Intent& i) {
         // The values are tls, mdns, http and tcp by position. In tls, 0 and 255 are the two ends
         // of the range of a byte.
         i.domains["x.example"] = Domain{{0, 255}, true, {{"/", {2}}, {"/api", {1}}}, {{"a/b:1", {}}}};
       }},
      {"array form of the Intent", R"([null,false,"a","r","",null,{},{},{}])", [](Intent&) {}},
      {"array form of the app", with_app(R"(["web","i",{},[80],{},{},null,80])"), app},
      {"array form of nested records",
       R"({"appliance":"a","revision":"r","app_name":"","databases":{"postgres":["postgres","img","15",{"k":"v"}]},"registries":{"r":["r","u","p"]},"domains":{"d":[[7],true,{},{}]}})",
       [](Intent& i) {
         i.databases["postgres"] = Database{"postgres", "img", "15", {{"k", "v"}}};
         i.registries["r"] = Credential{"r", "u", "p"};
         i.domains["d"] = Domain{{7}, true, {}, {}};
       }},
      {"file content bytes",
       with_app(
           R"({"name":"web","image":"i","env":{},"ports":[80],"volumes":{},"files":{"/f":{"content":[0,1,255],"mode":511,"uid":4294967295,"gid":0}},"readiness_port":80})"),
       [&](Intent& i) {
         app(i);
         // 255 and 4294967295 are the largest values that a u8 and a u32 hold, so this row tests
         // the accepted side of limits whose other side is in Refusals. The mode 511 is octal 777.
         i.app->files["/f"] = InlineFile{{0, 1, 255}, 511, 4294967295u, 0};
       }},
  };
  for (const auto& c : cases) {
    const auto read = read_intent_json(c.text);
    ASSERT_TRUE(read.has_value()) << c.what << ": " << read.error().display();
    // Each row starts from a fresh Intent, so changes made for one row cannot leak into the next.
    // The a and r match what the row texts give for appliance and revision.
    Intent want = new_intent("a");
    want.revision = "r";
    c.expect(want);
    EXPECT_EQ(*read, want) << c.what;
  }
}

// Holds the reader to its complete error text, position included, so a change to a message or to
// the place where an error is noticed shows up here.
TEST(ReadIntentJson, Refusals) {
  struct Case {
    const char* what;
    std::string text;
    const char* message;
  };
  // Columns count from 1 and name the last character read: in the row for port 65536 the app
  // starts at column 57, the digits fill columns 101 to 105, and the error says 105. A missing
  // field is noticed at the closing brace, and the first one in field order is named. An array
  // that ends early reports the position of the first value it cannot do without, so [] and [null]
  // both say length 2, as adoption and postgres_refresh may be absent. Unlike map names, a
  // repeated record field is refused.
  const Case cases[] = {
      {"without domains", R"({"appliance":"a","revision":"r","app_name":"","databases":{},"registries":{}})",
       "missing field `domains` at line 1 column 77"},
      {"without revision and databases", R"({"appliance":"a","app_name":"","registries":{},"domains":{}})",
       "missing field `revision` at line 1 column 60"},
      {"empty object", "{}", "missing field `appliance` at line 1 column 2"},
      {"tls as a string", with_domain(R"({"tls":"abc","mdns":false,"http":{},"tcp":{}})"),
       "invalid type: string \"abc\", expected a sequence at line 1 column 112"},
      {"content holding 256",
       with_app(
           R"({"name":"web","image":"i","env":{},"ports":[80],"volumes":{},"files":{"/f":{"content":[256],"mode":0,"uid":0,"gid":0}},"readiness_port":80})"),
       "invalid value: integer `256`, expected u8 at line 1 column 146"},
      {"content holding -1",
       with_app(
           R"({"name":"web","image":"i","env":{},"ports":[80],"volumes":{},"files":{"/f":{"content":[-1],"mode":0,"uid":0,"gid":0}},"readiness_port":80})"),
       "invalid value: integer `-1`, expected u8 at line 1 column 145"},
      {"content holding 1.0",
       with_app(
           R"({"name":"web","image":"i","env":{},"ports":[80],"volumes":{},"files":{"/f":{"content":[1.0],"mode":0,"uid":0,"gid":0}},"readiness_port":80})"),
       "invalid type: floating point `1.0`, expected u8 at line 1 column 146"},
      {"port 65536",
       with_app(
           R"({"name":"web","image":"i","env":{},"ports":[65536],"volumes":{},"files":{},"readiness_port":80})"),
       "invalid value: integer `65536`, expected u16 at line 1 column 105"},
      {"port -1",
       with_app(
           R"({"name":"web","image":"i","env":{},"ports":[-1],"volumes":{},"files":{},"readiness_port":80})"),
       "invalid value: integer `-1`, expected u16 at line 1 column 102"},
      {"mode beyond u32",
       with_app(
           R"({"name":"web","image":"i","env":{},"ports":[80],"volumes":{},"files":{"/f":{"content":[],"mode":4294967296,"uid":0,"gid":0}},"readiness_port":80})"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 162"},
      {"Name in place of name",
       with_app(
           R"({"Name":"web","image":"i","env":{},"ports":[80],"volumes":{},"files":{},"readiness_port":80})"),
       "missing field `name` at line 1 column 148"},
      {"app without readiness_port",
       with_app(R"({"name":"web","image":"i","env":{},"ports":[80],"volumes":{},"files":{}})"),
       "missing field `readiness_port` at line 1 column 128"},
      {"ports twice",
       with_app(
           R"({"name":"web","image":"i","env":{},"ports":[80],"ports":[81],"volumes":{},"files":{},"readiness_port":80})"),
       "duplicate field `ports` at line 1 column 111"},
      {"app twice", R"({"app":null,"app":null})", "duplicate field `app` at line 1 column 17"},
      {"a second value after the Intent", std::string(kMinimal) + " {}",
       "trailing characters at line 1 column 92"},
      {"empty array", "[]", "invalid length 2, expected struct Intent with 9 elements at line 1 column 2"},
      {"array form ending after adoption", "[null]",
       "invalid length 2, expected struct Intent with 9 elements at line 1 column 6"},
      {"array form ending after appliance", R"([null,false,"a"])",
       "invalid length 3, expected struct Intent with 9 elements at line 1 column 16"},
      {"array form with a tenth value", R"([null,false,"a","r","",null,{},{},{},1])",
       "trailing characters at line 1 column 38"},
      {"app as an array of seven", with_app(R"(["web","i",{},[80],{},{},null])"),
       "invalid length 7, expected struct App with 8 elements at line 1 column 86"},
      {"null revision", R"({"appliance":"a","revision":null})",
       "invalid type: null, expected a string at line 1 column 32"},
      {"null postgres_refresh", R"({"postgres_refresh":null})",
       "invalid type: null, expected a boolean at line 1 column 24"},
      {"null databases", R"({"databases":null})", "invalid type: null, expected a map at line 1 column 17"},
      {"Intent as a string", R"("x")",
       "invalid type: string \"x\", expected struct Intent at line 1 column 3"},
      {"app as a number", with_app("5"),
       "invalid type: integer `5`, expected struct App at line 1 column 57"},
      {"registry as a string",
       with_app(
           R"({"name":"web","image":"i","env":{},"ports":[80],"volumes":{},"files":{},"registry":"r","readiness_port":80})"),
       "invalid type: string \"r\", expected struct Credential at line 1 column 142"},
      {"file as a boolean",
       with_app(
           R"({"name":"web","image":"i","env":{},"ports":[80],"volumes":{},"files":{"/f":true},"readiness_port":80})"),
       "invalid type: boolean `true`, expected struct InlineFile at line 1 column 135"},
      {"database as an empty array",
       R"({"appliance":"a","revision":"r","app_name":"","databases":{"postgres":[]},"registries":{},"domains":{}})",
       "invalid length 0, expected struct Database with 4 elements at line 1 column 72"},
      {"domain as an array of three", with_domain(R"([[],false,{}])"),
       "invalid length 3, expected struct Domain with 4 elements at line 1 column 113"},
      {"credential as an array of two",
       R"({"appliance":"a","revision":"r","app_name":"","databases":{},"registries":{"r":["r","u"]},"domains":{}})",
       "invalid length 2, expected struct Credential with 3 elements at line 1 column 88"},
      {"inline file as an array of three",
       with_app(
           R"({"name":"web","image":"i","env":{},"ports":[80],"volumes":{},"files":{"/f":[[],0,0]},"readiness_port":80})"),
       "invalid length 3, expected struct InlineFile with 4 elements at line 1 column 139"},
      {"adoption container with an unknown key",
       R"({"adoption":[{"generated_resolv_conf":null,"role":"app","name":"n","image":"i","mounts":[],"env":{},"command":[],"user":"","extra":1}]})",
       "unknown field `extra`, expected one of `generated_resolv_conf`, `role`, `name`, `image`, `mounts`, "
       "`env`, `command`, `user` at line 1 column 130"},
  };
  // The loop works on the rendered message alone, so a new refusal needs just a row with its text
  // and the expected wording.
  for (const auto& c : cases) {
    const auto read = read_intent_json(c.text);
    // Reading must fail before error() may be used, so a text that is accepted by mistake ends the
    // test here.
    ASSERT_FALSE(read.has_value()) << c.what;
    EXPECT_EQ(read.error().display(), c.message) << c.what << "\n" << c.text;
  }
}

TEST(WriteIntentJson, MapsInByteOrder) {
  Intent intent = new_intent("a");
  // The app is an empty optional after new_intent(), so it needs a value before its env can be
  // set.
  intent.app = App{};
  // The keys are given out of order. By byte value / (0x2F) comes before B (0x42) and B before a
  // (0x61), whereas an order that ignored case would put a before B.
  intent.app->env = {{"B", ""}, {"a", ""}, {"/x", ""}};
  // Indexing creates the domain "d" with default values, and its routes are again added in the
  // reverse of the expected order.
  intent.domains["d"].http = {{"/api", {}}, {"/", {}}};
  const std::string text = write_intent_json(intent);
  // Searching for a fragment keeps the check on key order alone, so changes to other fields of the
  // text do not disturb it.
  EXPECT_NE(text.find(R"("env":{"/x":"","B":"","a":""})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("http":{"/":[],"/api":[]})"), std::string::npos) << text;
}

}  // namespace
}  // namespace tolvane::agent
