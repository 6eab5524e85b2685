/*
 * Checks the vocabulary of a rollout and the decisions taken from it: the texts of slots, phases,
 * events and errors, the slots that count as live, and the next action for a given state. The
 * planner's answers are kept as strings of letters, one per combination of three yes or no
 * observations. observation_of turns an index into an observation, action_of turns the letter at
 * that index into an action, and the main planner test compares it with plan_rollout_step. Each of
 * its rows runs with either slot active, so the answers depend on the roles and not on the letters
 * A and B.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tolvane/appliance/rollout.hpp>

namespace tolvane::appliance {
namespace {

// Drives the equal slots test; a new phase is covered there only once it is listed here.
constexpr Phase kAllPhases[] = {
    Phase::Accepted,  Phase::Pulling,          Phase::Starting,          Phase::WaitingReady,
    Phase::Switching, Phase::RetiringOld,      Phase::CleaningCandidate, Phase::Completed,
    Phase::Failed,    Phase::RecoveryRequired,
};

// A slot has two texts: the bare letter used in JSON and the longer app- name.
TEST(SlotText, NamesAndOtherSlot) {
  EXPECT_EQ(slot_json_text(Slot::A), "A");
  EXPECT_EQ(slot_json_text(Slot::B), "B");
  EXPECT_EQ(slot_name(Slot::A), "app-a");
  EXPECT_EQ(slot_name(Slot::B), "app-b");
  EXPECT_EQ(other_slot(Slot::A), Slot::B);
  EXPECT_EQ(other_slot(Slot::B), Slot::A);
}

// Each phase has two spellings, and each must lead back to the same phase through its own lookup.
TEST(PhaseText, NamesAndStoreWords) {
  struct Case {
    Phase phase;
    const char* name;
    const char* word;
  };
  const Case cases[] = {
      {Phase::Accepted, "Accepted", "accepted"},
      {Phase::Pulling, "Pulling", "pulling"},
      {Phase::Starting, "Starting", "starting"},
      {Phase::WaitingReady, "WaitingReady", "waiting-ready"},
      {Phase::Switching, "Switching", "switching"},
      {Phase::RetiringOld, "RetiringOld", "retiring-old"},
      {Phase::CleaningCandidate, "CleaningCandidate", "cleaning-candidate"},
      {Phase::Completed, "Completed", "completed"},
      {Phase::Failed, "Failed", "failed"},
      {Phase::RecoveryRequired, "RecoveryRequired", "recovery-required"},
  };
  int index = 0;
  for (const auto& c : cases) {
    // Ties the numeric values to the row order, from 0 for Accepted to 9 for RecoveryRequired, so
    // reordering the enum fails here.
    EXPECT_EQ(static_cast<int>(c.phase), index++) << "declaration order";
    EXPECT_EQ(phase_name(c.phase), c.name);
    EXPECT_EQ(phase_word(c.phase), c.word);
    EXPECT_EQ(phase_from_name(c.name), c.phase);
    EXPECT_EQ(phase_from_word(c.word), c.phase);
  }
  // The two spellings are not interchangeable, and case counts.
  EXPECT_EQ(phase_from_name("waiting-ready"), std::nullopt);
  EXPECT_EQ(phase_from_word("WaitingReady"), std::nullopt);
  EXPECT_EQ(phase_from_name("accepted"), std::nullopt);
  EXPECT_EQ(phase_from_name(""), std::nullopt);
}

// The index is cast straight to the enum, so this list must follow the declaration order: 0 is
// Begin and 8 is RoutingUncertain.
TEST(RolloutEventText, Names) {
  const std::vector<std::string> expected = {"Begin",           "ImagePulled",      "Started",
                                             "Ready",           "IngressVerified",  "OldStopped",
                                             "CandidateFailed", "CandidateRemoved", "RoutingUncertain"};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(rollout_event_name(static_cast<RolloutEvent>(i)), expected[i]);
  }
}

// The display text names the event first, while the initializer and the debug text put the phase
// first.
TEST(TransitionErrorText, DisplayAndDebug) {
  struct Case {
    TransitionError error;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {{Phase::Completed, RolloutEvent::Begin},
       "event Begin is invalid in Completed",
       "TransitionError { phase: Completed, event: Begin }"},
      {{Phase::WaitingReady, RolloutEvent::RoutingUncertain},
       "event RoutingUncertain is invalid in WaitingReady",
       "TransitionError { phase: WaitingReady, event: RoutingUncertain }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

// With no active slot, B is recorded as active so that the candidate becomes A. The result is the
// same as for a rollout whose active slot really is B.
TEST(NewRollout, FirstReleaseGoesToSlotA) {
  EXPECT_EQ(new_rollout(std::nullopt), (Rollout{Slot::B, Slot::A, Phase::Accepted}));
  EXPECT_EQ(new_rollout(Slot::A), (Rollout{Slot::A, Slot::B, Phase::Accepted}));
  EXPECT_EQ(new_rollout(Slot::B), (Rollout{Slot::B, Slot::A, Phase::Accepted}));
}

TEST(LiveSlots, ByPhase) {
  struct Case {
    Phase phase;
    // Order matters, because the vectors are compared element by element: where both slots are
    // live, the active one comes first.
    std::vector<Slot> live;  // for active A, candidate B
  };
  const Case cases[] = {
      {Phase::Accepted, {Slot::A}},
      {Phase::Pulling, {Slot::A}},
      {Phase::Starting, {Slot::A, Slot::B}},
      {Phase::WaitingReady, {Slot::A, Slot::B}},
      {Phase::Switching, {Slot::A, Slot::B}},
      {Phase::RetiringOld, {Slot::B}},
      {Phase::CleaningCandidate, {Slot::A, Slot::B}},
      {Phase::Completed, {Slot::B}},
      {Phase::Failed, {Slot::A}},
      {Phase::RecoveryRequired, {Slot::A, Slot::B}},
  };
  for (const auto& c : cases) {
    // The second pass swaps the roles. Mirroring each expected slot turns {A, B} into {B, A}, so
    // an implementation that returned the slots in fixed A, B order would fail.
    for (bool swapped : {false, true}) {
      const Rollout rollout =
          swapped ? Rollout{Slot::B, Slot::A, c.phase} : Rollout{Slot::A, Slot::B, c.phase};
      const auto live = rollout_live_slots(rollout);
      std::vector<Slot> got(live.begin(), live.end());
      std::vector<Slot> want = c.live;
      if (swapped) {
        for (auto& s : want)
          s = other_slot(s);
      }
      EXPECT_EQ(got, want) << phase_name(c.phase) << (swapped ? " swapped" : "");
    }
  }
}

// Expected planner answers, one letter per observation. Each phase has three blocks of eight: routing
// unproven, proven on the active slot, proven on the candidate; inside a block the observation counts
// (active_running, candidate_addressable, candidate_ready) up from (0,0,0) to (1,1,1).
//   P PullImages  S StartCandidate  M MarkStarted  W AwaitReady  I SwitchIngress  V MarkIngressVerified
//   O StopOld  o MarkOldStopped  C RemoveCandidate  ? ResolveRouting  K Complete  F SettleFailed  H Hold
struct PlanRow {
  Phase phase;
  // Each string needs exactly eight letters, because the test reads indexes 0 to 7.
  const char* unproven;
  const char* on_active;
  const char* on_candidate;
};
// In Switching with traffic on the active slot, only index 7 gives I: the active slot runs and the
// candidate is both addressable and ready. With traffic on the candidate, indexes 3 and 7 both
// give V, so it no longer matters whether the old slot runs. RetiringOld does make that
// distinction: 3 gives o, as the old slot is already down, and 7 gives O to stop it.
// RecoveryRequired is the one row that holds even while routing is unproven.
constexpr PlanRow kPlanTable[] = {
    {Phase::Accepted, "????????", "HHHHPPPP", "HHHHHHHH"},
    {Phase::Pulling, "????????", "HHHHPPPP", "HHHHHHHH"},
    {Phase::Starting, "????????", "HHHHSSMM", "HHHHHHHH"},
    {Phase::WaitingReady, "????????", "HHHHHHWW", "HHHHHHHH"},
    {Phase::Switching, "????????", "HHHHHHHI", "HHHVHHHV"},
    {Phase::RetiringOld, "????????", "HHHHHHHH", "HHHoHHHO"},
    {Phase::CleaningCandidate, "????????", "HHHHCCCC", "HHHHHHHH"},
    {Phase::Completed, "????????", "HHHHHHHH", "HHKKHHKK"},
    {Phase::Failed, "????????", "HHHHFFHH", "HHHHHHHH"},
    {Phase::RecoveryRequired, "HHHHHHHH", "HHHHHHHH", "HHHHHHHH"},
};

// Case matters, as O and o are different actions. H has no case of its own and falls to the
// default, as does any letter not listed, so a new action needs a case here before the table can
// use it.
Action action_of(char letter) {
  switch (letter) {
    case 'P':
      return Action::PullImages;
    case 'S':
      return Action::StartCandidate;
    case 'M':
      return Action::MarkStarted;
    case 'W':
      return Action::AwaitReady;
    case 'I':
      return Action::SwitchIngress;
    case 'V':
      return Action::MarkIngressVerified;
    case 'O':
      return Action::StopOld;
    case 'o':
      return Action::MarkOldStopped;
    case 'C':
      return Action::RemoveCandidate;
    case '?':
      return Action::ResolveRouting;
    case 'K':
      return Action::Complete;
    case 'F':
      return Action::SettleFailed;
    default:
      return Action::Hold;
  }
}

// The highest bit is active_running: 5 is binary 101, meaning the active slot runs and the
// candidate is ready but not addressable. Such odd combinations are tested as well.
SlotObservation observation_of(int bits, std::optional<Slot> routed) {
  return SlotObservation{.active_running = (bits & 4) != 0,
                         .candidate_addressable = (bits & 2) != 0,
                         .candidate_ready = (bits & 1) != 0,
                         .routed = routed};
}

// R, X and Y print as 0 or 1 in the order of the table's bits, so R=1 X=0 Y=1 points to the letter
// at index 5 of the block.
std::string describe(const Rollout& r, const SlotObservation& o) {
  return std::string(phase_name(r.phase)) + " active=" + std::string(slot_json_text(r.active)) +
         " candidate=" + std::string(slot_json_text(r.candidate)) + " R=" + std::to_string(o.active_running) +
         " X=" + std::to_string(o.candidate_addressable) + " Y=" + std::to_string(o.candidate_ready) +
         " routed=" + (o.routed ? std::string(slot_json_text(*o.routed)) : std::string("none"));
}

// Ten phases, two role assignments, three routings and eight observations make 480 comparisons.
TEST(PlanRolloutStep, EveryPhaseAndObservation) {
  // A phase added without a table row stops the test here.
  ASSERT_EQ(std::size(kPlanTable), kPhaseCount);
  for (const auto& row : kPlanTable) {
    for (Slot active : {Slot::A, Slot::B}) {
      const Rollout rollout{active, other_slot(active), row.phase};
      // Routing is given by role: when B is active, the on_active block runs with traffic routed
      // to B.
      const std::pair<const char*, std::optional<Slot>> blocks[] = {{row.unproven, std::nullopt},
                                                                    {row.on_active, rollout.active},
                                                                    {row.on_candidate, rollout.candidate}};
      for (const auto& [letters, routed] : blocks) {
        for (int bits = 0; bits < 8; ++bits) {
          const auto observation = observation_of(bits, routed);
          // Compares names and not enum values, so a failure prints readable actions.
          EXPECT_EQ(action_name(plan_rollout_step(rollout, observation)),
                    action_name(action_of(letters[bits])))
              << describe(rollout, observation);
        }
      }
    }
  }
}

// Equal slots would make the old and new release the same one, so no action is allowed. This
// overrides even unproven routing, which gives ResolveRouting in nine of the ten phases when the
// slots differ.
TEST(PlanRolloutStep, EqualSlotsHoldWhateverTheObservation) {
  for (Phase phase : kAllPhases) {
    for (Slot slot : {Slot::A, Slot::B}) {
      const Rollout rollout{slot, slot, phase};
      // The elements of the braced list must share one type, so the empty entry spells out its
      // optional type.
      for (std::optional<Slot> routed :
           {std::optional<Slot>{}, std::optional{Slot::A}, std::optional{Slot::B}}) {
        for (int bits = 0; bits < 8; ++bits) {
          const auto observation = observation_of(bits, routed);
          EXPECT_EQ(plan_rollout_step(rollout, observation), Action::Hold) << describe(rollout, observation);
        }
      }
    }
  }
}

// Picks single table cells and writes them out in full. The three flags are active_running,
// candidate_addressable and candidate_ready. The first case is index 6 of Starting: an addressable
// candidate is enough for MarkStarted, before it is ready.
TEST(PlanRolloutStep, NamedEdgeCases) {
  const Rollout starting{Slot::A, Slot::B, Phase::Starting};
  EXPECT_EQ(plan_rollout_step(starting, {true, true, false, Slot::A}), Action::MarkStarted);

  const Rollout switching{Slot::A, Slot::B, Phase::Switching};
  // The old slot is down in both cases. Traffic proven on the candidate lets the switch be
  // confirmed, but traffic still on the old slot holds.
  EXPECT_EQ(plan_rollout_step(switching, {false, true, true, Slot::B}), Action::MarkIngressVerified);
  EXPECT_EQ(plan_rollout_step(switching, {false, true, true, Slot::A}), Action::Hold);

  const Rollout retiring{Slot::A, Slot::B, Phase::RetiringOld};
  EXPECT_EQ(plan_rollout_step(retiring, {false, true, true, Slot::B}), Action::MarkOldStopped);
  // The old slot is not stopped while the candidate is not ready, even though traffic already goes
  // there.
  EXPECT_EQ(plan_rollout_step(retiring, {true, true, false, Slot::B}), Action::Hold);

  const Rollout failed{Slot::A, Slot::B, Phase::Failed};
  // A failed rollout settles only once the candidate is no longer addressable.
  EXPECT_EQ(plan_rollout_step(failed, {true, true, true, Slot::A}), Action::Hold);
  EXPECT_EQ(plan_rollout_step(failed, {true, false, false, Slot::A}), Action::SettleFailed);

  const Rollout recovery{Slot::A, Slot::B, Phase::RecoveryRequired};
  // The same observation with unproven routing holds in RecoveryRequired but asks for
  // ResolveRouting in Completed.
  EXPECT_EQ(plan_rollout_step(recovery, {true, true, true, std::nullopt}), Action::Hold);
  const Rollout completed{Slot::A, Slot::B, Phase::Completed};
  EXPECT_EQ(plan_rollout_step(completed, {true, true, true, std::nullopt}), Action::ResolveRouting);
}

}  // namespace
}  // namespace tolvane::appliance
