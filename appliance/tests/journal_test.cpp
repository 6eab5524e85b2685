/*
 * Pins the JSON form of the operation journal and of its stall record, along with the role text
 * derived from a journal view. Reading is checked through base() and journal_with(), which
 * describe the same minimal journal as a struct and as text, so a case states only what its extra
 * members change. Refusals compare the full message with its line and column. Writing is checked
 * against exact text and then read back, and the tree form must agree with the text form.
 */
#include <string>

#include <gtest/gtest.h>

#include <tolvane/appliance/journal.hpp>

namespace tolvane::appliance {
namespace {

// The smallest accepted object: rollout, initial and resolved_images have no default. It is 99
// characters long, so a second document appended to it is reported at column 100.
constexpr std::string_view kRequiredOnly =
    R"({"rollout":{"active":"A","candidate":"B","phase":"Switching"},"initial":false,"resolved_images":{}})";

// The fixed part is 69 characters, so the members begin at column 70. For example
// "failure_stage":null is 20 characters long and its null ends at column 89, the position the
// error gives. Any change to this prefix shifts the expected columns below.
std::string journal_with(std::string_view members) {
  return R"({"rollout":["A","B","Switching"],"initial":true,"resolved_images":{},)" + std::string(members) +
         "}";
}

// Must match the text in journal_with(): rollout A, B, Switching, and initial true, which is not
// the default.
OperationJournal base() {
  OperationJournal j;
  j.rollout = {Slot::A, Slot::B, Phase::Switching};
  j.initial = true;
  return j;
}

// Uses the object form of rollout, while journal_with() uses the array form; both must give the
// same value.
TEST(OperationJournalJson, RequiredKeysOnlyTakeTheDefaults) {
  const auto read = deserialize_operation_journal(kRequiredOnly);
  ASSERT_TRUE(read.has_value()) << read.error().display();
  OperationJournal want;
  want.rollout = {Slot::A, Slot::B, Phase::Switching};
  EXPECT_EQ(*read, want);
}

// Members may come in any order and unknown ones are skipped, but a repeated known member is
// refused, even when both values are null.
TEST(OperationJournalJson, Reading) {
  struct Case {
    const char* what;
    std::string text;
    std::function<void(OperationJournal&)> expect;  // applied to base(); none: refused with `error`
    const char* error;
  };
  // A null is accepted for stalled and postgres but not for strings or flags. Integers must be
  // written as integers: 1.0 and 1e3 are refused as floating point. In array form the first nine
  // members have defaults, so "[]" fails at the tenth, rollout, with length 9; a list of twelve
  // fails at resolved_images with length 12.
  const Case cases[] = {
      {"stalled null reads as absent", journal_with(R"("stalled":null)"), [](OperationJournal&) {}, ""},
      {"stalled object",
       journal_with(R"("stalled":{"since_unix_ms":1700000000000,"reason":"route-unverified"})"),
       [](OperationJournal& j) {
         j.stalled = Stall{1700000000000, "route-unverified"};
       },
       ""},
      {"stalled in array form", journal_with(R"("stalled":[5,"x"])"),
       [](OperationJournal& j) {
         j.stalled = Stall{5, "x"};
       },
       ""},
      {"operation_id -1", journal_with(R"("operation_id":-1)"),
       [](OperationJournal& j) { j.operation_id = -1; }, ""},
      {"every member",
       journal_with(
           R"("stalled":{"since_unix_ms":1,"reason":"r","extra":[]},"retirement_recovery_attempted":true,)"
           R"("bounded_retirement_recovery_attempted":true,"candidate_republish_required":true,)"
           R"("postgres":{"phase":"Backup","previous_image":"pg@sha256:1","app_revision":"rev-1","x":1},)"
           R"("failure_stage":"switching","error_code":"E1","revision":"rev-2","operation_id":42,)"
           R"("phase_started_unix_ms":18446744073709551615,"future":{"a":null})"),
       [](OperationJournal& j) {
         // The unknown "extra" member inside the stall is dropped, just as "future" is at the top
         // level.
         j.stalled = Stall{1, "r"};
         j.retirement_recovery_attempted = true;
         j.bounded_retirement_recovery_attempted = true;
         j.candidate_republish_required = true;
         // Nested state also ignores an unknown member, here "x".
         j.postgres = PostgresMaintenanceState{PostgresMaintenancePhase::Backup, "pg@sha256:1", "rev-1"};
         j.failure_stage = "switching";
         j.error_code = "E1";
         j.revision = "rev-2";
         j.operation_id = 42;
         // The largest u64, 2^64 - 1, which must survive without passing through a signed or
         // floating type.
         j.phase_started_unix_ms = 18446744073709551615u;
       },
       ""},
      {"resolved images keep the later of a repeated key",
       R"({"rollout":["A","B","Switching"],"initial":true,"resolved_images":{"app":"a@1","postgres":"p","app":"a@2"}})",
       [](OperationJournal& j) {
         // Unlike journal members, keys inside this map may repeat: "a@1" is replaced by "a@2".
         j.resolved_images = {{"app", "a@2"}, {"postgres", "p"}};
       },
       ""},
      {"array form with all thirteen values",
       R"([null,false,false,true,null,"","","rev",7,["A","B","Switching"],true,9,{"app":"x"}])",
       [](OperationJournal& j) {
         // Array values are matched by position, so the true in fourth place is this flag, after
         // stalled and the two retirement flags.
         j.candidate_republish_required = true;
         j.revision = "rev";
         j.operation_id = 7;
         j.phase_started_unix_ms = 9;
         j.resolved_images = {{"app", "x"}};
       },
       ""},
      {"empty object", "{}", nullptr, "missing field `rollout` at line 1 column 2"},
      {"without initial", R"({"rollout":["A","B","Failed"],"resolved_images":{}})", nullptr,
       "missing field `initial` at line 1 column 51"},
      {"without resolved images", R"({"rollout":["A","B","Failed"],"initial":true})", nullptr,
       "missing field `resolved_images` at line 1 column 45"},
      {"failure_stage null", journal_with(R"("failure_stage":null)"), nullptr,
       "invalid type: null, expected a string at line 1 column 89"},
      {"retirement flag null", journal_with(R"("retirement_recovery_attempted":null)"), nullptr,
       "invalid type: null, expected a boolean at line 1 column 105"},
      {"phase_started_unix_ms -1", journal_with(R"("phase_started_unix_ms":-1)"), nullptr,
       "invalid value: integer `-1`, expected u64 at line 1 column 95"},
      {"phase_started_unix_ms 1.0", journal_with(R"("phase_started_unix_ms":1.0)"), nullptr,
       "invalid type: floating point `1.0`, expected u64 at line 1 column 96"},
      {"operation_id 1e3", journal_with(R"("operation_id":1e3)"), nullptr,
       "invalid type: floating point `1000.0`, expected i64 at line 1 column 87"},
      {"operation_id beyond i64", journal_with(R"("operation_id":9223372036854775808)"), nullptr,
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 103"},
      {"initial as a string", R"({"initial":"yes"})", nullptr,
       "invalid type: string \"yes\", expected a boolean at line 1 column 16"},
      {"initial twice", R"({"initial":true,"initial":true})", nullptr,
       "duplicate field `initial` at line 1 column 25"},
      {"stalled twice, both null", R"({"stalled":null,"stalled":null})", nullptr,
       "duplicate field `stalled` at line 1 column 25"},
      {"stall without reason", journal_with(R"("stalled":{"since_unix_ms":1})"), nullptr,
       "missing field `reason` at line 1 column 98"},
      {"postgres phase outside the six",
       journal_with(R"("postgres":{"phase":"Vacuum","previous_image":"","app_revision":""})"), nullptr,
       "unknown variant `Vacuum`, expected one of `Prepare`, `Backup`, `Stop`, `Start`, `Ready`, `Commit` at "
       "line "
       "1 column 97"},
      {"postgres state without app_revision",
       journal_with(R"("postgres":{"phase":"Commit","previous_image":""})"), nullptr,
       "missing field `app_revision` at line 1 column 118"},
      {"postgres state as a string", journal_with(R"("postgres":"Commit")"), nullptr,
       "invalid type: string \"Commit\", expected struct State at line 1 column 88"},
      {"rollout phase as the store word", R"({"rollout":["A","B","waiting-ready"]})", nullptr,
       "unknown variant `waiting-ready`, expected one of `Accepted`, `Pulling`, `Starting`, `WaitingReady`, "
       "`Switching`, `RetiringOld`, `CleaningCandidate`, `Completed`, `Failed`, `RecoveryRequired` at line 1 "
       "column 35"},
      {"array form, empty", "[]", nullptr,
       "invalid length 9, expected struct Journal with 13 elements at line 1 column 2"},
      {"array form without resolved images",
       R"([null,false,false,false,null,"","","",0,["A","B","Failed"],true,0])", nullptr,
       "invalid length 12, expected struct Journal with 13 elements at line 1 column 66"},
      {"a second document", std::string(kRequiredOnly) + "[]", nullptr,
       "trailing characters at line 1 column 100"},
  };
  for (const auto& c : cases) {
    const auto read = deserialize_operation_journal(c.text);
    // Cases built with nullptr hold an empty function, which tests false and selects the refusal
    // branch. The empty lambda of the first case tests true and means that base() is expected
    // unchanged.
    if (c.expect) {
      ASSERT_TRUE(read.has_value()) << c.what << ": " << read.error().display();
      OperationJournal want = base();
      c.expect(want);
      EXPECT_EQ(*read, want) << c.what;
    } else {
      ASSERT_FALSE(read.has_value()) << c.what;
      EXPECT_EQ(read.error().display(), c.error) << c.what << "\n" << c.text;
    }
  }
}

// A missing stall and false flags are left out, whereas a missing postgres state is written as
// null and empty strings, zeros and "initial" are always written.
TEST(OperationJournalJson, WriterLeavesOutStallAndFalseFlags) {
  OperationJournal j;
  j.rollout = {Slot::B, Slot::A, Phase::Accepted};
  j.initial = true;
  j.revision = "cmd-1";
  j.operation_id = 3;
  EXPECT_EQ(
      serialize_operation_journal(j),
      R"({"postgres":null,"failure_stage":"","error_code":"","revision":"cmd-1","operation_id":3,)"
      R"("rollout":{"active":"B","candidate":"A","phase":"Accepted"},"initial":true,"phase_started_unix_ms":0,)"
      R"("resolved_images":{}})");

  j.stalled = Stall{10, "route-unverified"};
  // Only this flag is set, so the other two must still be missing from the text.
  j.bounded_retirement_recovery_attempted = true;
  j.postgres = PostgresMaintenanceState{PostgresMaintenancePhase::Ready, "pg", "rev"};
  // Given with postgres first, but the text must list "app" before "postgres", so the output does
  // not depend on insertion order.
  j.resolved_images = {{"postgres", "p"}, {"app", "a"}};
  const std::string text = serialize_operation_journal(j);
  EXPECT_EQ(
      text,
      R"({"stalled":{"since_unix_ms":10,"reason":"route-unverified"},"bounded_retirement_recovery_attempted":true,)"
      R"("postgres":{"phase":"Ready","previous_image":"pg","app_revision":"rev"},"failure_stage":"","error_code":"",)"
      R"("revision":"cmd-1","operation_id":3,"rollout":{"active":"B","candidate":"A","phase":"Accepted"},)"
      R"("initial":true,"phase_started_unix_ms":0,"resolved_images":{"app":"a","postgres":"p"}})");
  // Reading the text back must restore the left-out flags to false and give an equal journal.
  const auto back = deserialize_operation_journal(text);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(*back, j);
}

// A stall can be read on its own with the same rules as inside a journal, except that null is
// refused here because nothing can be absent at the top level.
TEST(StallJson, Reading) {
  struct Case {
    std::string text;
    // Empty when the text must be refused, and error is compared instead.
    std::optional<Stall> stall;
    const char* error;
  };
  // Both members are required. When neither is present, as in "{}", since_unix_ms is the one
  // reported.
  const Case cases[] = {
      {R"({"since_unix_ms":5,"reason":"route-unverified"})", Stall{5, "route-unverified"}, ""},
      {R"({"reason":"r","since_unix_ms":5,"note":[1,2]})", Stall{5, "r"}, ""},
      {R"([5,"r"])", Stall{5, "r"}, ""},
      {R"({"reason":"r"})", std::nullopt, "missing field `since_unix_ms` at line 1 column 14"},
      {R"({})", std::nullopt, "missing field `since_unix_ms` at line 1 column 2"},
      {R"({"since_unix_ms":5})", std::nullopt, "missing field `reason` at line 1 column 19"},
      {R"([5])", std::nullopt, "invalid length 1, expected struct Stall with 2 elements at line 1 column 3"},
      {R"(null)", std::nullopt, "invalid type: null, expected struct Stall at line 1 column 4"},
  };
  for (const auto& c : cases) {
    const auto read = deserialize_stall(c.text);
    if (c.stall) {
      ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error().display();
      EXPECT_EQ(*read, *c.stall);
    } else {
      ASSERT_FALSE(read.has_value()) << c.text;
      EXPECT_EQ(read.error().display(), c.error) << c.text;
    }
  }
  EXPECT_EQ(serialize_stall({7, "route-unverified"}), R"({"since_unix_ms":7,"reason":"route-unverified"})");
}

// The table index is cast to the enumerator, so the rows must follow the order of the enum: index
// 1 has to be Backup. The name is the form used in the journal JSON, and the word is the same name
// in lower case after "postgres-".
TEST(PostgresMaintenancePhaseText, NamesAndWords) {
  const std::pair<const char*, const char*> expected[] = {
      {"Prepare", "postgres-prepare"}, {"Backup", "postgres-backup"}, {"Stop", "postgres-stop"},
      {"Start", "postgres-start"},     {"Ready", "postgres-ready"},   {"Commit", "postgres-commit"},
  };
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const auto phase = static_cast<PostgresMaintenancePhase>(i);
    EXPECT_EQ(postgres_phase_name(phase), expected[i].first);
    EXPECT_EQ(postgres_phase_word(phase), expected[i].second);
  }
}

// A unit without the "app-" prefix is infrastructure, whatever is serving. Otherwise the serving
// unit is Active, the slot named as candidate is Candidate, and the journal's active slot is
// Draining when the phase is "retiring-old".
TEST(UnitSlotRole, ByUnitServingUnitAndOperation) {
  // Only the outer phase varies; the one inside rollout stays Switching. That a view with
  // "retiring-old" outside still yields Draining shows that the outer phase is the one consulted.
  auto view = [](std::string_view phase, std::string_view active, std::string_view candidate) {
    auto value = json::parse(R"({"phase":")" + std::string(phase) + R"(","journal":{"rollout":{"active":")" +
                             std::string(active) + R"(","candidate":")" + std::string(candidate) +
                             R"(","phase":"Switching"}}})");
    EXPECT_TRUE(value.has_value());
    return *value;
  };
  // Without a journal the slots are unknown, so even "retiring-old" must not turn app-a into
  // Draining. A null journal has to behave the same as a missing one.
  const json::Value no_journal = *json::parse(R"({"phase":"retiring-old"})");
  const json::Value null_journal = *json::parse(R"({"phase":"retiring-old","journal":null})");
  struct Case {
    std::string_view unit;
    std::optional<std::string_view> serving;
    json::Value view;
    std::string_view role;
  };
  // Two rows show precedence: app-b is the candidate but becomes Active once it is serving, and a
  // serving app-a stays Active rather than Draining during "retiring-old".
  const Case cases[] = {
      {"postgres", std::nullopt, view("switching", "A", "B"), "Infrastructure"},
      {"redis", "redis", view("switching", "A", "B"), "Infrastructure"},
      {"app", std::nullopt, view("switching", "A", "B"), "Infrastructure"},
      {"app-", std::nullopt, view("switching", "A", "B"), "Candidate"},  // any name but app-a is slot B
      {"app-b", std::nullopt, view("switching", "A", "B"), "Candidate"},
      {"app-b", "app-b", view("switching", "A", "B"), "Active"},
      {"app-a", std::nullopt, view("retiring-old", "A", "B"), "Draining"},
      {"app-a", std::nullopt, view("switching", "A", "B"), "Inactive / unknown"},
      {"app-a", "app-a", view("retiring-old", "A", "B"), "Active"},
      {"app-a", std::nullopt, view("retiring-old", "B", "A"), "Candidate"},
      {"app-x", std::nullopt, view("switching", "A", "B"), "Candidate"},  // anything but app-a is B
      {"app-a", std::nullopt, no_journal, "Inactive / unknown"},
      {"app-a", std::nullopt, null_journal, "Inactive / unknown"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(unit_slot_role(c.unit, c.serving, c.view), c.role) << c.unit;
}

// The tree and the text are produced by separate functions and must not drift apart. Both sides go
// through write_compact, so only a difference in content can fail the comparison.
TEST(JournalValue, SameKeysAsTheText) {
  OperationJournal journal = base();
  journal.candidate_republish_required = true;
  const json::Value value = journal_to_value(journal);
  EXPECT_EQ(json::write_compact(value),
            json::write_compact(*json::parse(serialize_operation_journal(journal))));
  // find() gives null for a key that is not there, which keeps a left-out stall apart from
  // postgres, a key that is present with a null value.
  EXPECT_EQ(value.find("stalled"), nullptr);
  ASSERT_NE(value.find("postgres"), nullptr);
  EXPECT_TRUE(value.find("postgres")->is_null());
}

}  // namespace
}  // namespace tolvane::appliance
