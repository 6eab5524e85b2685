#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::appliance {

// One of the two application slots. The container of a slot is named after it.
enum class Slot : std::uint8_t { A, B };

// Where a rollout stands, in declaration order (the order is meaningful to the executor's tables).
enum class Phase : std::uint8_t {
  Accepted,
  Pulling,
  Starting,
  WaitingReady,
  Switching,
  RetiringOld,
  CleaningCandidate,
  Completed,
  Failed,
  RecoveryRequired,
};
inline constexpr std::size_t kPhaseCount = 10;

enum class RolloutEvent : std::uint8_t {
  Begin,
  ImagePulled,
  Started,
  Ready,
  IngressVerified,
  OldStopped,
  CandidateFailed,
  CandidateRemoved,
  RoutingUncertain,
};
inline constexpr std::size_t kRolloutEventCount = 9;

// "A" or "B": the slot's text inside JSON records.
[[nodiscard]] std::string_view slot_json_text(Slot slot) noexcept;
// "app-a" or "app-b": the slot's name everywhere outside JSON records.
[[nodiscard]] std::string_view slot_name(Slot slot) noexcept;
[[nodiscard]] constexpr Slot other_slot(Slot slot) noexcept {
  return slot == Slot::A ? Slot::B : Slot::A;
}

// The variant name ("WaitingReady"), which is also the phase's JSON text.
[[nodiscard]] std::string_view phase_name(Phase phase) noexcept;
// The kebab-case word kept in the store's operations table ("waiting-ready").
[[nodiscard]] std::string_view phase_word(Phase phase) noexcept;
[[nodiscard]] std::optional<Phase> phase_from_name(std::string_view name) noexcept;
[[nodiscard]] std::optional<Phase> phase_from_word(std::string_view word) noexcept;

[[nodiscard]] std::string_view rollout_event_name(RolloutEvent event) noexcept;

struct Rollout {
  Slot active = Slot::B;
  Slot candidate = Slot::A;
  Phase phase = Phase::Accepted;

  friend bool operator==(const Rollout&, const Rollout&) = default;
};

// The record of a rollout that follows the last completed one: the slot that serves now stays active and
// the new release goes to the other slot. Without a completed rollout the first release goes to slot A.
[[nodiscard]] Rollout new_rollout(std::optional<Slot> serving) noexcept;

// An event the executor's transition table refuses in the rollout's current phase.
struct TransitionError {
  Phase phase = Phase::Accepted;
  RolloutEvent event = RolloutEvent::Begin;

  // "event Begin is invalid in Completed"
  [[nodiscard]] std::string display() const;
  // "TransitionError { phase: Completed, event: Begin }"
  [[nodiscard]] std::string debug() const;

  friend bool operator==(const TransitionError&, const TransitionError&) = default;
};

// The rollout transition table: the phase that `event` leads to from `phase`, none where the table has no
// entry (every event in Completed, Failed and RecoveryRequired among them).
[[nodiscard]] std::optional<Phase> rollout_transition(Phase phase, RolloutEvent event) noexcept;

// The rollout after `event`: the table's next phase with both slots kept. A rollout whose active slot is its
// candidate is inconsistent and moves nowhere, whatever the event.
[[nodiscard]] std::expected<Rollout, TransitionError> advance_rollout(const Rollout& rollout,
                                                                      RolloutEvent event) noexcept;

// The planner's answer: the next step of a rollout.
enum class Action : std::uint8_t {
  PullImages,
  StartCandidate,
  MarkStarted,
  AwaitReady,
  SwitchIngress,
  MarkIngressVerified,
  StopOld,
  MarkOldStopped,
  RemoveCandidate,
  ResolveRouting,
  Complete,
  SettleFailed,
  Hold,
};

[[nodiscard]] std::string_view action_name(Action action) noexcept;

// What the executor observed on the host just before it asks the planner.
struct SlotObservation {
  bool active_running = false;
  // The candidate runs the release being rolled out and publishes its readiness port on loopback.
  bool candidate_addressable = false;
  bool candidate_ready = false;
  // The slot the ingress is proven to serve; none when no probe proved either slot.
  std::optional<Slot> routed;
};

// The slots whose application container must exist and run in the rollout's phase: one or two entries,
// the active slot before the candidate.
struct LiveSlots {
  Slot slots[2] = {Slot::A, Slot::B};
  std::uint8_t count = 0;

  [[nodiscard]] const Slot* begin() const noexcept { return slots; }
  [[nodiscard]] const Slot* end() const noexcept { return slots + count; }
  [[nodiscard]] std::size_t size() const noexcept { return count; }
  [[nodiscard]] Slot operator[](std::size_t i) const noexcept { return slots[i]; }
};

[[nodiscard]] LiveSlots rollout_live_slots(const Rollout& rollout) noexcept;

// Chooses the next step of a rollout from its record and the latest observation. Pure and total: every
// inconsistent combination holds, and an unproven routing asks for the routing to be resolved first.
[[nodiscard]] Action plan_rollout_step(const Rollout& rollout, const SlotObservation& observation) noexcept;

}  // namespace tolvane::appliance
