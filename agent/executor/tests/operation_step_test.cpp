// The step dispatch on a real state.db against a scripted runtime: which action or event each observation
// leads to in each phase, for the first rollout and for later ones, the forced actions, the pulling step,
// the routing check and its stall, the retirement retry, and the operator phases.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "executor_fixture.hpp"

namespace tolvane::agent::testing {
namespace {

constexpr std::optional<Slot> kNone = std::nullopt;

// In order: the old slot runs, the candidate is known, the candidate is ready, and the slot the
// ingress routes to. seen(true, true, false, Slot::A) is a candidate that has started but isn't
// ready while A still serves.
SlotObservation seen(bool running, bool known, bool ready, std::optional<Slot> routed) {
  return SlotObservation{running, known, ready, routed};
}

// Compares whole lines, so a call with arguments must be given with them: "published app-a"
// matches and "published" does not.
bool called(const ScriptedRuntime& runtime, std::string_view call) {
  return std::ranges::find(runtime.calls, call) != runtime.calls.end();
}

// An appliance with an installed release in slot A (unless `initial`) and a rollout standing in `phase`.
struct Standing {
  // The release is installed before the new operation is admitted, so the rollout finds something
  // to replace. With `initial` nothing is installed and `installed` stays 0. The record is read
  // last, so `before` holds the journal that was just written.
  explicit Standing(Phase phase, bool initial = false) {
    if (!initial) installed = appliance.install(release_intent("r1"), Slot::A);
    id = appliance.admit(release_intent("r2"));
    journal = appliance.journal_in(phase, initial);
    appliance.stand(id, journal);
    before = appliance.record(id);
  }
  // "Writes nothing": the phase word and the journal bytes are those of before the step.
  void expect_unchanged() {
    const store::OperationRecord after = appliance.record(id);
    EXPECT_EQ(after.phase, before.phase);
    EXPECT_EQ(after.journal, before.journal);
  }

  TestAppliance appliance;
  std::int64_t installed = 0;
  std::int64_t id = 0;
  OperationJournal journal;
  // A test that writes another journal after construction must read this again, or
  // expect_unchanged() compares with the wrong bytes.
  store::OperationRecord before;
};

// The two optional fields together give the outcome. An action with a phase is an effect that
// succeeded; a phase alone is an event taken from the observation without an effect; neither means
// the step holds and leaves the record as it was.
struct DecisionRow {
  std::string_view name;
  bool initial;
  Phase phase;
  SlotObservation observation;
  std::optional<RolloutAction> action;  // the action asked; none when the step runs no action
  std::optional<Phase> after;           // the phase the step leaves; none when it writes nothing
};

// Later rollouts: slot A serves the installed release and is active, B is the candidate. The first
// rollout: B active (nothing there), A the candidate.
const std::vector<DecisionRow> kDecisionRows = {
    {"later/starting: start the candidate", false, Phase::Starting, seen(true, false, false, Slot::A),
     RolloutAction::StartCandidate, Phase::WaitingReady},
    {"later/starting: candidate known marks it started", false, Phase::Starting,
     seen(true, true, false, Slot::A), std::nullopt, Phase::WaitingReady},
    {"later/starting: candidate already routed holds", false, Phase::Starting,
     seen(true, true, true, Slot::B), std::nullopt, std::nullopt},
    {"later/starting: old slot not running holds", false, Phase::Starting, seen(false, false, false, Slot::A),
     std::nullopt, std::nullopt},
    {"later/waiting: await readiness", false, Phase::WaitingReady, seen(true, true, false, Slot::A),
     RolloutAction::AwaitReady, Phase::Switching},
    {"later/waiting: ready while the old slot serves", false, Phase::WaitingReady,
     seen(true, true, true, Slot::A), RolloutAction::AwaitReady, Phase::Switching},
    {"later/waiting: candidate vanished fails it", false, Phase::WaitingReady,
     seen(true, false, false, Slot::A), std::nullopt, Phase::CleaningCandidate},
    {"later/waiting: old slot not running holds", false, Phase::WaitingReady,
     seen(false, true, false, Slot::A), std::nullopt, std::nullopt},
    {"later/waiting: candidate already serving is forced", false, Phase::WaitingReady,
     seen(true, true, true, Slot::B), RolloutAction::AwaitReady, Phase::Switching},
    {"later/switching: routed to the candidate verifies", false, Phase::Switching,
     seen(true, true, true, Slot::B), std::nullopt, Phase::RetiringOld},
    {"later/switching: switch the ingress", false, Phase::Switching, seen(true, true, true, Slot::A),
     RolloutAction::SwitchIngress, Phase::RetiringOld},
    {"later/switching: candidate not ready holds", false, Phase::Switching, seen(true, true, false, Slot::A),
     std::nullopt, std::nullopt},
    {"later/switching: old slot gone holds", false, Phase::Switching, seen(false, true, true, Slot::A),
     std::nullopt, std::nullopt},
    {"later/retiring: stop the old slot", false, Phase::RetiringOld, seen(true, true, true, Slot::B),
     RolloutAction::RetireOld, Phase::Completed},
    {"later/retiring: an absent old slot is retired too", false, Phase::RetiringOld,
     seen(false, true, true, Slot::B), RolloutAction::RetireOld, Phase::Completed},
    {"later/retiring: routed to the old slot holds", false, Phase::RetiringOld,
     seen(true, true, true, Slot::A), std::nullopt, std::nullopt},
    {"later/cleaning: remove the candidate", false, Phase::CleaningCandidate,
     seen(true, false, false, Slot::A), RolloutAction::RemoveCandidate, Phase::Failed},
    {"later/cleaning: candidate routed holds", false, Phase::CleaningCandidate,
     seen(true, true, true, Slot::B), std::nullopt, std::nullopt},
    {"first/starting: start the candidate", true, Phase::Starting, seen(false, false, false, kNone),
     RolloutAction::StartCandidate, Phase::WaitingReady},
    {"first/starting: candidate known marks it started", true, Phase::Starting,
     seen(false, true, false, kNone), std::nullopt, Phase::WaitingReady},
    {"first/waiting: await readiness", true, Phase::WaitingReady, seen(false, true, false, kNone),
     RolloutAction::AwaitReady, Phase::Switching},
    {"first/waiting: candidate vanished fails it", true, Phase::WaitingReady,
     seen(false, false, false, kNone), std::nullopt, Phase::CleaningCandidate},
    {"first/switching: candidate not ready is blocked", true, Phase::Switching,
     seen(false, true, false, kNone), std::nullopt, std::nullopt},
    {"first/switching: nothing routed switches", true, Phase::Switching, seen(false, true, true, kNone),
     RolloutAction::SwitchIngress, Phase::RetiringOld},
    {"first/switching: routed elsewhere switches", true, Phase::Switching, seen(false, true, true, Slot::B),
     RolloutAction::SwitchIngress, Phase::RetiringOld},
    {"first/switching: routed to the candidate verifies", true, Phase::Switching,
     seen(false, true, true, Slot::A), std::nullopt, Phase::RetiringOld},
    {"first/retiring: retire", true, Phase::RetiringOld, seen(false, true, true, Slot::A),
     RolloutAction::RetireOld, Phase::Completed},
    {"first/retiring: unrouted is blocked", true, Phase::RetiringOld, seen(false, true, true, kNone),
     std::nullopt, std::nullopt},
    {"first/cleaning: remove the candidate", true, Phase::CleaningCandidate, seen(false, false, false, kNone),
     RolloutAction::RemoveCandidate, Phase::Failed},
    {"first/cleaning: candidate routed is blocked", true, Phase::CleaningCandidate,
     seen(false, true, true, Slot::A), std::nullopt, std::nullopt},
};

// Each row gets its own appliance and exactly one step, with the runtime's default answer that the
// action is done. A row such as "later/switching: switch the ingress" so covers the decision, the
// call and the move to RetiringOld in one turn.
TEST(OperationStep, EachObservationInEachPhaseLeadsToItsActionOrEvent) {
  for (const DecisionRow& row : kDecisionRows) {
    SCOPED_TRACE(std::string(row.name));
    Standing standing(row.phase, row.initial);
    ScriptedRuntime& runtime = standing.appliance.runtime_;
    runtime.observation = row.observation;
    auto stepped = standing.appliance.step();
    ASSERT_TRUE(stepped) << stepped.error().display();

    // The whole list is compared, so a second action in the same step fails the row just as a
    // wrong one does.
    std::vector<RolloutAction> expected_actions;
    if (row.action) expected_actions.push_back(*row.action);
    EXPECT_EQ(runtime.actions, expected_actions);
    if (!row.after) {
      standing.expect_unchanged();
    } else {
      // The phase is stored twice, as the record's word and inside the journal. Both must move
      // together, since a step refuses a record in which they differ.
      EXPECT_EQ(standing.appliance.record(standing.id).phase, appliance::phase_word(*row.after));
      EXPECT_EQ(standing.appliance.journal_of(standing.id).rollout.phase, *row.after);
    }
    // The first rollout follows its own table: nothing of the routing check or the forced actions runs.
    if (row.initial) {
      EXPECT_FALSE(called(runtime, "deadline"));
      EXPECT_FALSE(called(runtime, "published app-a") || called(runtime, "published app-b"));
    }
  }
}

// Where a failure leads depends on the phase. Starting and waiting go to CleaningCandidate;
// switching and retiring go to RecoveryRequired; a failed cleanup stays where it is. The step
// itself still returns success, because the failure has been recorded.
TEST(OperationStep, AnActionThatIsPendingWritesNothingAndAFailedOneEndsTheCandidate) {
  struct Row {
    Phase phase;
    SlotObservation observation;
    RuntimeResult<ActionResult> answer;
    std::optional<Phase> after;
  };
  const ApplianceError host = ApplianceError::host("wslc start failed: no such image");
  const std::vector<Row> rows = {
      {Phase::WaitingReady, seen(true, true, false, Slot::A), ActionResult::NotYet, std::nullopt},
      {Phase::WaitingReady, seen(true, true, false, Slot::A), std::unexpected(host),
       Phase::CleaningCandidate},
      {Phase::Starting, seen(true, false, false, Slot::A), std::unexpected(host), Phase::CleaningCandidate},
      {Phase::Switching, seen(true, true, true, Slot::A), std::unexpected(host), Phase::RecoveryRequired},
      {Phase::RetiringOld, seen(true, true, true, Slot::B), std::unexpected(host), Phase::RecoveryRequired},
      // A failing cleanup records its failure and stays, to be tried again.
      {Phase::CleaningCandidate, seen(true, false, false, Slot::A), std::unexpected(host),
       Phase::CleaningCandidate},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(appliance::phase_name(row.phase)) + (row.answer ? " pending" : " error"));
    Standing standing(row.phase);
    standing.appliance.runtime_.observation = row.observation;
    standing.appliance.runtime_.action_answer = row.answer;
    ASSERT_TRUE(standing.appliance.step());
    // An action that is not done yet must not touch the record. Otherwise each turn of waiting
    // would rewrite the journal.
    if (!row.after) {
      standing.expect_unchanged();
      continue;
    }
    const OperationJournal journal = standing.appliance.journal_of(standing.id);
    EXPECT_EQ(journal.rollout.phase, *row.after);
    // The stage names the phase that failed, not the one entered next: a failed start leaves the
    // phase at CleaningCandidate and the stage at "starting".
    EXPECT_EQ(journal.failure_stage, appliance::phase_word(row.phase));
    // A host error is stored under this one code; its message is not kept as the code. Errors made
    // with ApplianceError::invalid store their message instead, as the pulling and observation
    // tests show.
    EXPECT_EQ(journal.error_code, "host-effect-failed");
    EXPECT_EQ(standing.appliance.record(standing.id).phase, appliance::phase_word(*row.after));
  }
}

// Two situations force the await: the candidate already has the route, or nothing is routed, the
// deadline has passed and the active route is known to be published. The other rows each take away
// one part of the second situation. Publication that can't be determined counts as not published,
// and the step still succeeds.
TEST(OperationStep, AForcedAwaitMarksTheCandidateRouteForRepublication) {
  struct Row {
    std::string_view name;
    SlotObservation observation;
    bool deadline;
    RuntimeResult<bool> published;
    bool forced;
    // A part of stderr that must appear, with {id} standing for the operation's number. Empty
    // means the log is not checked, not that it must be empty.
    std::string_view log;
  };
  const std::vector<Row> rows = {
      {"candidate already serving", seen(true, true, true, Slot::B), false, false, true,
       "operation {id}: candidate already serving; verifying and publishing the candidate route"},
      {"nothing routed after the deadline, active route published", seen(true, true, true, kNone), true, true,
       true,
       "operation {id}: active route unavailable after deadline; verifying and publishing the candidate "
       "route"},
      {"nothing routed after the deadline, active route not published", seen(true, true, true, kNone), true,
       false, false, ""},
      {"nothing routed after the deadline, publication unknown", seen(true, true, true, kNone), true,
       std::unexpected(ApplianceError::host("proxy state exceeds limit")), false,
       "operation {id}: unable to verify the active proxy route: host effect failed: proxy state exceeds "
       "limit"},
      {"nothing routed before the deadline", seen(true, true, true, kNone), false, true, false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name));
    Standing standing(Phase::WaitingReady);
    ScriptedRuntime& runtime = standing.appliance.runtime_;
    runtime.observation = row.observation;
    runtime.deadline = row.deadline;
    runtime.published = row.published;
    ::testing::internal::CaptureStderr();
    // The result is kept and checked only after the capture has ended. An assertion that returned
    // in between would leave stderr captured for whatever runs next.
    auto stepped = standing.appliance.step();
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(stepped) << stepped.error().display();
    std::string expected_log(row.log);
    // The id is known only once the operation is admitted, so it is filled in here; 4 is the
    // length of "{id}".
    if (auto at = expected_log.find("{id}"); at != std::string::npos)
      expected_log.replace(at, 4, std::to_string(standing.id));
    if (!expected_log.empty()) {
      EXPECT_NE(log.find(expected_log), std::string::npos) << log;
    }
    if (row.forced) {
      EXPECT_EQ(runtime.actions, std::vector<RolloutAction>{RolloutAction::AwaitReady});
      const OperationJournal journal = standing.appliance.journal_of(standing.id);
      EXPECT_EQ(journal.rollout.phase, Phase::Switching);
      // The mark stays in the journal for the switching step, which must then publish the route
      // again even if the candidate is already routed.
      EXPECT_TRUE(journal.candidate_republish_required);
    } else {
      // Without the force, nothing is confirmed: the routing check waits (or stalls after the deadline).
      EXPECT_TRUE(runtime.actions.empty());
      EXPECT_EQ(standing.appliance.journal_of(standing.id).rollout.phase, Phase::WaitingReady);
    }
  }
}

TEST(OperationStep, TheForcedAwaitNeedsTheInstalledReleaseOnTheActiveSlot) {
  // The installed release serves B, but this rollout's journal says A is active: no force, and the planner
  // holds because the candidate is routed.
  TestAppliance appliance;
  // B is both the slot that serves r1 and the candidate in the new journal.
  appliance.install(release_intent("r1"), Slot::B);
  const std::int64_t id = appliance.admit(release_intent("r2"));
  OperationJournal journal = appliance.journal_in(Phase::WaitingReady, false);
  appliance.stand(id, journal);
  const store::OperationRecord before = appliance.record(id);
  // The same observation forces the await when the installed release is on A, so the slot of that
  // release is the only thing that makes the difference here.
  appliance.runtime_.observation = seen(true, true, true, Slot::B);
  ASSERT_TRUE(appliance.step());
  EXPECT_TRUE(appliance.runtime_.actions.empty());
  EXPECT_EQ(appliance.record(id).journal, before.journal);
}

// The mark overrules the plain table. Without it a candidate that is already routed is verified
// with no action, and an old slot that is gone holds the rollout; with it both switch the ingress.
TEST(OperationStep, ARepublicationDueInSwitchingSwitchesAgainAndClearsTheMark) {
  struct Row {
    std::string_view name;
    SlotObservation observation;
    bool published;
    bool switched;
  };
  // The last two rows differ only in whether the active route is published. With nothing routed,
  // that answer decides between switching and waiting.
  const std::vector<Row> rows = {
      {"routed to the old slot, old slot gone", seen(false, true, true, Slot::A), false, true},
      {"routed to the candidate", seen(true, true, true, Slot::B), false, true},
      {"nothing routed, active route published", seen(true, true, true, kNone), true, true},
      {"nothing routed, active route not published", seen(true, true, true, kNone), false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name));
    TestAppliance appliance;
    appliance.install(release_intent("r1"), Slot::A);
    const std::int64_t id = appliance.admit(release_intent("r2"));
    OperationJournal journal = appliance.journal_in(Phase::Switching, false);
    // Set by hand, as a forced await would have left it.
    journal.candidate_republish_required = true;
    appliance.stand(id, journal);
    appliance.runtime_.observation = row.observation;
    appliance.runtime_.published = row.published;
    ASSERT_TRUE(appliance.step());
    const OperationJournal after = appliance.journal_of(id);
    if (row.switched) {
      EXPECT_EQ(appliance.runtime_.actions, std::vector<RolloutAction>{RolloutAction::SwitchIngress});
      EXPECT_EQ(after.rollout.phase, Phase::RetiringOld);
      EXPECT_FALSE(after.candidate_republish_required);
    } else {
      EXPECT_TRUE(appliance.runtime_.actions.empty());
      // The mark goes away only with a switch that was carried out. If waiting cleared it, the
      // republication would be lost.
      EXPECT_TRUE(after.candidate_republish_required);
    }
  }
}

// Follows one operation through three states: unconfirmed before the deadline, which writes
// nothing; stalled after it, which writes and logs once; and confirmed again, which removes the
// stall and lets the rollout go on.
TEST(OperationStep, AnUnconfirmedRouteStallsOnceAfterTheDeadlineAndAConfirmedOneClearsTheStall) {
  TestAppliance appliance;
  appliance.install(release_intent("r1"), Slot::A);
  const std::int64_t id = appliance.admit(release_intent("r2"));
  OperationJournal journal = appliance.journal_in(Phase::Switching, false);
  appliance.stand(id, journal);
  ScriptedRuntime& runtime = appliance.runtime_;
  runtime.observation = seen(true, true, true, kNone);

  const store::OperationRecord before = appliance.record(id);
  ASSERT_TRUE(appliance.step());  // before the deadline: waits without writing
  EXPECT_EQ(appliance.record(id).journal, before.journal);

  // The deadline is an answer of the runtime, so it passes by setting this flag; the clock doesn't
  // move.
  runtime.deadline = true;
  const std::string stall_line =
      "operation " + std::to_string(id) +
      " stalled during switching: route verification unavailable; retaining both slots";
  std::string log;
  // Three turns in the same stalled state. The first notes the stall and logs it; the other two
  // find it in the journal and must stay quiet.
  for (int turn = 0; turn < 3; ++turn) {
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(appliance.step());
    log += ::testing::internal::GetCapturedStderr();
  }
  std::size_t lines = 0;
  // Counts the occurrences by searching on from one character after the last match.
  for (auto at = log.find(stall_line); at != std::string::npos; at = log.find(stall_line, at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << log;
  const OperationJournal stalled = appliance.journal_of(id);
  // Asserted, not just expected, because the next lines read through the optional.
  ASSERT_TRUE(stalled.stalled.has_value());
  EXPECT_EQ(stalled.stalled->reason, "route-unverified");
  // The time the stall was noted, read from the clock, which still shows its start value.
  EXPECT_EQ(stalled.stalled->since_unix_ms, 1'700'000'000'000u);
  // A stall is only a note in the journal; the phase stays and the rollout can go on from it.
  EXPECT_EQ(stalled.rollout.phase, Phase::Switching);

  // A slot confirmed again removes the record; the same step then goes on with its table (here: the old
  // slot still routed, so the ingress is switched).
  runtime.observation = seen(true, true, true, Slot::A);
  ASSERT_TRUE(appliance.step());
  const OperationJournal cleared = appliance.journal_of(id);
  EXPECT_FALSE(cleared.stalled.has_value());
  EXPECT_EQ(cleared.rollout.phase, Phase::RetiringOld);
}

// With no slot routed, the step asks the runtime to refresh the installed release's route. Only an
// answer of true counts as confirmed and clears the stall. False and an error both leave the
// journal as it is, and the error is logged without failing the step.
TEST(OperationStep, TheRoutingCheckRefreshesTheInstalledRouteWithTheRefreshedAppRevision) {
  struct Row {
    std::string_view name;
    RuntimeResult<bool> refreshed;
    bool persisted;
    std::string_view log;
  };
  const std::vector<Row> rows = {
      {"refreshed", true, true, ""},
      {"not refreshed", false, false, ""},
      {"refresh unavailable", std::unexpected(ApplianceError::invalid("app missing")), false,
       "active route refresh unavailable: unsupported or invalid appliance command: app missing"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name));
    TestAppliance appliance;
    // The installed release is r1, but its PostgreSQL maintenance state names r0. The two differ
    // on purpose, so the recorded call shows which of them the refresh used.
    appliance.install(release_intent("r1"), Slot::A, false,
                      appliance::PostgresMaintenanceState{appliance::PostgresMaintenancePhase::Commit,
                                                          pin("postgres", 'b'), "r0"});
    const std::int64_t id = appliance.admit(release_intent("r2"));
    OperationJournal journal = appliance.journal_in(Phase::WaitingReady, false);
    // With a stall already noted, a confirmed route has something to clear, while an unconfirmed
    // one has nothing to add. That is why the other rows can expect the same journal bytes.
    journal.stalled = appliance::Stall{5, "route-unverified"};
    appliance.stand(id, journal);
    const store::OperationRecord before = appliance.record(id);
    appliance.runtime_.observation = seen(true, true, false, kNone);
    appliance.runtime_.refreshed = row.refreshed;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(appliance.step());
    const std::string log = ::testing::internal::GetCapturedStderr();
    // Slot A is the active one, and r0 comes from the maintenance state. "refresh app-a r1" would
    // mean the installed intent's own revision had been used.
    EXPECT_TRUE(called(appliance.runtime_, "refresh app-a r0"));
    if (!row.log.empty()) {
      EXPECT_NE(log.find(row.log), std::string::npos) << log;
    }
    if (row.persisted) {
      EXPECT_FALSE(appliance.journal_of(id).stalled.has_value());
    } else {
      // A stall already noted: nothing more is written.
      EXPECT_EQ(appliance.record(id).journal, before.journal);
    }
    EXPECT_FALSE(called(appliance.runtime_, "deadline"));
  }
}

// RecoveryRequired is left only if the failure was a retirement and the candidate is now seen to
// serve. The retry is given once: after a second failure the same good observation no longer
// helps.
TEST(OperationStep, AFailedRetirementIsRetriedOnceWhenTheCandidateIsProvenToServe) {
  TestAppliance appliance;
  appliance.install(release_intent("r1"), Slot::A);
  const std::int64_t id = appliance.admit(release_intent("r2"));
  OperationJournal journal = appliance.journal_in(Phase::RecoveryRequired, false);
  // These two fields are what a failed RetireOld leaves behind, and the retry looks for exactly
  // this pair.
  journal.failure_stage = "retiring-old";
  journal.error_code = "host-effect-failed";
  appliance.stand(id, journal);
  ScriptedRuntime& runtime = appliance.runtime_;

  // Not proven yet: the candidate is not routed.
  runtime.observation = seen(true, true, true, Slot::A);
  const store::OperationRecord before = appliance.record(id);
  ASSERT_TRUE(appliance.step());
  EXPECT_EQ(appliance.record(id).journal, before.journal);

  runtime.observation = seen(true, true, true, Slot::B);
  // Moves the clock by one second so that the new phase start can be told from the clock's first
  // value.
  runtime.clock_.advance(std::chrono::seconds(1));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(appliance.step());
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("operation " + std::to_string(id) +
                     ": verified candidate route and readiness; retrying retirement"),
            std::string::npos);
  OperationJournal retried = appliance.journal_of(id);
  EXPECT_EQ(appliance.record(id).phase, "retiring-old");
  EXPECT_EQ(retried.rollout.phase, Phase::RetiringOld);
  // Both marks are set with the retry. A journal with the bounded one set is refused another
  // attempt, so the marks must be stored together with the phase change.
  EXPECT_TRUE(retried.retirement_recovery_attempted);
  EXPECT_TRUE(retried.bounded_retirement_recovery_attempted);
  // The start time is new as well: 1'700'000'000'000 plus the 1,000 ms the clock was advanced. The
  // retried phase is not measured from the old start.
  EXPECT_EQ(retried.phase_started_unix_ms, 1'700'000'001'000u);
  // This step only moves the journal back to RetiringOld. The old slot is stopped in the next
  // step, after the retry has been stored.
  EXPECT_TRUE(runtime.actions.empty());

  // The retried retirement fails again: back to recovery-required, for good.
  runtime.action_answer =
      std::unexpected(ApplianceError::host("proxy drain fence was not verified before the deadline"));
  ASSERT_TRUE(appliance.step());
  EXPECT_EQ(appliance.record(id).phase, "recovery-required");
  const store::OperationRecord settled = appliance.record(id);
  // The failed retirement was recorded here; without clearing it, the check at the end would see
  // that call.
  runtime.actions.clear();
  // The observation still shows the candidate routed and ready, so only the marks in the journal
  // stop another retry.
  ASSERT_TRUE(appliance.step());
  EXPECT_EQ(appliance.record(id).journal, settled.journal);
  EXPECT_TRUE(runtime.actions.empty());
}

// Recovery takes two turns: the first moves the phase back, the second retires the old slot with
// the default successful answer.
TEST(OperationStep, ASuccessfulRetriedRetirementCompletesWithItsFailureCleared) {
  TestAppliance appliance;
  appliance.install(release_intent("r1"), Slot::A);
  const std::int64_t id = appliance.admit(release_intent("r2"));
  OperationJournal journal = appliance.journal_in(Phase::RecoveryRequired, false);
  journal.failure_stage = "retiring-old";
  journal.error_code = "host-effect-failed";
  appliance.stand(id, journal);
  appliance.runtime_.observation = seen(true, true, true, Slot::B);
  ASSERT_TRUE(appliance.step());  // back to retiring-old
  ASSERT_TRUE(appliance.step());  // retire-old done
  EXPECT_EQ(appliance.record(id).phase, "completed");
  const OperationJournal done = appliance.journal_of(id);
  // A completed operation must not keep the stage and code of the attempt that failed earlier.
  EXPECT_EQ(done.failure_stage, "");
  EXPECT_EQ(done.error_code, "");
}

// Each row breaks one condition and keeps the others: there is an old release to retire, the
// failure came from retiring, it was a host effect, and no bounded retry has been made.
TEST(OperationStep, TheRetirementRetryNeedsItsFailure) {
  struct Row {
    std::string_view name;
    bool initial;
    std::string_view stage;
    std::string_view code;
    bool bounded;
  };
  const std::vector<Row> rows = {
      {"first rollout", true, "retiring-old", "host-effect-failed", false},
      {"failed while switching", false, "switching", "host-effect-failed", false},
      {"another code", false, "retiring-old", "invalid-transition", false},
      {"already retried", false, "retiring-old", "host-effect-failed", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name));
    Standing standing(Phase::RecoveryRequired, row.initial);
    OperationJournal journal = standing.journal;
    journal.failure_stage = std::string(row.stage);
    journal.error_code = std::string(row.code);
    journal.bounded_retirement_recovery_attempted = row.bounded;
    standing.appliance.stand(standing.id, journal);
    // Read again, because the journal was written a second time after the constructor had taken
    // its copy.
    standing.before = standing.appliance.record(standing.id);
    // The candidate is A in a first rollout and B in a later one. Taking it from the journal makes
    // the candidate serve in each row, so the observation is never the reason for the refusal.
    standing.appliance.runtime_.observation = seen(true, true, true, standing.journal.rollout.candidate);
    ASSERT_TRUE(standing.appliance.step());
    standing.expect_unchanged();
    // The journal alone rules the retry out, so the step ends before it asks for an observation.
    EXPECT_FALSE(called(standing.appliance.runtime_, "observe"));
  }
}

// Goes through the start of a first release turn by turn: the first step writes the journal in
// pulling, the second pulls and moves to starting, the third decides on an observation. One step
// never does the work of two phases.
TEST(OperationStep, TheFirstStepsCreateTheJournalBeginAndPull) {
  TestAppliance appliance;
  ScriptedRuntime& runtime = appliance.runtime_;
  ASSERT_TRUE(appliance.step());  // an empty store: nothing to do, nothing asked
  EXPECT_TRUE(runtime.calls.empty());

  const std::int64_t id = appliance.admit(release_intent("r1"));
  ASSERT_TRUE(appliance.step());
  OperationJournal journal = appliance.journal_of(id);
  EXPECT_EQ(appliance.record(id).phase, "pulling");
  EXPECT_TRUE(journal.initial);
  // With nothing installed, B is entered as the active slot although it is empty, and A becomes
  // the candidate.
  EXPECT_EQ(journal.rollout, (appliance::Rollout{Slot::B, Slot::A, Phase::Pulling}));
  EXPECT_EQ(journal.operation_id, id);
  EXPECT_EQ(journal.revision, "r1");
  EXPECT_TRUE(runtime.calls.empty());

  ASSERT_TRUE(appliance.step());
  // The plan comes before the digest check, which is given its result. "first" shows that no
  // installed journal was passed along to compare with.
  EXPECT_EQ(runtime.calls, (std::vector<std::string>{"plan", "digests first"}));
  journal = appliance.journal_of(id);
  EXPECT_EQ(journal.rollout.phase, Phase::Starting);
  EXPECT_EQ(journal.resolved_images, resolved_for(false));

  // Starting decides on the images pinned to what was pulled.
  runtime.observation = seen(false, false, false, kNone);
  ASSERT_TRUE(appliance.step());
  // Guards the back() calls below, which are undefined on an empty vector.
  ASSERT_FALSE(runtime.intents.empty());
  // The admitted intent carried the tag registry.test/shop:r1. What reaches the runtime now is the
  // digest the plan answered, so the slot starts exactly what was pulled even if the tag moves.
  EXPECT_EQ(runtime.intents.back().app->image, pin("registry.test/shop", 'a'));
  EXPECT_EQ(runtime.intents.back().databases.at("postgres").image, pin("postgres", 'b'));
}

// An app release must not change the databases. Their images are taken from the installed journal
// before the plan is asked, so the plan never sees the tags postgres:16 and valkey:8.
TEST(OperationStep, APullingStepKeepsTheInstalledDatabaseImages) {
  TestAppliance appliance;
  appliance.install(release_intent("r1", true), Slot::A, true);
  const std::int64_t id = appliance.admit(release_intent("r2", true));
  OperationJournal journal = appliance.journal_in(Phase::Pulling, false);
  appliance.stand(id, journal);
  // The app gets the digit 'e', which is neither the installed 'a' nor the 'd' of journal_in().
  appliance.runtime_.plan_answer = resolved_for(true, 'e');
  ASSERT_TRUE(appliance.step());
  ASSERT_EQ(appliance.runtime_.intents.size(), 1u);
  const Intent& planned = appliance.runtime_.intents.front();
  EXPECT_EQ(planned.databases.at("postgres").image, pin("postgres", 'b'));
  EXPECT_EQ(planned.databases.at("valkey").image, pin("valkey", 'c'));
  // The app keeps its tag at this point, since finding the digest for r2 is what the plan is for.
  EXPECT_EQ(planned.app->image, "registry.test/shop:r2");
  EXPECT_EQ(appliance.runtime_.calls, (std::vector<std::string>{"plan", "digests installed"}));
  EXPECT_EQ(appliance.journal_of(id).rollout.phase, Phase::Starting);
}

// A failure of the plan and one of the digest check end the same way: recorded under the stage
// "pulling", with the candidate to be cleaned up, and the step returning success.
TEST(OperationStep, APullingFailureIsRecordedAndFailsTheCandidate) {
  struct Row {
    std::string_view name;
    RuntimeResult<ResolvedImages> plan;
    RuntimeResult<void> digests;
    // The host error is reduced to its general code, while the digest error's own message becomes
    // the code.
    std::string_view code;
  };
  const std::vector<Row> rows = {
      {"plan", std::unexpected(ApplianceError::host("wslc pull failed: denied")), {}, "host-effect-failed"},
      {"digests", resolved_for(false),
       std::unexpected(ApplianceError::invalid("database digest changed during app release")),
       "database digest changed during app release"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name));
    Standing standing(Phase::Pulling);
    standing.appliance.runtime_.plan_answer = row.plan;
    standing.appliance.runtime_.digest_answer = row.digests;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(standing.appliance.step());
    const std::string log = ::testing::internal::GetCapturedStderr();
    const OperationJournal journal = standing.appliance.journal_of(standing.id);
    EXPECT_EQ(journal.rollout.phase, Phase::CleaningCandidate);
    EXPECT_EQ(journal.failure_stage, "pulling");
    EXPECT_EQ(journal.error_code, row.code);
    EXPECT_NE(log.find("operation " + std::to_string(standing.id) + " failed during pulling: "),
              std::string::npos);
  }
}

// These are errors the step returns instead of recording. The journal can't be relied on in these
// cases, so it is left byte for byte as it was found.
TEST(OperationStep, StepsThatEndWithoutWriting) {
  // An installed journal without its PostgreSQL digest.
  {
    TestAppliance appliance;
    // Admitted and finished by hand, because install() always stores a full set of resolved
    // images.
    const std::int64_t installed = appliance.admit(release_intent("r1"));
    OperationJournal old = appliance.journal_in(Phase::Completed, false, "r1");
    old.resolved_images.erase("postgres");
    // stand() would set the id, but this journal is written directly by finish_operation.
    old.operation_id = installed;
    ASSERT_TRUE(
        store::finish_operation(appliance.db(), installed, true, store::bytes_of(serialize_journal(old))));
    const std::int64_t id = appliance.admit(release_intent("r2"));
    OperationJournal journal = appliance.journal_in(Phase::Pulling, false);
    appliance.stand(id, journal);
    const store::OperationRecord before = appliance.record(id);
    auto stepped = appliance.step();
    ASSERT_FALSE(stepped);
    EXPECT_EQ(stepped.error().message(), "installed database digest missing");
    EXPECT_EQ(appliance.record(id).journal, before.journal);
    // The missing digest is noticed before the plan is asked, so nothing has been pulled.
    EXPECT_TRUE(appliance.runtime_.calls.empty());
  }
  // A phase word that is not the journal's.
  {
    Standing standing(Phase::WaitingReady);
    OperationJournal other = standing.journal;
    other.rollout.phase = Phase::WaitingReady;
    const std::string text = serialize_journal(other);
    // This call takes the phase word and the journal separately, so the two can be made to
    // disagree: the word says switching, the journal WaitingReady. stand() writes the journal's
    // own word and can't produce this.
    ASSERT_TRUE(store::update_operation_phase(standing.appliance.db(), standing.id, "switching",
                                              store::bytes_of(text)));
    standing.before = standing.appliance.record(standing.id);
    // The second turn shows that the mismatch is reported again and that the first turn did not
    // settle it by rewriting either side.
    for (int turn = 0; turn < 2; ++turn) {
      auto stepped = standing.appliance.step();
      ASSERT_FALSE(stepped);
      EXPECT_EQ(stepped.error().message(), "journal phase mismatch");
    }
    standing.expect_unchanged();
    EXPECT_TRUE(standing.appliance.runtime_.calls.empty());
  }
  // Resolved images that do not pin the intent.
  {
    Standing standing(Phase::Switching);
    OperationJournal bad = standing.journal;
    // A tag where a digest is required. The stored images are checked again in a later phase, not
    // only when they are pulled.
    bad.resolved_images["app"] = "registry.test/shop:latest";
    standing.appliance.stand(standing.id, bad);
    standing.before = standing.appliance.record(standing.id);
    auto stepped = standing.appliance.step();
    ASSERT_FALSE(stepped);
    EXPECT_EQ(stepped.error().message(), "host returned unpinned image");
    standing.expect_unchanged();
  }
}

// A phase that waits is measured from its start time, so a journal without one gets it first, in a
// step of its own. No decision is taken and the runtime is not asked until the next turn.
TEST(OperationStep, AWaitingPhaseIsStampedBeforeItsFirstDecision) {
  for (Phase phase : {Phase::WaitingReady, Phase::RetiringOld}) {
    SCOPED_TRACE(std::string(appliance::phase_name(phase)));
    Standing standing(phase);
    OperationJournal journal = standing.journal;
    // Zero stands for a start time that has not been set.
    journal.phase_started_unix_ms = 0;
    standing.appliance.stand(standing.id, journal);
    ASSERT_TRUE(standing.appliance.step());
    EXPECT_EQ(standing.appliance.journal_of(standing.id).phase_started_unix_ms, 1'700'000'000'000u);
    EXPECT_EQ(standing.appliance.record(standing.id).phase, appliance::phase_word(phase));
    EXPECT_TRUE(standing.appliance.runtime_.calls.empty());
  }
}

// A failed observation says nothing about the slots, so the phase stays. This differs from a
// failed action: in switching, that would lead to RecoveryRequired.
TEST(OperationStep, AnObservationErrorIsRecordedInTheSamePhase) {
  Standing standing(Phase::Switching);
  standing.appliance.runtime_.observation =
      std::unexpected(ApplianceError::invalid("slot container lacks managed release identity"));
  ASSERT_TRUE(standing.appliance.step());
  const OperationJournal journal = standing.appliance.journal_of(standing.id);
  EXPECT_EQ(standing.appliance.record(standing.id).phase, "switching");
  EXPECT_EQ(journal.failure_stage, "switching");
  // An error made with invalid is stored with its message as the code.
  EXPECT_EQ(journal.error_code, "slot container lacks managed release identity");
  EXPECT_TRUE(standing.appliance.runtime_.actions.empty());
}

// For such an intent the step calls the refresh and adds nothing of its own: no plan, no
// observation, no rollout action.
TEST(OperationStep, APostgresRefreshIsHandedOverWhole) {
  TestAppliance appliance;
  appliance.install(release_intent("r1"), Slot::A);
  Intent refresh = release_intent("r1");
  refresh.postgres_refresh = true;
  appliance.admit(refresh);
  ASSERT_TRUE(appliance.step());
  // The phase is still "accepted", which shows that no journal was begun before the handover.
  EXPECT_EQ(appliance.runtime_.calls, std::vector<std::string>{"refresh-step accepted"});
  // The error comes back from the step itself. A failing rollout action is treated differently: it
  // is written to the journal and the step succeeds.
  appliance.runtime_.refresh_step = std::unexpected(ApplianceError::invalid("maintenance phase mismatch"));
  auto stepped = appliance.step();
  ASSERT_FALSE(stepped);
  EXPECT_EQ(stepped.error().message(), "maintenance phase mismatch");
}

// ---- operator actions ----

struct Operator {
  // Installs a release serving from A and then admits the request. The request name is put in
  // local_requests_ because such an operation is not counted among the cmd- numbers, and record()
  // could not find it otherwise. A refused request leaves the id at 0.
  Operator(std::string_view action, std::string_view target, bool valkey = false) {
    installed = appliance.install(release_intent("r1", valkey), Slot::A, valkey);
    const std::string request = "request-" + std::string(action);
    appliance.local_requests_.push_back(request);
    auto admitted =
        admit_operator_request(appliance.db(), appliance.key_, kAppliance, request, action, target);
    EXPECT_TRUE(admitted) << (admitted ? "" : admitted.error().display());
    id = admitted ? admitted->operation : 0;
  }
  // Reads the store on each call, so it shows the phase the last step left.
  std::string phase() { return appliance.record(id).phase; }

  TestAppliance appliance;
  std::int64_t installed = 0;
  std::int64_t id = 0;
};

// The first turn only writes the journal in local-prepare and calls nothing. Each later turn runs
// the phase the action stands in and then moves on, which makes five turns but four calls.
TEST(OperationStep, ARestartMovesThroughItsFourPhasesInFiveTurns) {
  Operator op("restart", "postgres");
  const std::vector<std::string> phases = {"local-prepare", "local-stop", "local-start", "local-ready",
                                           "completed"};
  for (const std::string& next : phases) {
    ASSERT_TRUE(op.appliance.step());
    EXPECT_EQ(op.phase(), next);
  }
  EXPECT_EQ(
      op.appliance.runtime_.calls,
      (std::vector<std::string>{"local restart postgres local-prepare", "local restart postgres local-stop",
                                "local restart postgres local-start", "local restart postgres local-ready"}));
  // The action's journal is the installed one, owned by the action.
  const OperationJournal journal = op.appliance.journal_of(op.id);
  EXPECT_EQ(journal.operation_id, op.id);
  // This is the rollout install() wrote for a release serving from A. The restart carries it along
  // unchanged, so the record of which slot serves is not disturbed.
  EXPECT_EQ(journal.rollout, (appliance::Rollout{Slot::B, Slot::A, Phase::Completed}));
  // The installed release is still the rollout's: a completed local command is not a release.
  ASSERT_TRUE(op.appliance.step());
  // Still the four calls of the restart: a further turn neither repeats the finished action nor
  // starts a rollout.
  EXPECT_EQ(op.appliance.runtime_.calls.size(), 4u);
}

// The same kind of failure has two outcomes. A restart that fails to stop stays in local-stop and
// is tried again each turn, while a failing backup ends as "failed" at once.
TEST(OperationStep, AFailingOperatorEffectIsRecordedAndRetriedOrEndsTheAction) {
  {
    Operator op("restart", "postgres");
    ASSERT_TRUE(op.appliance.step());  // accepted -> local-prepare
    ASSERT_TRUE(op.appliance.step());  // -> local-stop
    op.appliance.runtime_.local_answer =
        std::unexpected(ApplianceError::invalid("PostgreSQL fast shutdown did not complete"));
    // The second turn proves that the effect is tried again after a recorded failure and that
    // failing again changes neither phase nor code.
    for (int turn = 0; turn < 2; ++turn) {
      ASSERT_TRUE(op.appliance.step());
      EXPECT_EQ(op.phase(), "local-stop");
      const OperationJournal journal = op.appliance.journal_of(op.id);
      EXPECT_EQ(journal.failure_stage, "local-stop");
      // Operator actions use one code for their failures. The error here was made with invalid,
      // yet its message does not become the code as it would in a rollout.
      EXPECT_EQ(journal.error_code, "operator-effect-failed");
    }
    op.appliance.runtime_.local_answer = ActionResult::Done;
    ASSERT_TRUE(op.appliance.step());
    EXPECT_EQ(op.phase(), "local-start");
    // The success that moves the action on also removes the earlier failure from the journal.
    EXPECT_EQ(op.appliance.journal_of(op.id).error_code, "");
  }
  {
    Operator op("backup", "postgres");
    ASSERT_TRUE(op.appliance.step());
    op.appliance.runtime_.local_answer = std::unexpected(ApplianceError::invalid("backup already running"));
    ASSERT_TRUE(op.appliance.step());
    EXPECT_EQ(op.phase(), "failed");
    const OperationJournal journal = op.appliance.journal_of(op.id);
    EXPECT_EQ(journal.failure_stage, "local-prepare");
    EXPECT_EQ(journal.error_code, "operator-effect-failed");
  }
}

// A backup has local-prepare as its only working phase, so it goes straight from there to
// completed. The pending turn in between must leave the journal untouched.
TEST(OperationStep, ABackupCompletesInTwoTurnsAndAPendingPhaseWaits) {
  Operator op("backup", "postgres");
  ASSERT_TRUE(op.appliance.step());
  EXPECT_EQ(op.phase(), "local-prepare");
  op.appliance.runtime_.local_answer = ActionResult::NotYet;
  const store::OperationRecord before = op.appliance.record(op.id);
  ASSERT_TRUE(op.appliance.step());
  EXPECT_EQ(op.appliance.record(op.id).journal, before.journal);
  EXPECT_EQ(op.phase(), "local-prepare");
  op.appliance.runtime_.local_answer = ActionResult::Done;
  ASSERT_TRUE(op.appliance.step());
  EXPECT_EQ(op.phase(), "completed");
}

// This action has no local phases. It enters pulling like a release, with the installed revision
// r1, so A stays active and the same release is brought up in B.
TEST(OperationStep, AReplaceAppIsARolloutOfTheInstalledRelease) {
  Operator op("replace-app", "app");
  ASSERT_TRUE(op.appliance.step());
  const OperationJournal journal = op.appliance.journal_of(op.id);
  EXPECT_EQ(op.phase(), "pulling");
  // A release is already installed, so the rollout follows the table for later ones and keeps the
  // old slot until the new one has taken over.
  EXPECT_FALSE(journal.initial);
  EXPECT_EQ(journal.rollout, (appliance::Rollout{Slot::A, Slot::B, Phase::Pulling}));
  EXPECT_EQ(journal.revision, "r1");
  // As with a release, the first turn only writes the journal; the images are planned in the next
  // one.
  EXPECT_TRUE(op.appliance.runtime_.calls.empty());
}

}  // namespace
}  // namespace tolvane::agent::testing
