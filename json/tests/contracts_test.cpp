// The reading contracts of the operation journal, its stall note, the container definition with its
// checks, and the listener kind, declared here as their owners declare them with the record layer.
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

namespace contracts {

namespace json = tolvane::json;
using json::Presence;
using json::Unknown;

struct Stall {
  std::uint64_t since_unix_ms = 0;
  std::string reason;
};
// The tag argument carries no data; its type alone selects the overload. Neither field names a
// Presence, so both are required, and the record's name is what type errors print, as in expected
// struct Stall.
constexpr auto json_kind(std::type_identity<Stall>) {
  return json::record("Stall", Unknown::Skip, json::field("since_unix_ms", &Stall::since_unix_ms),
                      json::field("reason", &Stall::reason));
}

// The words are listed by hand below, so a new phase needs a row there too.
enum class PostgresMaintenancePhase { Prepare, Backup, Stop, Start, Ready, Commit };
constexpr auto json_kind(std::type_identity<PostgresMaintenancePhase>) {
  using enum PostgresMaintenancePhase;
  // Words are matched with their case: Backup is read, backup is refused, and the refusal lists
  // the six words in the order given here.
  return json::unit_enum<PostgresMaintenancePhase>("PostgresMaintenancePhase", {{Prepare, "Prepare"},
                                                                                {Backup, "Backup"},
                                                                                {Stop, "Stop"},
                                                                                {Start, "Start"},
                                                                                {Ready, "Ready"},
                                                                                {Commit, "Commit"}});
}

// The initial values serve a state built in code. In JSON all three keys are required, so a state
// that gives phase alone fails on previous_image.
struct PostgresMaintenanceState {
  PostgresMaintenancePhase phase = PostgresMaintenancePhase::Prepare;
  std::string previous_image;
  std::string app_revision;
};
constexpr auto json_kind(std::type_identity<PostgresMaintenanceState>) {
  return json::record("State", Unknown::Skip, json::field("phase", &PostgresMaintenanceState::phase),
                      json::field("previous_image", &PostgresMaintenanceState::previous_image),
                      json::field("app_revision", &PostgresMaintenanceState::app_revision));
}

// A stand-in for the rollout record, which its own component declares.
struct Rollout {
  // A plain string, unlike the enumerated phase of the maintenance state, so the tables below can
  // use a or p.
  std::string phase;
  std::uint64_t generation = 0;
};
// The name given here shows up in the journal's errors: null under rollout gives expected struct
// Rollout.
constexpr auto json_kind(std::type_identity<Rollout>) {
  return json::record("Rollout", Unknown::Skip, json::field("phase", &Rollout::phase),
                      json::field("generation", &Rollout::generation));
}

// The members stand in the same order as the fields below. That field order decides the written
// text, the array form and which missing key is named first, while the initial values here are
// what absent defaulted keys fall back to.
struct OperationJournal {
  // Empty when the key is missing or null, and then written as null.
  std::optional<Stall> stalled;
  bool retirement_recovery_attempted = false;
  bool bounded_retirement_recovery_attempted = false;
  bool candidate_republish_required = false;
  std::optional<PostgresMaintenanceState> postgres;
  std::string failure_stage;
  std::string error_code;
  std::string revision;
  // Signed, so -1 is accepted and 9223372036854775808 is refused, while the unsigned
  // phase_started_unix_ms refuses -1 and reads up to 18446744073709551615.
  std::int64_t operation_id = 0;
  Rollout rollout;
  bool initial = false;
  std::uint64_t phase_started_unix_ms = 0;
  // The map writes its keys sorted and holds one value for each, so a key given twice ends with
  // its last value.
  std::map<std::string, std::string> resolved_images;
};
constexpr auto json_kind(std::type_identity<OperationJournal>) {
  using J = OperationJournal;
  // Three presence rules meet here. A field without a Presence must be given; a Defaulted one may
  // be missing but here refuses null; an Optional one takes missing or null as none. In the array
  // form Optional supplies no default: after [null] the three flags are filled in, then postgres
  // at index 4 ends the read with invalid length 4.
  return json::record(
      "Journal", Unknown::Skip, json::field("stalled", &J::stalled, Presence::Optional),
      json::field("retirement_recovery_attempted", &J::retirement_recovery_attempted, Presence::Defaulted),
      json::field("bounded_retirement_recovery_attempted", &J::bounded_retirement_recovery_attempted,
                  Presence::Defaulted),
      json::field("candidate_republish_required", &J::candidate_republish_required, Presence::Defaulted),
      json::field("postgres", &J::postgres, Presence::Optional),
      json::field("failure_stage", &J::failure_stage, Presence::Defaulted),
      json::field("error_code", &J::error_code, Presence::Defaulted),
      json::field("revision", &J::revision, Presence::Defaulted),
      json::field("operation_id", &J::operation_id, Presence::Defaulted), json::field("rollout", &J::rollout),
      json::field("initial", &J::initial),
      json::field("phase_started_unix_ms", &J::phase_started_unix_ms, Presence::Defaulted),
      json::field("resolved_images", &J::resolved_images));
}

// The alternatives are told apart by index, because the path type occurs twice: index 0 is
// Directory and index 2 is NonEmptyFile. Access by type would not compile for a path.
struct Check {
  // Directory, Volume, NonEmptyFile.
  std::variant<std::filesystem::path, std::string, std::filesystem::path> value;
};
constexpr auto json_kind(std::type_identity<Check>) {
  // The words pair with the alternatives by position, so reordering one list without the other
  // would change what a stored check means. A check is an object with one member, such as
  // {"Volume":"pgdata"}.
  return json::variant_enum("Check", &Check::value, {"Directory", "Volume", "NonEmptyFile"});
}

struct Definition {
  std::string name;
  std::string image;
  std::vector<std::string> options;
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> env_secrets;
  std::vector<std::string> command;
  std::vector<Check> checks;
  bool boot = false;
};
constexpr auto json_kind(std::type_identity<Definition>) {
  using D = Definition;
  // No field names a Presence, so all eight keys are required, even boot, whose member starts as
  // false. Unknown::Skip lets an extra key such as labels pass, with whatever JSON value it holds.
  return json::record("Definition", Unknown::Skip, json::field("name", &D::name),
                      json::field("image", &D::image), json::field("options", &D::options),
                      json::field("env", &D::env), json::field("env_secrets", &D::env_secrets),
                      json::field("command", &D::command), json::field("checks", &D::checks),
                      json::field("boot", &D::boot));
}

enum class ListenerKind { Public, Probe, Tunnel };
// The JSON words are lower case and differ from the enumerators: Probe is written as probe, and
// Public is refused as input.
constexpr auto json_kind(std::type_identity<ListenerKind>) {
  return json::unit_enum<ListenerKind>(
      "ListenerKind",
      {{ListenerKind::Public, "public"}, {ListenerKind::Probe, "probe"}, {ListenerKind::Tunnel, "tunnel"}});
}

struct Listener {
  std::string address;
  ListenerKind kind = ListenerKind::Public;
};
// The address is written before the kind, whatever order the input used.
constexpr auto json_kind(std::type_identity<Listener>) {
  return json::record("Listener", Unknown::Skip, json::field("address", &Listener::address),
                      json::field("kind", &Listener::kind));
}

// The enrollment file, a record that refuses unknown keys.
struct EnrollmentConfig {
  std::string endpoint;
  std::string tls_domain;
  // Read from a JSON string, but with its own wording on a mismatch: the number 7 gives expected
  // path string, not expected a string.
  std::filesystem::path token_file;
  std::string dns_ip;
  std::optional<std::filesystem::path> ca_file;
};
constexpr auto json_kind(std::type_identity<EnrollmentConfig>) {
  using E = EnrollmentConfig;
  // Refuse makes an extra or misspelt key an error that lists these five. ca_file is Defaulted and
  // not Optional, which lets the array form leave it off: four values are enough here, whereas an
  // Optional field left off ends the journal's array read.
  return json::record("EnrollmentConfig", Unknown::Refuse, json::field("endpoint", &E::endpoint),
                      json::field("tls_domain", &E::tls_domain), json::field("token_file", &E::token_file),
                      json::field("dns_ip", &E::dns_ip),
                      json::field("ca_file", &E::ca_file, Presence::Defaulted));
}

}  // namespace contracts

namespace tolvane::json {
namespace {

using contracts::Definition;
using contracts::EnrollmentConfig;
using contracts::Listener;
using contracts::ListenerKind;
using contracts::OperationJournal;
using contracts::Stall;
using testing::RecordCase;
using testing::run_cases;
using testing::Source;

// The shortest journal: its three required keys, given out of key order.
const std::string kMinimal = R"({"resolved_images":{},"initial":true,"rollout":{"phase":"a","generation":1})";
// kMinimal has no closing brace, so this adds a comma, the extra members and the brace. kMinimal
// is 75 characters long, which puts the first extra member at column 77; a repeated "initial"
// therefore ends at column 85, where the table expects the error.
std::string journal(const std::string& members) {
  return kMinimal + "," + members + "}";
}

// The compact text of a journal that holds only the required keys: every default, in key order.
const std::string kMinimalWritten =
    R"({"stalled":null,"retirement_recovery_attempted":false,"bounded_retirement_recovery_attempted":false,)"
    R"("candidate_republish_required":false,"postgres":null,"failure_stage":"","error_code":"","revision":"",)"
    R"("operation_id":0,"rollout":{"phase":"a","generation":1},"initial":true,"phase_started_unix_ms":0,)"
    R"("resolved_images":{}})";

// Builds an expected text by changing one part of the default one. The first match alone is
// replaced. If from does not occur, replace throws std::out_of_range, so a mistyped pattern cannot
// slip through as an unchanged text.
std::string written_with(const std::string& from, const std::string& to) {
  std::string text = kMinimalWritten;
  text.replace(text.find(from), from.size(), to);
  return text;
}

// One value for each of the 13 fields, in field order. The object in last place matters to the
// table below: cutting at the last ,{ removes exactly resolved_images and leaves 12 values.
const std::string kArray13 =
    R"([{"since_unix_ms":5,"reason":"r"},true,false,true,null,"pull","e","rev",-7,{"phase":"p","generation":2},false,9,{"a":"b"}])";

// Each row pairs an input with the compact text written back or with the error expected. Columns
// count from 1. A scalar of the wrong type is reported at its last character, so null in
// {"initial":null} gives 15; a sequence or map is reported just before its opening bracket, so
// [true] in the same place gives 11. A missing field is reported at the closing brace, which is
// column 2 for {}.
TEST(JournalContract, CaseTable) {
  // Integer limits are tried on both sides of the edge: 9223372036854775807 fits operation_id and
  // one more is an i64 error, while 18446744073709551616 exceeds u64 and is reported as floating
  // point. Rows marked TextOnly hold repeated keys, broken syntax or extra bytes around the
  // document, which are matters of the text and not of a value already parsed.
  run_cases<OperationJournal>({
      // Missing keys: the first required key in key order is named.
      {"{}", "missing field `rollout` at line 1 column 2"},
      {R"({"rollout":{"phase":"a","generation":1}})", "missing field `initial` at line 1 column 40"},
      {R"({"initial":true,"rollout":{"phase":"a","generation":1}})",
       "missing field `resolved_images` at line 1 column 55"},
      // Only the three required keys: every other field takes its absent value.
      {kMinimal + "}", kMinimalWritten},
      // Null is none for the optional records, refused for every other field.
      {journal(R"("stalled":null,"postgres":null)"), kMinimalWritten},
      {journal(R"("failure_stage":null)"), "invalid type: null, expected a string at line 1 column 96"},
      {journal(R"("initial":null)"), "duplicate field `initial` at line 1 column 85", Source::TextOnly},
      {R"({"initial":null})", "invalid type: null, expected a boolean at line 1 column 15"},
      {R"({"retirement_recovery_attempted":null})",
       "invalid type: null, expected a boolean at line 1 column 37"},
      {R"({"rollout":null})", "invalid type: null, expected struct Rollout at line 1 column 15"},
      {R"({"resolved_images":null})", "invalid type: null, expected a map at line 1 column 23"},
      // Integer kinds.
      {journal(R"("operation_id":-1)"), written_with(R"("operation_id":0)", R"("operation_id":-1)")},
      {journal(R"("operation_id":9223372036854775807)"),
       written_with(R"("operation_id":0)", R"("operation_id":9223372036854775807)")},
      {journal(R"("operation_id":9223372036854775808)"),
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 110"},
      {journal(R"("phase_started_unix_ms":-1)"),
       "invalid value: integer `-1`, expected u64 at line 1 column 102"},
      {journal(R"("phase_started_unix_ms":18446744073709551615)"),
       written_with(R"("phase_started_unix_ms":0)", R"("phase_started_unix_ms":18446744073709551615)")},
      {journal(R"("phase_started_unix_ms":18446744073709551616)"),
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 120"},
      {journal(R"("operation_id":1.0)"),
       "invalid type: floating point `1.0`, expected i64 at line 1 column 94"},
      {journal(R"("operation_id":1e3)"),
       "invalid type: floating point `1000.0`, expected i64 at line 1 column 94"},
      {journal(R"("phase_started_unix_ms":1.0)"),
       "invalid type: floating point `1.0`, expected u64 at line 1 column 103"},
      {journal(R"("phase_started_unix_ms":1e3)"),
       "invalid type: floating point `1000.0`, expected u64 at line 1 column 103"},
      {journal(R"("operation_id":"1")"), "invalid type: string \"1\", expected i64 at line 1 column 94"},
      // Type errors name what was found.
      {R"({"initial":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 16"},
      {R"({"initial":1})", "invalid type: integer `1`, expected a boolean at line 1 column 12"},
      {R"({"initial":[true]})", "invalid type: sequence, expected a boolean at line 1 column 11"},
      {R"({"initial":{}})", "invalid type: map, expected a boolean at line 1 column 11"},
      {R"({"failure_stage":false})", "invalid type: boolean `false`, expected a string at line 1 column 22"},
      {R"({"resolved_images":[]})", "invalid type: sequence, expected a map at line 1 column 19"},
      {R"({"resolved_images":{"a":1}})", "invalid type: integer `1`, expected a string at line 1 column 25"},
      {R"({"rollout":"x"})", "invalid type: string \"x\", expected struct Rollout at line 1 column 14"},
      // Keys match byte for byte; unknown keys are skipped with their whole value, which must be JSON.
      {journal(R"("Initial":false,"labels":{"deep":[1,{"x":null}],"s":"\u00e9"})"), kMinimalWritten},
      {journal(R"("labels":[1,})"), "expected value at line 1 column 89", Source::TextOnly},
      // A defined key given twice fails before its second value is read.
      {journal(R"("initial":true)"), "duplicate field `initial` at line 1 column 85", Source::TextOnly},
      {R"({"stalled":null,"stalled":)", "duplicate field `stalled` at line 1 column 25", Source::TextOnly},
      // A map with a key given twice keeps its last value.
      {R"({"resolved_images":{"web":"a","web":"b"},"initial":true,"rollout":{"phase":"a","generation":1}})",
       written_with(R"("resolved_images":{})", R"("resolved_images":{"web":"b"})")},
      // The stall note and the PostgreSQL maintenance state inside the journal.
      {journal(R"("stalled":{"reason":"slow","since_unix_ms":12,"extra":[]})"),
       written_with(R"("stalled":null)", R"("stalled":{"since_unix_ms":12,"reason":"slow"})")},
      {journal(R"("stalled":[12,"slow"])"),
       written_with(R"("stalled":null)", R"("stalled":{"since_unix_ms":12,"reason":"slow"})")},
      {journal(R"("stalled":{"reason":"slow"})"), "missing field `since_unix_ms` at line 1 column 103"},
      {journal(R"("stalled":[12])"),
       "invalid length 1, expected struct Stall with 2 elements at line 1 column 90"},
      {journal(R"("stalled":"soon")"),
       "invalid type: string \"soon\", expected struct Stall at line 1 column 92"},
      {journal(R"("postgres":{"phase":"Backup","previous_image":"pg:15","app_revision":"r1"})"),
       written_with(R"("postgres":null)",
                    R"("postgres":{"phase":"Backup","previous_image":"pg:15","app_revision":"r1"})")},
      {journal(R"("postgres":{"phase":"backup","previous_image":"pg:15","app_revision":"r1"})"),
       "unknown variant `backup`, expected one of `Prepare`, `Backup`, `Stop`, `Start`, `Ready`, `Commit` "
       "at line 1 column 104"},
      {journal(R"("postgres":{"phase":"Backup"})"), "missing field `previous_image` at line 1 column 105"},
      // The array form: all 13 values in key order.
      {kArray13,
       R"({"stalled":{"since_unix_ms":5,"reason":"r"},"retirement_recovery_attempted":true,)"
       R"("bounded_retirement_recovery_attempted":false,"candidate_republish_required":true,"postgres":null,)"
       R"("failure_stage":"pull","error_code":"e","revision":"rev","operation_id":-7,)"
       R"("rollout":{"phase":"p","generation":2},"initial":false,"phase_started_unix_ms":9,"resolved_images":{"a":"b"}})"},
      {"[]", "invalid length 0, expected struct Journal with 13 elements at line 1 column 2"},
      {kArray13.substr(0, kArray13.rfind(",{")) + "]",
       "invalid length 12, expected struct Journal with 13 elements at line 1 column 112"},
      // With "stalled" given, the three flags may not be left off: "postgres" has no default there.
      {R"([null])", "invalid length 4, expected struct Journal with 13 elements at line 1 column 6"},
      {kArray13.substr(0, kArray13.size() - 1) + ",1]", "trailing characters at line 1 column 123",
       Source::Both, "trailing characters"},
      {kArray13.substr(0, kArray13.size() - 1) + ",]", "trailing comma at line 1 column 123",
       Source::TextOnly},
      {"[null,]", "trailing comma at line 1 column 7", Source::TextOnly},
      // Document rules hold around a record too.
      {"\xef\xbb\xbf" + kMinimal + "}", "expected value at line 1 column 1", Source::TextOnly},
      {kMinimal + "}{}", "trailing characters at line 1 column 77", Source::TextOnly},
      {kMinimal + "} \n", kMinimalWritten},
      {"\"journal\"", "invalid type: string \"journal\", expected struct Journal at line 1 column 9"},
  });
}

// Keys may come in either order, but array values are taken by position: ["r",1] fails at once
// because since_unix_ms is read first and a string is not a u64.
TEST(StallContract, CaseTable) {
  // The third value in [1,"r",2] is reported at column 8, where the surplus begins. That row also
  // carries a second message, which has no position.
  run_cases<Stall>({
      {R"({"since_unix_ms":1,"reason":"r"})", R"({"since_unix_ms":1,"reason":"r"})"},
      {R"({"reason":"r","since_unix_ms":1,"note":{}})", R"({"since_unix_ms":1,"reason":"r"})"},
      {R"({})", "missing field `since_unix_ms` at line 1 column 2"},
      {R"({"since_unix_ms":1})", "missing field `reason` at line 1 column 19"},
      {R"([1,"r"])", R"({"since_unix_ms":1,"reason":"r"})"},
      {R"(["r",1])", "invalid type: string \"r\", expected u64 at line 1 column 4"},
      {R"([1])", "invalid length 1, expected struct Stall with 2 elements at line 1 column 3"},
      {R"([1,"r",2])", "trailing characters at line 1 column 8", Source::Both, "trailing characters"},
      {R"({"since_unix_ms":1,"reason":"r"}{})", "trailing characters at line 1 column 33", Source::TextOnly},
      {R"({"since_unix_ms":1,"reason":"r"}  )", R"({"since_unix_ms":1,"reason":"r"})"},
  });
}

// Written in field order without spaces, so reading it and writing it back must give the same
// text. It uses all three check words and sets boot to true, which differs from the member's
// default and so shows that the key was read.
const std::string kDefinition =
    R"({"name":"web","image":"app:1","options":["--rm"],"env":{"A":"1"},"env_secrets":{"S":"db"},)"
    R"("command":["run"],"checks":[{"Directory":"/data"},{"Volume":"pgdata"},{"NonEmptyFile":"/f"}],"boot":true})";

// Works like written_with: the first match is replaced, and a pattern that does not occur throws.
std::string definition_with(const std::string& from, const std::string& to) {
  std::string text = kDefinition;
  text.replace(text.find(from), from.size(), to);
  return text;
}

// Columns follow from kDefinition, where the first check starts at column 119: the number 7 in its
// place is reported there, and the bare word "Directory" ends at 129. The boot value starts at
// 191, so null ends at 194. An edit to kDefinition ahead of these places shifts the expected
// columns.
TEST(DefinitionContract, CaseTable) {
  // In the nesting rows labels begins at column 184 and its brackets at 193, so the 127th bracket
  // is column 319. Counting the definition's own object, that is level 128, the first one refused;
  // 126 brackets end at level 127 and are read. The brackets belong to a skipped key, so the limit
  // holds for skipped values too.
  run_cases<Definition>({
      {kDefinition, kDefinition},
      // Unknown keys are skipped with their value, whatever it holds.
      {definition_with(R"("boot":true)", R"("labels":{"a":[1,{"b":null}],"c":"d"},"boot":true)"),
       kDefinition},
      {definition_with(R"("boot":true)", R"("labels":"x","boot":true)"), kDefinition},
      {definition_with(R"("boot":true)", R"("labels":null,"boot":true)"), kDefinition},
      // "env" with one key twice keeps the later value.
      {definition_with(R"({"A":"1"})", R"({"A":"1","B":"2","A":"3"})"),
       definition_with(R"({"A":"1"})", R"({"A":"3","B":"2"})")},
      // "name" twice fails before the second value is read (here it is not even JSON).
      {R"({"name":"a","name":!!)", "duplicate field `name` at line 1 column 18", Source::TextOnly},
      // All eight keys are required, in this order.
      {R"({"boot":true})", "missing field `name` at line 1 column 13"},
      {R"({"name":"a","image":"b","options":[],"env":{},"env_secrets":{},"command":[],"checks":[]})",
       "missing field `boot` at line 1 column 88"},
      // Null is refused for every key.
      {definition_with(R"("boot":true)", R"("boot":null)"),
       "invalid type: null, expected a boolean at line 1 column 194"},
      {definition_with(R"("options":["--rm"])", R"("options":null)"),
       "invalid type: null, expected a sequence at line 1 column 44"},
      {definition_with(R"("image":"app:1")", R"("image":null)"),
       "invalid type: null, expected a string at line 1 column 26"},
      {definition_with(R"(["--rm"])", R"(["--rm",null])"),
       "invalid type: null, expected a string at line 1 column 52"},
      // Checks: one-member objects of three words.
      {definition_with(R"({"Directory":"/data"})", R"("Directory")"),
       "invalid type: unit variant, expected newtype variant at line 1 column 129"},
      {definition_with(R"({"Directory":"/data"})", R"({"Directory":"/data","Volume":"v"})"),
       "expected value at line 1 column 138", Source::Both,
       "invalid value: map, expected map with a single key"},
      {definition_with(R"({"Directory":"/data"})", R"({"File":"/data"})"),
       "unknown variant `File`, expected one of `Directory`, `Volume`, `NonEmptyFile` at line 1 column 125"},
      {definition_with(R"({"Directory":"/data"})", R"({"directory":"/data"})"),
       "unknown variant `directory`, expected one of `Directory`, `Volume`, `NonEmptyFile` at line 1 column "
       "130"},
      {definition_with(R"({"Directory":"/data"})", R"("Bogus")"),
       "unknown variant `Bogus`, expected one of `Directory`, `Volume`, `NonEmptyFile` at line 1 column 125"},
      {definition_with(R"({"Directory":"/data"})", R"({"Directory":7})"),
       "invalid type: integer `7`, expected path string at line 1 column 132"},
      {definition_with(R"({"Volume":"pgdata"})", R"({"Volume":null})"),
       "invalid type: null, expected a string at line 1 column 154"},
      {definition_with(R"({"Directory":"/data"})", R"(7)"),
       "invalid type: integer `7`, expected enum Check at line 1 column 119"},
      {definition_with(R"({"Directory":"/data"})", R"({})"), "expected value at line 1 column 120",
       Source::Both, "expected value"},
      // The array form holds all eight values in order.
      {R"(["web","app:1",["--rm"],{"A":"1"},{"S":"db"},["run"],[{"Directory":"/data"},{"Volume":"pgdata"},)"
       R"({"NonEmptyFile":"/f"}],true])",
       kDefinition},
      {R"(["web","app:1",[],{},{},[],[]])",
       "invalid length 7, expected struct Definition with 8 elements at line 1 column 30"},
      // Nesting counts from the definition's own object: 126 more levels read, 127 are too many.
      {definition_with(R"("boot":true)",
                       R"("labels":)" + std::string(126, '[') + std::string(126, ']') + R"(,"boot":true)"),
       kDefinition},
      {definition_with(R"("boot":true)",
                       R"("labels":)" + std::string(127, '[') + std::string(127, ']') + R"(,"boot":true)"),
       "recursion limit exceeded at line 1 column 319", Source::TextOnly},
  });
}

// A path can hold bytes that are not valid text. The test expects to_json, to_json_pretty and
// to_value each to report an error in place of writing such a path.
TEST(DefinitionContract, PathThatIsNotUtf8IsNotWritten) {
  // Check{} starts as its first alternative, Directory with an empty path. The fields not named
  // here keep their member defaults, which the last expected text shows as empty strings, empty
  // containers and false.
  Definition d{.name = "web", .checks = {contracts::Check{}}};
  // The byte 0xFF begins no UTF-8 sequence. The index is needed because path occurs twice in the
  // variant.
  d.checks[0].value.emplace<0>(std::filesystem::path("/data/\xff"));
  for (auto written : {to_json(d), to_json_pretty(d)}) {
    // Ends the test if text was written, since the next line asks for the error.
    ASSERT_FALSE(written);
    // No position follows the message, because this error concerns a value in memory and not a
    // place in a text.
    EXPECT_EQ(written.error().display(), "path contains invalid UTF-8 characters");
  }
  EXPECT_FALSE(to_value(d));
  // 0xC3 0xA9 is a well-formed two-byte sequence, U+00E9. Choosing index 2 also changes the
  // written word from Directory to NonEmptyFile.
  d.checks[0].value.emplace<2>(std::filesystem::path("/data/\xc3\xa9"));
  EXPECT_EQ(*to_json(d), R"({"name":"web","image":"","options":[],"env":{},"env_secrets":{},"command":[],)"
                         R"("checks":[{"NonEmptyFile":"/data/)"
                         "\xc3\xa9"
                         R"("}],"boot":false})");
}

// A kind reads from a bare word or from an object with the word as key and null as value; both are
// written back as the bare word.
TEST(ListenerKindContract, CaseTable) {
  // In {"tunnel":1} the word is known, so the value is judged and reported at column 11.
  // {"Tunnel":1} fails at column 9, the end of the key, although its value is wrong too.
  run_cases<ListenerKind>({
      {R"("tunnel")", R"("tunnel")"},
      {R"({"tunnel":null})", R"("tunnel")"},
      {R"( { "probe" : null } )", R"("probe")"},
      {R"("public")", R"("public")"},
      {R"({"tunnel":1})", "invalid type: integer `1`, expected unit at line 1 column 11"},
      {R"({"tunnel":{}})", "invalid type: map, expected unit at line 1 column 10"},
      {R"("Tunnel")",
       "unknown variant `Tunnel`, expected one of `public`, `probe`, `tunnel` at line 1 column 8"},
      {R"("Public")",
       "unknown variant `Public`, expected one of `public`, `probe`, `tunnel` at line 1 column 8"},
      // The word is judged before the member value.
      {R"({"Tunnel":1})",
       "unknown variant `Tunnel`, expected one of `public`, `probe`, `tunnel` at line 1 column 9"},
      {R"(1)", "invalid type: integer `1`, expected enum ListenerKind at line 1 column 1"},
  });
}

TEST(ListenerKindContract, WrittenAsItsWordAfterTheAddress) {
  EXPECT_EQ(*to_json(ListenerKind::Probe), R"("probe")");
  const Listener listener{"0.0.0.0:443", ListenerKind::Probe};
  EXPECT_EQ(*to_json(listener), R"({"address":"0.0.0.0:443","kind":"probe"})");
  // The pretty form has two spaces for each level, a space after the colon and no newline at the
  // end.
  EXPECT_EQ(*to_json_pretty(listener), "{\n  \"address\": \"0.0.0.0:443\",\n  \"kind\": \"probe\"\n}");
  // A snapshot held as a free value reads the same words and the same object form.
  auto back = from_value<Listener>(*parse(R"({"kind":{"tunnel":null},"address":"a"})"));
  // Stops the test before back is dereferenced if the read failed.
  ASSERT_TRUE(back);
  EXPECT_EQ(back->kind, ListenerKind::Tunnel);
  // Compares values and not text. Equality needs the same type as well as the same content, so
  // to_value must hold the kind as a string.
  EXPECT_EQ(*to_value(listener), *parse(R"({"address":"0.0.0.0:443","kind":"probe"})"));
}

// The error points at the unknown key itself: "labels" ends at column 86, ahead of its value. Keys
// are matched with their case, so Endpoint is as unknown as labels.
TEST(EnrollmentContract, UnknownKeyIsRefusedWithTheFiveKeys) {
  // The closing brace is left off so that rows can add members. The text is 77 characters long;
  // after the comma an extra key begins at column 79.
  const std::string base = R"({"endpoint":"https://e","tls_domain":"d","token_file":"/t","dns_ip":"1.1.1.1")";
  // An absent ca_file, a null one and a four-value array all come back with "ca_file":null written
  // out. The three-value array fails with invalid length 3, because dns_ip at index 3 has no
  // default.
  run_cases<EnrollmentConfig>({
      {base + "}", base + R"(,"ca_file":null})"},
      {base + R"(,"ca_file":null})", base + R"(,"ca_file":null})"},
      {base + R"(,"ca_file":"/ca.pem"})", base + R"(,"ca_file":"/ca.pem"})"},
      {base + R"(,"labels":{}})",
       "unknown field `labels`, expected one of `endpoint`, `tls_domain`, `token_file`, `dns_ip`, `ca_file` "
       "at line 1 column 86"},
      {base + R"(,"Endpoint":"x"})",
       "unknown field `Endpoint`, expected one of `endpoint`, `tls_domain`, `token_file`, `dns_ip`, "
       "`ca_file` "
       "at line 1 column 88"},
      {R"({"endpoint":"https://e","tls_domain":"d","token_file":"/t"})",
       "missing field `dns_ip` at line 1 column 59"},
      {R"({"endpoint":"https://e","tls_domain":"d","token_file":7,"dns_ip":"x"})",
       "invalid type: integer `7`, expected path string at line 1 column 55"},
      {R"(["https://e","d","/t","1.1.1.1"])", base + R"(,"ca_file":null})"},
      {R"(["https://e","d","/t","1.1.1.1",null])", base + R"(,"ca_file":null})"},
      {R"(["https://e","d","/t"])",
       "invalid length 3, expected struct EnrollmentConfig with 5 elements at line 1 column 22"},
  });
}

}  // namespace
}  // namespace tolvane::json
