/*
 * Implements the two-slot rollout as functions over small values that neither touch the host nor
 * keep state. The executor observes the host, asks plan_rollout_step for an action and reports
 * events through advance_rollout, whose returned record is the input of the next round. The
 * transition table and the planner both divide the path at the switch. A candidate failure before
 * it leads to cleaning up the candidate while the old slot serves; from the switch on it leads to
 * RecoveryRequired, where the planner holds.
 */
#include <array>

#include <fmt/format.h>

#include <tolvane/appliance/rollout.hpp>
#include <tolvane/appliance/rollout_json.hpp>

namespace tolvane::appliance {
namespace {

// Indexed by the enumerator's value, so the order must match Phase. Too few entries would still
// compile and leave empty views at the end, so a new phase needs its text in both tables.
constexpr std::array<std::string_view, kPhaseCount> kPhaseNames = {
    "Accepted",    "Pulling",           "Starting",  "WaitingReady", "Switching",
    "RetiringOld", "CleaningCandidate", "Completed", "Failed",       "RecoveryRequired",
};

constexpr std::array<std::string_view, kPhaseCount> kPhaseWords = {
    "accepted",           "pulling",   "starting", "waiting-ready",     "switching", "retiring-old",
    "cleaning-candidate", "completed", "failed",   "recovery-required",
};

constexpr std::array<std::string_view, kRolloutEventCount> kEventNames = {
    "Begin",           "ImagePulled",      "Started",          "Ready", "IngressVerified", "OldStopped",
    "CandidateFailed", "CandidateRemoved", "RoutingUncertain",
};

// Action has no count constant, so the 13 has to be raised by hand when an action is added.
constexpr std::array<std::string_view, 13> kActionNames = {
    "PullImages",     "StartCandidate", "MarkStarted",
    "AwaitReady",     "SwitchIngress",  "MarkIngressVerified",
    "StopOld",        "MarkOldStopped", "RemoveCandidate",
    "ResolveRouting", "Complete",       "SettleFailed",
    "Hold",
};

}  // namespace

std::string_view slot_json_text(Slot slot) noexcept {
  return slot == Slot::A ? "A" : "B";
}
std::string_view slot_name(Slot slot) noexcept {
  return slot == Slot::A ? "app-a" : "app-b";
}

// The index is not checked; the argument must be a declared enumerator.
std::string_view phase_name(Phase phase) noexcept {
  return kPhaseNames[static_cast<std::size_t>(phase)];
}
std::string_view phase_word(Phase phase) noexcept {
  return kPhaseWords[static_cast<std::size_t>(phase)];
}

// Matches exactly, case included. The cast back is valid because the enumerators count up from 0
// without gaps.
std::optional<Phase> phase_from_name(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kPhaseCount; ++i) {
    if (kPhaseNames[i] == name) return static_cast<Phase>(i);
  }
  return std::nullopt;
}

std::optional<Phase> phase_from_word(std::string_view word) noexcept {
  for (std::size_t i = 0; i < kPhaseCount; ++i) {
    if (kPhaseWords[i] == word) return static_cast<Phase>(i);
  }
  return std::nullopt;
}

std::string_view rollout_event_name(RolloutEvent event) noexcept {
  return kEventNames[static_cast<std::size_t>(event)];
}

std::string_view action_name(Action action) noexcept {
  return kActionNames[static_cast<std::size_t>(action)];
}

// Without a serving slot B becomes the nominal active one, which makes A the candidate. With A
// serving, the candidate is B.
Rollout new_rollout(std::optional<Slot> serving) noexcept {
  const Slot active = serving.value_or(Slot::B);
  return Rollout{.active = active, .candidate = other_slot(active), .phase = Phase::Accepted};
}

std::string TransitionError::display() const {
  return fmt::format("event {} is invalid in {}", rollout_event_name(event), phase_name(phase));
}

std::string TransitionError::debug() const {
  // Doubled braces are fmt's escape for a single printed brace.
  return fmt::format("TransitionError {{ phase: {}, event: {} }}", phase_name(phase),
                     rollout_event_name(event));
}

// The successful path is Accepted, Pulling, Starting, WaitingReady, Switching, RetiringOld,
// Completed, with one event for each step. An event that arrives early or twice finds no entry:
// Ready in Starting gives nullopt.
std::optional<Phase> rollout_transition(Phase phase, RolloutEvent event) noexcept {
  using E = RolloutEvent;
  switch (phase) {
    case Phase::Accepted:
    case Phase::Pulling:
    case Phase::Starting:
    case Phase::WaitingReady:
      // The ingress has not been switched yet, so giving up only means removing the candidate.
      if (event == E::CandidateFailed) return Phase::CleaningCandidate;
      if (phase == Phase::Accepted && event == E::Begin) return Phase::Pulling;
      if (phase == Phase::Pulling && event == E::ImagePulled) return Phase::Starting;
      if (phase == Phase::Starting && event == E::Started) return Phase::WaitingReady;
      if (phase == Phase::WaitingReady && event == E::Ready) return Phase::Switching;
      return std::nullopt;
    case Phase::Switching:
    case Phase::RetiringOld:
      // The ingress may already point at the candidate, so the same CandidateFailed event no
      // longer leads to its removal.
      if (event == E::CandidateFailed || event == E::RoutingUncertain) return Phase::RecoveryRequired;
      if (phase == Phase::Switching && event == E::IngressVerified) return Phase::RetiringOld;
      if (phase == Phase::RetiringOld && event == E::OldStopped) return Phase::Completed;
      return std::nullopt;
    case Phase::CleaningCandidate:
      // The table's only way into Failed, so that phase is reached only after the candidate's
      // removal was reported.
      if (event == E::CandidateRemoved) return Phase::Failed;
      return std::nullopt;
    case Phase::Completed:
    case Phase::Failed:
    case Phase::RecoveryRequired:
      break;
  }
  return std::nullopt;
}

std::expected<Rollout, TransitionError> advance_rollout(const Rollout& rollout, RolloutEvent event) noexcept {
  const auto next = rollout_transition(rollout.phase, event);
  // Both refusals give the same error, so with equal slots even an event the table accepts is
  // reported as invalid.
  if (!next || rollout.active == rollout.candidate)
    return std::unexpected(TransitionError{.phase = rollout.phase, .event = event});
  Rollout advanced = rollout;
  advanced.phase = *next;
  return advanced;
}

LiveSlots rollout_live_slots(const Rollout& rollout) noexcept {
  switch (rollout.phase) {
    case Phase::Accepted:
    case Phase::Pulling:
    case Phase::Failed:
      // The second element is filled in but lies beyond the count of 1, so iteration does not
      // reach it.
      return LiveSlots{{rollout.active, rollout.candidate}, 1};
    case Phase::RetiringOld:
    case Phase::Completed:
      // Once the ingress is verified the candidate is the slot that must live, and the old one is
      // no longer required.
      return LiveSlots{{rollout.candidate, rollout.active}, 1};
    case Phase::Starting:
    case Phase::WaitingReady:
    case Phase::Switching:
    case Phase::CleaningCandidate:
    case Phase::RecoveryRequired:
      break;
  }
  // While the candidate is being started, switched to or cleaned up both slots are needed;
  // RecoveryRequired keeps both too, as it does not settle which one serves.
  return LiveSlots{{rollout.active, rollout.candidate}, 2};
}

Action plan_rollout_step(const Rollout& rollout, const SlotObservation& observation) noexcept {
  // Tested before the routing, so a stuck or inconsistent rollout holds even when the routing is
  // unknown.
  if (rollout.active == rollout.candidate || rollout.phase == Phase::RecoveryRequired) return Action::Hold;
  // Applies to every remaining phase, Completed and Failed included, and ensures that routed holds
  // a value when it is read below.
  if (!observation.routed) return Action::ResolveRouting;

  const bool old_runs = observation.active_running;
  const bool addressable = observation.candidate_addressable;
  const bool ready = observation.candidate_ready;
  const bool on_candidate = *observation.routed == rollout.candidate;
  // Up to and including the switch the old slot must still run and serve; after it the ingress must be
  // proven to serve the candidate.
  const bool old_serves = old_runs && !on_candidate;

  switch (rollout.phase) {
    case Phase::Accepted:
    case Phase::Pulling:
      return old_serves ? Action::PullImages : Action::Hold;
    case Phase::Starting:
      if (!old_serves) return Action::Hold;
      // A candidate that is already addressable is only recorded as started, so repeating this
      // step after an interruption does not start it again.
      return addressable ? Action::MarkStarted : Action::StartCandidate;
    case Phase::WaitingReady:
      // A candidate that stops being addressable leads to a hold here, not to its removal; that
      // needs a CandidateFailed event.
      return old_serves && addressable ? Action::AwaitReady : Action::Hold;
    case Phase::Switching:
      if (!addressable || !ready) return Action::Hold;
      // Checked before old_runs: once the ingress serves the candidate, the switch is confirmed
      // without being repeated, even if the old slot has stopped.
      if (on_candidate) return Action::MarkIngressVerified;
      return old_runs ? Action::SwitchIngress : Action::Hold;
    case Phase::RetiringOld:
      if (!addressable || !ready || !on_candidate) return Action::Hold;
      // The step comes in two rounds: StopOld while the old slot runs, then MarkOldStopped once an
      // observation shows it stopped.
      return old_runs ? Action::StopOld : Action::MarkOldStopped;
    case Phase::CleaningCandidate:
      // Removal waits for proof that the old slot runs and serves, since otherwise the candidate
      // could be the one taking traffic.
      return old_serves ? Action::RemoveCandidate : Action::Hold;
    case Phase::Completed:
      // Whether the old slot still runs plays no part here, nor does the candidate's readiness.
      return addressable && on_candidate ? Action::Complete : Action::Hold;
    case Phase::Failed:
      // The candidate must also be gone: one that is still addressable keeps the failure from
      // being settled.
      return old_serves && !addressable ? Action::SettleFailed : Action::Hold;
    case Phase::RecoveryRequired:
      break;
  }
  return Action::Hold;
}

std::string serialize_rollout(const Rollout& rollout) {
  // A rollout holds no path, the only value whose writing can fail.
  return *json::to_json(rollout);
}

json::Result<Rollout> deserialize_rollout(std::string_view text) {
  return json::from_json<Rollout>(text);
}

}  // namespace tolvane::appliance
