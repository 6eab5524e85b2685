// The journal's rules on a real state.db: rollout events, persisting with the phase word, failures and their
// codes, new journals, and the pinning of an intent to resolved images.

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <tolvane/agent/runtime/journal_rules.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/platform/log.hpp>
#include <tolvane/store/queue.hpp>

namespace tolvane::agent {
namespace {

using appliance::Phase;
using appliance::RolloutEvent;
using appliance::Slot;

// The appliance name used by the admissions, the lookups in row() and the new journals alike. A
// row admitted under another name would not be found by operation_by_command.
constexpr std::string_view kAppliance = "shop-1";
// Sixty-four lower-case hex characters. PinningCases sets its refusals around this form: 63 and 65
// characters fail, and so do 64 upper-case ones.
const std::string kDigest(64, 'a');

// The order here is the row order of kTable, since one index selects both. Index 4 is Switching
// and row 4 reads "....R.Q.Q", so a phase that moves here must move there as well.
constexpr std::array<Phase, 10> kPhases = {
    Phase::Accepted,  Phase::Pulling,          Phase::Starting,          Phase::WaitingReady,
    Phase::Switching, Phase::RetiringOld,      Phase::CleaningCandidate, Phase::Completed,
    Phase::Failed,    Phase::RecoveryRequired,
};
// Likewise the column order of kTable. The size is written out, and an initializer left out would
// still compile and leave a zero-valued event at the end, so add an event, its column and the size
// together.
constexpr std::array<RolloutEvent, 9> kEvents = {
    RolloutEvent::Begin,           RolloutEvent::ImagePulled,      RolloutEvent::Started,
    RolloutEvent::Ready,           RolloutEvent::IngressVerified,  RolloutEvent::OldStopped,
    RolloutEvent::CandidateFailed, RolloutEvent::CandidateRemoved, RolloutEvent::RoutingUncertain,
};

// The transition table, one row a phase and one column an event in the order above; '.' is refused, else
// the letter of the next phase: P Pulling, S Starting, W WaitingReady, X Switching, R RetiringOld,
// C CleaningCandidate, D Completed (done), F Failed, Q RecoveryRequired.
constexpr std::array<std::string_view, 10> kTable = {
    // Beg Pul Sta Rea Ing Old CFa CRe RUn
    "P.....C..",  // Accepted
    ".S....C..",  // Pulling
    "..W...C..",  // Starting
    "...X..C..",  // WaitingReady
    "....R.Q.Q",  // Switching
    ".....DQ.Q",  // RetiringOld
    ".......F.",  // CleaningCandidate
    ".........",  // Completed
    ".........",  // Failed
    ".........",  // RecoveryRequired
};

// Reads one cell as the phase the journal must reach; nullopt means the event has to be refused.
// For (4, 6), Switching with CandidateFailed, the cell is 'Q' and the answer RecoveryRequired,
// while (1, 6), the same event in Pulling, gives 'C' and CleaningCandidate.
std::optional<Phase> expected_next(std::size_t phase, std::size_t event) {
  switch (kTable[phase][event]) {
    case 'P':
      return Phase::Pulling;
    case 'S':
      return Phase::Starting;
    case 'W':
      return Phase::WaitingReady;
    case 'X':
      return Phase::Switching;
    case 'R':
      return Phase::RetiringOld;
    case 'C':
      return Phase::CleaningCandidate;
    case 'D':
      return Phase::Completed;
    case 'F':
      return Phase::Failed;
    case 'Q':
      return Phase::RecoveryRequired;
    // A letter without a case above also lands here and reads as a refusal, so a new letter in the
    // table needs its own case.
    default:
      return std::nullopt;
  }
}

// Makes an owned copy, so the result may outlive the text it came from, as when a temporary from
// serialize_journal is passed in.
store::Bytes bytes(std::string_view text) {
  auto view = store::bytes_of(text);
  return store::Bytes(view.begin(), view.end());
}

// Gives each test a directory and a state.db of its own. operation_in() admits an operation and
// brings its row to a phase, the test applies events to the returned journal, and row() reads back
// what was stored; commands_ is what ties an operation id to the command it can be looked up by.
class JournalRules : public ::testing::Test {
 protected:
  // The store is opened by the first call and kept, so the helpers and the test body work on one
  // database for the whole test.
  store::Store& db() {
    if (!store_) {
      auto opened = store::open_store(dir_.path() / "state.db", 1000);
      EXPECT_TRUE(opened) << opened.error().display();
      store_.emplace(std::move(*opened));
    }
    return *store_;
  }

  // The command text serves as id and payload, so a test needs a new text for a new operation. A
  // refused admission is recorded as a test failure and gives 0.
  std::int64_t admit(std::string command) {
    store::AdmissionRequest request{std::string(kAppliance), command, "c-" + command, bytes(command),
                                    bytes("sealed")};
    auto admission = store::accept_operation(db(), request);
    EXPECT_TRUE(admission) << admission.error().display();
    return admission ? admission->operation : 0;
  }

  // Takes the other way in, accept_local_command, with a base operation. The row is not stored
  // under the bare request id: the caller adds the prefixed id to commands_ itself, or row() will
  // not find the operation.
  std::int64_t admit_local(std::string request_id, std::int64_t base) {
    store::AdmissionRequest request{std::string(kAppliance), request_id, "", bytes(request_id),
                                    bytes("sealed")};
    auto admission = store::accept_local_command(db(), request, "restart", "postgres", base);
    EXPECT_TRUE(admission) << admission.error().display();
    return admission ? admission->operation : 0;
  }

  // The lookup goes by command and not by operation id, so each known command is tried until the
  // ids match. An operation absent from commands_ fails the expectation and gives a default
  // record, and the test goes on.
  store::OperationRecord row(std::int64_t operation) {
    // Looked up through the command ids the test admitted.
    std::optional<store::OperationRecord> found;
    for (auto command : commands_) {
      auto record = store::operation_by_command(db(), kAppliance, command);
      if (record && *record && (*record)->id == operation) found = **record;
    }
    EXPECT_TRUE(found.has_value());
    return found.value_or(store::OperationRecord{});
  }

  // A fresh operation whose row and journal stand in `phase`.
  std::pair<std::int64_t, OperationJournal> operation_in(Phase phase, Slot active = Slot::B,
                                                         Slot candidate = Slot::A) {
    // The counter keeps the command ids distinct within a test; the table test alone admits 10 * 9
    // = 90 operations into one database.
    const std::string command = "op-" + std::to_string(++count_);
    commands_.push_back(command);
    const std::int64_t id = admit(command);
    OperationJournal journal;
    journal.operation_id = id;
    journal.revision = "r1";
    journal.rollout = {active, candidate, phase};
    // A stall is planted so that the tests can tell whether an event clears it or, when refused,
    // leaves it.
    journal.stalled = appliance::Stall{5, "route-unverified"};
    // For Accepted the row stays as the admission wrote it and the journal exists only in memory.
    // Other phases go through persist_operation_journal, which stores the phase word and the
    // journal together.
    if (phase != Phase::Accepted) {
      EXPECT_TRUE(persist_operation_journal(db(), id, journal));
    }
    return {id, journal};
  }

  // Declared before store_ because members are destroyed in reverse order: the database is closed
  // before its directory is removed.
  harness::TempDir dir_;
  std::optional<store::Store> store_;
  std::vector<std::string> commands_;
  int count_ = 0;
};

// Runs all 90 pairs, each on a fresh operation, and judges the journal in memory and the stored
// row together: a refused event changes neither, an accepted one changes both to the same content.
TEST_F(JournalRules, EveryPhaseAndEventAgainstTheTable) {
  // The 123 ms at the end would be lost if the stamp were cut to whole seconds, and the check of
  // phase_started_unix_ms would show it.
  platform::FakeClock clock(1'700'000'000'123);
  for (std::size_t p = 0; p < kPhases.size(); ++p) {
    for (std::size_t e = 0; e < kEvents.size(); ++e) {
      SCOPED_TRACE(std::string(appliance::phase_name(kPhases[p])) + " + " +
                   std::string(appliance::rollout_event_name(kEvents[e])));
      auto [id, journal] = operation_in(kPhases[p]);
      // Row and journal are copied before the call, since apply_rollout_event changes the journal
      // it is given and a refusal must leave no trace in either.
      const store::OperationRecord before = row(id);
      const OperationJournal kept = journal;
      auto result = apply_rollout_event(db(), id, journal, kEvents[e], clock);
      const auto next = expected_next(p, e);
      if (!next) {
        ASSERT_FALSE(result);
        ASSERT_EQ(result.error().kind(), ApplianceError::Kind::Transition);
        // The message names phases and events as phase_name and rollout_event_name spell them,
        // such as "event Ready is invalid in Pulling", and not by the phase words kept in the row.
        EXPECT_EQ(result.error().display(), "rollout state transition: event " +
                                                std::string(appliance::rollout_event_name(kEvents[e])) +
                                                " is invalid in " +
                                                std::string(appliance::phase_name(kPhases[p])));
        EXPECT_EQ(journal, kept);
        EXPECT_EQ(row(id), before);
        continue;
      }
      ASSERT_TRUE(result) << result.error().display();
      // An event moves the phase alone; the slots stay as they were, B active and A candidate,
      // even when the rollout completes.
      EXPECT_EQ(journal.rollout, (appliance::Rollout{Slot::B, Slot::A, *next}));
      EXPECT_FALSE(journal.stalled.has_value());
      EXPECT_EQ(journal.phase_started_unix_ms, 1'700'000'000'123u);
      const store::OperationRecord after = row(id);
      EXPECT_EQ(after.phase, appliance::phase_word(*next));
      // The row holds exactly the serialized form of the journal in memory, so a caller can go on
      // with its own copy without reading the row again.
      EXPECT_EQ(after.journal, bytes(serialize_journal(journal)));
    }
  }
}

// The table allows all three pairs, so the refusal comes from the slots alone: A is both active
// and candidate. The error is the same transition error, with phase and event, that a pair refused
// by the table gives.
TEST_F(JournalRules, EqualSlotsRefuseEvenAValidPair) {
  platform::FakeClock clock(1000);
  for (auto [phase, event] : {std::pair{Phase::Accepted, RolloutEvent::Begin},
                              std::pair{Phase::Switching, RolloutEvent::IngressVerified},
                              std::pair{Phase::CleaningCandidate, RolloutEvent::CandidateRemoved}}) {
    auto [id, journal] = operation_in(phase, Slot::A, Slot::A);
    const store::OperationRecord before = row(id);
    const OperationJournal kept = journal;
    auto result = apply_rollout_event(db(), id, journal, event, clock);
    ASSERT_FALSE(result);
    ASSERT_NE(result.error().transition_error(), nullptr);
    EXPECT_EQ(*result.error().transition_error(), (appliance::TransitionError{phase, event}));
    EXPECT_EQ(journal, kept);
    EXPECT_EQ(row(id), before);
  }
}

// ImagePulled is valid in Pulling, so only the clock, one millisecond before the epoch, can refuse
// it. The journal keeps its old phase along with the row, and the caller can apply the same event
// again later.
TEST_F(JournalRules, AClockErrorWritesNothing) {
  platform::FakeClock before_epoch(-1);
  auto [id, journal] = operation_in(Phase::Pulling);
  const store::OperationRecord before = row(id);
  const OperationJournal kept = journal;
  auto result = apply_rollout_event(db(), id, journal, RolloutEvent::ImagePulled, before_epoch);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "host clock precedes epoch");
  EXPECT_EQ(journal, kept);
  EXPECT_EQ(row(id), before);
}

// Follows one database through four endings and counts the stored events after each: completed 1,
// failed 2, recovery-required still 2, finished by hand 3, local command still 3.
TEST_F(JournalRules, TerminalPhasesFinishAndRecoveryStaysActive) {
  platform::FakeClock clock(2000);
  // The count is cumulative over the whole test, so an expectation further down depends on the
  // blocks before it.
  auto events = [&] {
    auto listed = store::events_after_cursor(db(), kAppliance);
    EXPECT_TRUE(listed);
    return listed ? listed->size() : 0u;
  };

  auto [done, done_journal] = operation_in(Phase::RetiringOld);
  ASSERT_TRUE(apply_rollout_event(db(), done, done_journal, RolloutEvent::OldStopped, clock));
  EXPECT_EQ(row(done).phase, "completed");
  EXPECT_EQ(events(), 1u);
  // Completion also gives up the place of the active operation, so the lookup succeeds and finds
  // none.
  auto active = store::active_operation(db());
  ASSERT_TRUE(active);
  EXPECT_FALSE(*active);
  // A finished operation is never reopened by a later write of its journal.
  EXPECT_EQ(persist_operation_journal(db(), done, done_journal).error().kind(), ApplianceError::Kind::Store);

  auto [failed, failed_journal] = operation_in(Phase::CleaningCandidate);
  ASSERT_TRUE(apply_rollout_event(db(), failed, failed_journal, RolloutEvent::CandidateRemoved, clock));
  EXPECT_EQ(row(failed).phase, "failed");
  EXPECT_EQ(events(), 2u);

  // The table has no event that leads out of RecoveryRequired. The operation therefore still
  // counts as active and has no event yet; the test ends it with finish_operation, and only then
  // is the event added.
  auto [stuck, stuck_journal] = operation_in(Phase::Switching);
  ASSERT_TRUE(apply_rollout_event(db(), stuck, stuck_journal, RolloutEvent::RoutingUncertain, clock));
  EXPECT_EQ(row(stuck).phase, "recovery-required");
  active = store::active_operation(db());
  ASSERT_TRUE(active && *active);
  EXPECT_EQ((*active)->id, stuck);
  EXPECT_EQ(events(), 2u);
  ASSERT_TRUE(store::finish_operation(db(), stuck, false, store::bytes_of("{}")));
  EXPECT_EQ(events(), 3u);

  // A local operator command finishes without an event.
  commands_.push_back(std::string(store::kLocalCommandPrefix) + "req-1");
  // The row is stored under kLocalCommandPrefix followed by the request id, which is why that full
  // id went into commands_. The completed first operation is the base.
  const std::int64_t local = admit_local("req-1", done);
  OperationJournal local_journal = done_journal;
  local_journal.operation_id = local;
  // The copied journal stands in Completed, where every event is refused, so it is set back. The
  // new row was never written in RetiringOld and the event is still accepted: the journal passed
  // in decides, not the phase word of the row.
  local_journal.rollout.phase = Phase::RetiringOld;
  ASSERT_TRUE(apply_rollout_event(db(), local, local_journal, RolloutEvent::OldStopped, clock));
  EXPECT_EQ(row(local).phase, "completed");
  EXPECT_EQ(events(), 3u);
}

// The stored word comes from the maintenance phase here: the rollout stays in Pulling while the
// row reads "postgres-stop". Without a maintenance state there is no word to write, and the call
// is refused.
TEST_F(JournalRules, PostgresPhaseNeedsItsState) {
  auto [id, journal] = operation_in(Phase::Pulling);
  EXPECT_EQ(persist_postgres_phase(db(), id, journal).error().message(), "maintenance state missing");
  journal.postgres =
      appliance::PostgresMaintenanceState{appliance::PostgresMaintenancePhase::Stop, "pg:1", "r0"};
  ASSERT_TRUE(persist_postgres_phase(db(), id, journal));
  EXPECT_EQ(row(id).phase, "postgres-stop");
  EXPECT_EQ(row(id).journal, bytes(serialize_journal(journal)));
}

// Covers both ends of the range: a time before the epoch and one whose milliseconds do not fit 64
// bits are errors, never a wrapped or clamped value.
TEST(JournalClock, EpochAndOverflow) {
  EXPECT_EQ(now_unix_ms(platform::FakeClock(0)).value(), 0u);
  EXPECT_EQ(now_unix_ms(platform::FakeClock(1'700'000'000'999)).value(), 1'700'000'000'999u);
  EXPECT_EQ(now_unix_ms(platform::FakeClock(-1)).error().message(), "host clock precedes epoch");
  // Exactly one day before the epoch, so a negative count of whole seconds with no rest is refused
  // like the single millisecond above.
  EXPECT_EQ(now_unix_ms(platform::FakeClock(-86'400'000)).error().message(), "host clock precedes epoch");
  // 12 * 1000 + 345 = 12345; the 678,901 nanoseconds below a millisecond are dropped, not rounded.
  EXPECT_EQ(unix_ms_from_parts(12, 345'678'901).value(), 12'345u);
  // One nanosecond before the epoch. The sign of the seconds decides, or the sum would be cut to 0
  // and pass as the epoch itself.
  EXPECT_EQ(unix_ms_from_parts(-1, 999'999'999).error().message(), "host clock precedes epoch");
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const auto max_seconds = static_cast<std::int64_t>(kMax / 1000);  // 18446744073709551, rest 615 ms
  // 18446744073709551 * 1000 + 615 is exactly the largest value. One millisecond more overflows in
  // the addition, and one second more already in the multiplication.
  EXPECT_EQ(unix_ms_from_parts(max_seconds, 615'000'000).value(), kMax);
  EXPECT_EQ(unix_ms_from_parts(max_seconds, 616'000'000).error().message(), "host clock overflow");
  EXPECT_EQ(unix_ms_from_parts(max_seconds + 1, 0).error().message(), "host clock overflow");
  // Unchecked, this product would wrap to 2^64 - 1000, which still looks like a large time, so an
  // overflow cannot be told from the result being small.
  EXPECT_EQ(unix_ms_from_parts(std::numeric_limits<std::int64_t>::max(), 0).error().message(),
            "host clock overflow");
}

// A failure is kept in two forms: the journal gets a stage and a short code, the log the whole
// message. Each kind has a fixed code except Invalid, whose own message is the code.
TEST(JournalFailure, CodesAndTheLogLine) {
  // Static, because the log file is set for the whole process and is not set back after the test;
  // the directory has to last as long as something may write to it.
  static harness::TempDir log_dir;
  platform::set_log_file(log_dir.path() / "agent.log");
  struct Case {
    ApplianceError error;
    std::string_view code;
  };
  const Case cases[] = {
      {ApplianceError::store(appliance::CarriedError{"database is locked", "Database"}),
       "state-persistence-failed"},
      {ApplianceError::json(json::Error{.message = "expected value", .line = 1, .column = 1}),
       "invalid-serialized-state"},
      {ApplianceError::cipher(), "credential-unavailable"},
      {ApplianceError::transition({Phase::Pulling, RolloutEvent::Ready}), "invalid-transition"},
      {ApplianceError::host("wslc pull failed: denied"), "host-effect-failed"},
      {ApplianceError::invalid("host clock precedes epoch"), "host clock precedes epoch"},
      {ApplianceError::invalid("database changes require maintenance operation"),
       "database changes require maintenance operation"},
  };
  for (const auto& c : cases) {
    OperationJournal journal;
    journal.operation_id = 42;
    journal.rollout.phase = Phase::WaitingReady;
    record_operation_failure(journal, c.error);
    // The stage is the phase the journal stands in, even for the transition error, which itself
    // speaks of Pulling.
    EXPECT_EQ(journal.failure_stage, "waiting-ready");
    EXPECT_EQ(journal.error_code, c.code);
  }
  const std::string log = harness::read_file(log_dir.path() / "agent.log");
  // The leading space lets the search skip whatever the log puts before the message, and the line
  // break at the end shows that nothing follows it.
  EXPECT_NE(log.find(" operation 42 failed during waiting-ready: rollout state transition: event Ready is "
                     "invalid in Pulling\n"),
            std::string::npos)
      << log;
  // The log line uses display(), with the prefix of its kind, where the error code holds the bare
  // message.
  EXPECT_NE(log.find(" operation 42 failed during waiting-ready: unsupported or invalid appliance command: "
                     "host clock precedes epoch\n"),
            std::string::npos);
}

// Creates journals twice from one database, first with nothing installed and then after a
// completed rollout, to show which fields are derived anew and which are carried over.
TEST_F(JournalRules, NewJournalsFollowTheInstalledState) {
  // The first rollout of an empty appliance starts slot A.
  auto first = create_rollout_journal(db(), kAppliance, 7, "r1");
  ASSERT_TRUE(first) << first.error().display();
  // B is named active although nothing runs there, so that A becomes the candidate; `initial` is
  // what tells this case from a real change from B to A.
  EXPECT_EQ(first->rollout, (appliance::Rollout{Slot::B, Slot::A, Phase::Accepted}));
  EXPECT_TRUE(first->initial);
  EXPECT_EQ(first->operation_id, 7);
  EXPECT_EQ(first->revision, "r1");
  // Pins the stored text, including the order of the keys. A journal without a stall has no key
  // for it, while an absent postgres state is written as null.
  EXPECT_EQ(serialize_journal(*first),
            R"({"postgres":null,"failure_stage":"","error_code":"","revision":"r1","operation_id":7,)"
            R"("rollout":{"active":"B","candidate":"A","phase":"Accepted"},"initial":true,)"
            R"("phase_started_unix_ms":0,"resolved_images":{}})");
  // An operator action has no installed journal to copy yet, so it is refused where a first
  // rollout is accepted.
  EXPECT_EQ(create_operator_journal(db(), kAppliance, 8).error().display(),
            "unsupported or invalid appliance command: installed state missing");

  // After it completed, the next release goes to the slot that does not serve.
  auto [id, journal] = operation_in(Phase::RetiringOld, Slot::B, Slot::A);
  // Images and failure fields are filled in so that the journals made below can be seen to keep or
  // drop them: the next rollout starts without images, the operator action keeps them and loses
  // only the failure.
  journal.resolved_images = {{"app", "r/app@sha256:" + kDigest}, {"postgres", "r/pg@sha256:" + kDigest}};
  journal.failure_stage = "retiring-old";
  journal.error_code = "host-effect-failed";
  ASSERT_TRUE(apply_rollout_event(db(), id, journal, RolloutEvent::OldStopped, platform::FakeClock(5)));
  auto next = create_rollout_journal(db(), kAppliance, id + 1, "r2");
  ASSERT_TRUE(next);
  // The candidate that completed, A, is now the active slot, and the free slot B becomes the
  // candidate.
  EXPECT_EQ(next->rollout, (appliance::Rollout{Slot::A, Slot::B, Phase::Accepted}));
  EXPECT_FALSE(next->initial);
  EXPECT_TRUE(next->resolved_images.empty());

  // An operator action works on a copy of the installed journal, with its own id and no failure.
  auto action = create_operator_journal(db(), kAppliance, id + 2);
  ASSERT_TRUE(action);
  // Taken after the event, so the expected copy stands in Completed with the stamp of 5 ms; the
  // operator journal does not start again from Accepted.
  OperationJournal expected = journal;
  expected.operation_id = id + 2;
  expected.failure_stage.clear();
  expected.error_code.clear();
  EXPECT_EQ(*action, expected);
}

// check_resolved_images returns a copy of the intent with its images replaced by the resolved
// ones, or the first fault. Entries are judged one by one in key order, and whether the set is
// complete only after that.
TEST(ResolvedImages, PinningCases) {
  Intent intent = new_intent("shop-1");
  intent.app = App{.name = "web", .image = "reg/app:1"};
  intent.databases["postgres"] = Database{"postgres", "postgres:15", "15", {}};
  Intent with_valkey = intent;
  with_valkey.databases["valkey"] = Database{"valkey", "valkey:8", "8", {}};
  Intent without_app = intent;
  without_app.app.reset();

  // The three images carry different digests, so an image put on the wrong service would show.
  const std::string app = "docker.io/reg/app@sha256:" + kDigest;
  const std::string pg = "docker.io/library/postgres@sha256:" + std::string(64, 'b');
  const std::string vk = "docker.io/library/valkey@sha256:" + std::string(64, 'c');
  using Map = std::map<std::string, std::string>;
  struct Case {
    std::string name;
    const Intent* intent;
    Map resolved;
    std::string_view refusal;  // empty: pinned
  };
  // The rows fix the order of the checks. {app, other} lacks postgres too, yet the unknown key is
  // reported; {app tagged, postgres "x"} stops at the tag even though the intent has no app.
  const Case cases[] = {
      {"app and postgres", &intent, {{"app", app}, {"postgres", pg}}, ""},
      {"with valkey", &with_valkey, {{"app", app}, {"postgres", pg}, {"valkey", vk}}, ""},
      {"valkey not in the intent",
       &intent,
       {{"app", app}, {"postgres", pg}, {"valkey", vk}},
       "unknown resolved image"},
      {"valkey missing", &with_valkey, {{"app", app}, {"postgres", pg}}, "incomplete resolved images"},
      {"empty", &intent, {}, "incomplete resolved images"},
      {"postgres missing", &intent, {{"app", app}}, "incomplete resolved images"},
      {"no app in the intent", &without_app, {{"app", app}, {"postgres", pg}}, "app missing"},
      {"upper-case digest",
       &intent,
       {{"app", "r/a@sha256:" + std::string(64, 'A')}, {"postgres", pg}},
       "host returned unpinned image"},
      {"63 digits",
       &intent,
       {{"app", "r/a@sha256:" + std::string(63, 'a')}, {"postgres", pg}},
       "host returned unpinned image"},
      {"65 digits",
       &intent,
       {{"app", "r/a@sha256:" + std::string(65, 'a')}, {"postgres", pg}},
       "host returned unpinned image"},
      {"a tag", &intent, {{"app", "r/a:1"}, {"postgres", pg}}, "host returned unpinned image"},
      // Ascending key order: "app" is judged before "postgres", whose fault would read otherwise.
      {"first bad entry wins",
       &without_app,
       {{"app", "r/a:1"}, {"postgres", "x"}},
       "host returned unpinned image"},
      {"first bad entry wins 2", &without_app, {{"app", app}, {"postgres", "x"}}, "app missing"},
      {"an unknown key before completeness",
       &intent,
       {{"app", app}, {"other", pg}},
       "unknown resolved image"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy for comparison: the check must leave the given intent alone whether it pins or
    // refuses.
    const Intent before = *c.intent;
    auto pinned = check_resolved_images(c.resolved, *c.intent);
    EXPECT_EQ(*c.intent, before);
    if (c.refusal.empty()) {
      ASSERT_TRUE(pinned) << pinned.error().display();
      EXPECT_EQ(pinned->app->image, app);
      EXPECT_EQ(pinned->databases.at("postgres").image, pg);
      if (c.intent->databases.contains("valkey")) {
        EXPECT_EQ(pinned->databases.at("valkey").image, vk);
      }
      // Putting the pinned images into a copy of the original and comparing the whole shows that
      // no other field was changed.
      Intent expected = *c.intent;
      expected.app->image = pinned->app->image;
      for (auto& [name, database] : expected.databases)
        database.image = pinned->databases.at(name).image;
      EXPECT_EQ(*pinned, expected);
    } else {
      ASSERT_FALSE(pinned);
      EXPECT_EQ(pinned.error().kind(), ApplianceError::Kind::Invalid);
      EXPECT_EQ(pinned.error().message(), c.refusal);
    }
  }
}

}  // namespace
}  // namespace tolvane::agent
