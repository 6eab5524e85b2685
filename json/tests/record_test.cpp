// The record layer beyond the four contracts: every built-in kind with its range and type rules, the
// expected-name lists, the array form with defaults, leaving keys out, the writers and the tagged
// enumeration forms.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include <tolvane/json/record.hpp>

#include "record_cases.hpp"

namespace kinds {

namespace json = tolvane::json;
using json::Presence;
using json::Unknown;

// Every field is defaulted, so a row can name just the key it tests. Writing still puts out all
// five keys: reading {"f64":2.5e-3} gives back four zeros and 0.0025.
struct Numbers {
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::int32_t i32 = 0;
  double f64 = 0;
};
constexpr auto json_kind(std::type_identity<Numbers>) {
  // The order given here is the order in which the keys are written, so the expected texts depend
  // on it.
  return json::record("Numbers", Unknown::Refuse, json::field("u8", &Numbers::u8, Presence::Defaulted),
                      json::field("u16", &Numbers::u16, Presence::Defaulted),
                      json::field("u32", &Numbers::u32, Presence::Defaulted),
                      json::field("i32", &Numbers::i32, Presence::Defaulted),
                      json::field("f64", &Numbers::f64, Presence::Defaulted));
}

struct One {
  bool a = false;
};
constexpr auto json_kind(std::type_identity<One>) {
  return json::record("One", Unknown::Refuse, json::field("a", &One::a));
}

// Two required fields: the unknown-key message joins their names with "or", and a document that
// has only "b" is refused for lack of "a".
struct Two {
  bool a = false;
  bool b = false;
};
constexpr auto json_kind(std::type_identity<Two>) {
  return json::record("Two", Unknown::Refuse, json::field("a", &Two::a), json::field("b", &Two::b));
}

struct Empty {};
constexpr auto json_kind(std::type_identity<Empty>) {
  // With no member pointer in the arguments to show which struct is meant, the record type has to
  // be named explicitly.
  return json::record<Empty>("Empty", Unknown::Refuse);
}

// One member for each kind that needs its own reading rule. The count starts at 7 rather than 0,
// so that a default taken from the struct can be told apart from a plain zero.
struct Mixed {
  std::string name;
  std::vector<std::uint8_t> bytes;
  std::optional<std::filesystem::path> path;
  std::uint32_t count = 7;
  json::Value any;
  std::optional<json::Value> maybe;
  std::vector<std::optional<bool>> flags;
};
constexpr auto json_kind(std::type_identity<Mixed>) {
  // Unknown keys are skipped here, unlike in the other records, so rows may carry an "x" and the
  // error still comes from a later or earlier part of the document. Only "name" must be present in
  // the object form: defaulted fields keep the member's initial value, and optional ones come out
  // as null.
  return json::record("Mixed", Unknown::Skip, json::field("name", &Mixed::name),
                      json::field("bytes", &Mixed::bytes, Presence::Defaulted),
                      json::field("path", &Mixed::path, Presence::Optional),
                      json::field("count", &Mixed::count, Presence::Defaulted),
                      json::field("any", &Mixed::any, Presence::Optional),
                      json::field("maybe", &Mixed::maybe, Presence::Optional),
                      json::field("flags", &Mixed::flags, Presence::Defaulted));
}

// Keys left out when they hold their default.
struct Sparse {
  std::string name;
  std::vector<std::string> tags;
  // An empty optional and a held 0 are different states: the first leaves the key out, the second
  // is written as "limit":0.
  std::optional<std::uint64_t> limit;
};
constexpr auto json_kind(std::type_identity<Sparse>) {
  // The last argument of a field is a predicate on the member, and the key is left out when it
  // returns true. Both fields that have one are also defaulted, which is what lets the shortened
  // text be read back.
  return json::record("Sparse", Unknown::Refuse, json::field("name", &Sparse::name),
                      json::field("tags", &Sparse::tags, Presence::Defaulted,
                                  [](const std::vector<std::string>& t) { return t.empty(); }),
                      json::field("limit", &Sparse::limit, Presence::Defaulted,
                                  [](const std::optional<std::uint64_t>& l) { return !l; }));
}

struct Drain {
  std::string incarnation;
};
constexpr auto json_kind(std::type_identity<Drain>) {
  // Unknown keys are refused inside the tagged form too. The message then lists `incarnation`
  // alone, without the tag key "type".
  return json::record("Drain", Unknown::Refuse, json::field("incarnation", &Drain::incarnation));
}

struct Command {
  // The position of an alternative ties it to its name in the list passed to tagged_enum: index 0
  // is "pause" with no content, index 1 is "drain". Reordering one without the other would swap
  // the meanings.
  std::variant<json::Unit, Drain> value;  // pause, drain
};
constexpr auto json_kind(std::type_identity<Command>) {
  return json::tagged_enum("Command", "type", &Command::value, {"pause", "drain"});
}

// In the tests this type is written with its namespace, because the unqualified Source there is
// the case table's enumeration.
struct Source {
  std::variant<std::string, json::Unit> value;  // volume, none
};
constexpr auto json_kind(std::type_identity<Source>) {
  // The content sits under its own key "value" instead of beside the tag, so an alternative can be
  // a bare string, which has no keys to merge with "kind". Names follow the order of the variant's
  // alternatives.
  return json::adjacent_enum("Source", "kind", "value", &Source::value, {"volume", "none"});
}

}  // namespace kinds

namespace tolvane::json {
namespace {

using testing::RecordCase;
using testing::run_cases;
using testing::Source;

TEST(RecordKinds, IntegerRangesAndTypes) {
  // An integer outside the range is an invalid value, while a number or literal of another kind is
  // an invalid type. A minus zero counts as floating point, so u8 refuses it by type and not by
  // range. In the other direction f64 accepts the integer -1 and writes it as -1.0. The column is
  // that of the value's last character: in {"u8":256} the 6 is the ninth.
  run_cases<kinds::Numbers>({
      {R"({"u8":255,"u16":65535,"u32":4294967295,"i32":-2147483648,"f64":-1})",
       R"({"u8":255,"u16":65535,"u32":4294967295,"i32":-2147483648,"f64":-1.0})"},
      {R"({"u8":256})", "invalid value: integer `256`, expected u8 at line 1 column 9"},
      {R"({"u16":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 12"},
      {R"({"u32":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
      {R"({"u16":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 9"},
      {R"({"i32":2147483648})", "invalid value: integer `2147483648`, expected i32 at line 1 column 17"},
      {R"({"i32":-2147483649})", "invalid value: integer `-2147483649`, expected i32 at line 1 column 18"},
      {R"({"u8":1.5})", "invalid type: floating point `1.5`, expected u8 at line 1 column 9"},
      {R"({"u8":-0})", "invalid type: floating point `-0.0`, expected u8 at line 1 column 8"},
      {R"({"u8":true})", "invalid type: boolean `true`, expected u8 at line 1 column 10"},
      {R"({"f64":"1"})", "invalid type: string \"1\", expected f64 at line 1 column 10"},
      {R"({"f64":2.5e-3})", R"({"u8":0,"u16":0,"u32":0,"i32":0,"f64":0.0025})"},
  });
}

TEST(RecordKinds, ExpectedNameLists) {
  // An unknown key is reported at its closing quote, here column 4, before its value is looked at;
  // the number 1 would not fit the boolean field either.
  run_cases<kinds::One>({{R"({"b":1})", "unknown field `b`, expected `a` at line 1 column 4"}});
  // A missing field is known only when the object ends, so the position is the closing brace,
  // column 10.
  run_cases<kinds::Two>({{R"({"c":1})", "unknown field `c`, expected `a` or `b` at line 1 column 4"},
                         {R"({"b":true})", "missing field `a` at line 1 column 10"}});
  // A record without fields also accepts the empty array, and is written as an object again. An
  // element in that array is refused as trailing characters and not as a wrong length.
  run_cases<kinds::Empty>(
      {{R"({})", "{}"},
       {R"({"x":1})", "unknown field `x`, there are no fields at line 1 column 4"},
       {R"([])", "{}"},
       {R"([1])", "trailing characters at line 1 column 2", Source::Both, "trailing characters"}});
}

// Errors of a document whose text must not be shown: what was found keeps its kind alone, an unknown key
// goes, and nothing of the text is left anywhere in the message.
TEST(RecordKinds, DocumentTextWithheld) {
  struct Case {
    std::string text;
    std::string withheld;
  };
  // Some texts imitate the message's own wording: one string holds ", expected a" and one key
  // holds "`, expected `". Withholding that cut the message at the first such mark would leave
  // part of the text behind. Names that come from the record, such as `a` in the duplicate field
  // message, stay, and so do lengths and positions.
  const Case cases[] = {
      {R"({"a":"s3cret, expected a"})", "invalid type: string, expected a boolean at line 1 column 25"},
      {R"("s3cret")", "invalid type: string, expected struct Two at line 1 column 8"},
      {R"([true,"s3cret"])", "invalid type: string, expected a boolean at line 1 column 14"},
      {R"({"a":123456})", "invalid type: integer, expected a boolean at line 1 column 11"},
      {R"({"a":-1.5e300})", "invalid type: floating point, expected a boolean at line 1 column 13"},
      {R"({"s3cret`, expected `x":1})", "unknown field, expected `a` or `b` at line 1 column 23"},
      {R"({"a":true,"a":true})", "duplicate field `a` at line 1 column 13"},
      {R"([true])", "invalid length 1, expected struct Two with 2 elements at line 1 column 6"},
      {R"({"a":tru)", "EOF while parsing a value at line 1 column 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = from_json<kinds::Two>(c.text);
    // The error is taken from the result below, which is valid only when the read has failed, so a
    // success must end the test here.
    ASSERT_FALSE(read.has_value());
    const Error withheld = withhold_document_text(read.error());
    EXPECT_EQ(withheld.display(), c.withheld);
    // Callers that branch on the kind must get the same answer after the text is withheld.
    EXPECT_EQ(withheld.kind, read.error().kind);
    // Checked apart from the full comparison, so that a mistaken expected string in the table
    // cannot let document text through unnoticed.
    EXPECT_EQ(withheld.display().find("s3cret"), std::string::npos);
    EXPECT_EQ(withheld.display().find("123456"), std::string::npos);
  }
  // Also for a numeric value error and an unknown key of a record without fields.
  auto big = from_json<kinds::Numbers>(R"({"u8":2560})");
  ASSERT_FALSE(big);
  // 2560 is too large for u8, so the error is about the value and not its type. The number goes,
  // but the expected type and the column of its last digit stay.
  EXPECT_EQ(withhold_document_text(big.error()).display(),
            "invalid value: integer, expected u8 at line 1 column 10");
  // The message for a record without fields has no list of names after the key, so removing the
  // key is tested for that wording as well.
  auto none = from_json<kinds::Empty>(R"({"s3cret":1})");
  ASSERT_FALSE(none);
  EXPECT_EQ(withhold_document_text(none.error()).display(),
            "unknown field, there are no fields at line 1 column 9");
}

TEST(RecordKinds, BuiltInKinds) {
  // Shared by the row that leaves out all keys but "name" and the row that gives null for "any"
  // and "maybe": both must be written alike.
  const std::string absent =
      R"({"name":"n","bytes":[],"path":null,"count":7,"any":null,"maybe":null,"flags":[]})";
  run_cases<kinds::Mixed>({
      {R"({"name":"n"})", absent},
      {R"({"name":"n","bytes":[0,1,255],"path":"/a b","count":3,"any":{"z":1,"a":[null]},"maybe":"x",)"
       R"("flags":[true,null]})",
       R"({"name":"n","bytes":[0,1,255],"path":"/a b","count":3,"any":{"a":[null],"z":1},"maybe":"x",)"
       R"("flags":[true,null]})"},
      {R"({"name":"n","bytes":[256]})", "invalid value: integer `256`, expected u8 at line 1 column 24"},
      {R"({"name":"n","bytes":"AAE="})",
       "invalid type: string \"AAE=\", expected a sequence at line 1 column 26"},
      {R"({"name":"n","bytes":{}})", "invalid type: map, expected a sequence at line 1 column 20"},
      {R"({"name":"n","path":["/a"]})", "invalid type: sequence, expected path string at line 1 column 19"},
      {R"({"name":"n","any":null,"maybe":null})", absent},
      {R"({"name":1})", "invalid type: integer `1`, expected a string at line 1 column 9"},
      {R"({"name":"a\"b\\c\n\u0001\u007f"})",
       R"({"name":"a\"b\\c\n\u0001)"
       "\x7f"
       R"(","bytes":[],"path":null,"count":7,"any":null,"maybe":null,"flags":[]})"},
      {R"({"name":"tab\there"})",
       R"({"name":"tab\there","bytes":[],"path":null,"count":7,"any":null,"maybe":null,"flags":[]})"},
      {R"({"name":2,"x":"a\u0000b\"c"})", "invalid type: integer `2`, expected a string at line 1 column 9"},
      {R"({"x":1,"name":"line\nbreak\u0000"} x)", "trailing characters at line 1 column 36",
       Source::TextOnly},
      {R"({"name":"n","count":"a\u0000\u0085\n\"\\"})",
       R"(invalid type: string "a\0\u{85}\n\"\\", expected u32 at line 1 column 41)"},
      // The array form: values left off at the end take their defaults; "path" has none there.
      {R"(["n",[1]])", "invalid length 2, expected struct Mixed with 7 elements at line 1 column 9"},
      // "any" is optional and so required in the array form; the count includes the default taken.
      {R"(["n",[1],null])", "invalid length 4, expected struct Mixed with 7 elements at line 1 column 14"},
      {R"(["n",[1],"/p",2,[3],null,[false]])",
       R"({"name":"n","bytes":[1],"path":"/p","count":2,"any":[3],"maybe":null,"flags":[false]})"},
      {R"(["n",[1],"/p",2,[3]])",
       "invalid length 5, expected struct Mixed with 7 elements at line 1 column 20"},
  });
}

TEST(RecordKinds, KeysLeftOutWhenTheyHoldTheirDefault) {
  // Both predicates hold for a fresh record, so only the required name is left.
  EXPECT_EQ(*to_json(kinds::Sparse{.name = "a"}), R"({"name":"a"})");
  // The limit is 0 and is still written, because its predicate asks whether a value is held and
  // not whether it is zero.
  EXPECT_EQ(*to_json(kinds::Sparse{.name = "a", .tags = {"x"}, .limit = 0}),
            R"({"name":"a","tags":["x"],"limit":0})");
  // The pretty writer applies the same predicates, and leaves no gap or stray comma where "tags"
  // would have stood.
  EXPECT_EQ(*to_json_pretty(kinds::Sparse{.name = "a", .tags = {}, .limit = 5}),
            "{\n  \"name\": \"a\",\n  \"limit\": 5\n}");
  // Neither missing key is an error, and the limit comes back empty rather than as 0.
  auto back = from_json<kinds::Sparse>(R"({"name":"a"})");
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->limit);
}

TEST(RecordKinds, PrettyRecordsKeepKeyOrderAndFreeValuesSortTheirs) {
  kinds::Mixed m;
  m.name = "n";
  // The keys are given as "z" then "a" to show that the nested free value is sorted even inside a
  // record that is not.
  m.any = *parse(R"({"z":[],"a":{"k":[1,{}]}})");
  m.flags = {true};
  EXPECT_EQ(*to_json_pretty(m),
            "{\n"
            "  \"name\": \"n\",\n"
            "  \"bytes\": [],\n"
            "  \"path\": null,\n"
            "  \"count\": 7,\n"
            "  \"any\": {\n"
            "    \"a\": {\n"
            "      \"k\": [\n"
            "        1,\n"
            "        {}\n"
            "      ]\n"
            "    },\n"
            "    \"z\": []\n"
            "  },\n"
            "  \"maybe\": null,\n"
            "  \"flags\": [\n"
            "    true\n"
            "  ]\n"
            "}");
  // The free value of a record sorts its keys; written pretty it is the pretty record in byte order.
  auto tree = to_value(m);
  ASSERT_TRUE(tree);
  EXPECT_EQ(
      write_compact(*tree),
      R"({"any":{"a":{"k":[1,{}]},"z":[]},"bytes":[],"count":7,"flags":[true],"maybe":null,"name":"n","path":null})");
}

TEST(RecordKinds, InternallyTaggedEnumeration) {
  // The tag may stand after the content's keys, but it is always written first. In the rows where
  // an object is refused, the position is the closing brace and not the offending part: {"type":1}
  // fails at column 10 although the 1 is at column 9. Variant names are compared with case, so
  // `Pause` is unknown.
  run_cases<kinds::Command>({
      {R"({"type":"pause"})", R"({"type":"pause"})"},
      {R"({"incarnation":"i1","type":"drain"})", R"({"type":"drain","incarnation":"i1"})"},
      {R"({"type":"drain"})", "missing field `incarnation` at line 1 column 16"},
      {R"({"type":"drain","incarnation":"i","x":1})",
       "unknown field `x`, expected `incarnation` at line 1 column 40"},
      {R"({"type":"Pause"})", "unknown variant `Pause`, expected `pause` or `drain` at line 1 column 16"},
      {R"({"incarnation":"i"})", "missing field `type` at line 1 column 19"},
      {R"({"type":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 10"},
      {R"("pause")",
       "invalid type: string \"pause\", expected internally tagged enum Command at line 1 column 7"},
  });
}

TEST(RecordKinds, AdjacentlyTaggedEnumeration) {
  // The two keys are accepted in either order, and "kind" is written first. For "none" the content
  // may be absent or null, and both are written without "value"; for "volume" it must be there. An
  // unknown key is answered with the two outer key names. Refused rows report the closing brace,
  // as in the internally tagged form.
  run_cases<kinds::Source>({
      {R"({"kind":"volume","value":"pg"})", R"({"kind":"volume","value":"pg"})"},
      {R"({"value":"pg","kind":"volume"})", R"({"kind":"volume","value":"pg"})"},
      {R"({"kind":"none"})", R"({"kind":"none"})"},
      {R"({"kind":"none","value":null})", R"({"kind":"none"})"},
      {R"({"kind":"none","value":1})", "invalid type: integer `1`, expected unit at line 1 column 25"},
      {R"({"kind":"volume"})", "missing field `value` at line 1 column 17"},
      {R"({"kind":"volume","value":2})", "invalid type: integer `2`, expected a string at line 1 column 27"},
      {R"({"kind":"disk"})", "unknown variant `disk`, expected `volume` or `none` at line 1 column 15"},
      {R"({"kind":"none","extra":1})",
       "unknown field `extra`, expected `kind` or `value` at line 1 column 25"},
  });
}

// A network settings edit: read the configuration as a free value, replace three members of its
// "ingress" object, write it back pretty. Everything else stays; every object comes out sorted.
TEST(FreeValueEdit, ConfigurationRewrite) {
  auto config = parse(R"({"state_dir":"C:\\ProgramData\\TolvaneAgent","ingress":{"public_ports":[443,80],)"
                      R"("listen_enabled":false,"bind_addresses":[],"tuning":{"b":1,"a":2.5}},"zeta":null,)"
                      R"("alpha":{"mdns_interfaces":"kept"}})");
  ASSERT_TRUE(config);
  // A reference into the tree and not a copy: the assignments below change the configuration that
  // is written at the end.
  Value& ingress = (*config)["ingress"];
  ingress["listen_enabled"] = Value(true);
  ingress["bind_addresses"] = Value(Array{Value("0.0.0.0")});
  // The key is not in "ingress" beforehand, so indexing creates it. The member of the same name
  // under "alpha" must remain "kept", which shows that the edit touches one object only.
  ingress["mdns_interfaces"] = Value(Array{Value("*")});
  EXPECT_EQ(write_json_value(*config),
            "{\n"
            "  \"alpha\": {\n"
            "    \"mdns_interfaces\": \"kept\"\n"
            "  },\n"
            "  \"ingress\": {\n"
            "    \"bind_addresses\": [\n"
            "      \"0.0.0.0\"\n"
            "    ],\n"
            "    \"listen_enabled\": true,\n"
            "    \"mdns_interfaces\": [\n"
            "      \"*\"\n"
            "    ],\n"
            "    \"public_ports\": [\n"
            "      443,\n"
            "      80\n"
            "    ],\n"
            "    \"tuning\": {\n"
            "      \"a\": 2.5,\n"
            "      \"b\": 1\n"
            "    }\n"
            "  },\n"
            "  \"state_dir\": \"C:\\\\ProgramData\\\\TolvaneAgent\",\n"
            "  \"zeta\": null\n"
            "}");
}

}  // namespace
}  // namespace tolvane::json
