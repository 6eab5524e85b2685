/*
 * Each call advances the oldest unfinished operation by one step and returns. The stored phase and
 * journal carry all progress, so a call reloads both and keeps nothing in memory for the next. The
 * operation's sealed intent is opened first; then the step goes to the operator phases, the
 * runtime's PostgreSQL refresh or a rollout step. A rollout step observes both slots, lets forced
 * actions or a decision table choose, and turns a finished action into an event that moves the
 * journal's phase. Where nothing can be done yet, the step succeeds without writing and the next
 * call looks again.
 */
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include <tolvane/agent/executor/operation_step.hpp>
#include <tolvane/agent/lib/store_failure.hpp>
#include <tolvane/agent/runtime/journal_rules.hpp>
#include <tolvane/platform/log.hpp>
#include <tolvane/store/queue.hpp>

namespace tolvane::agent {

using appliance::Action;
using appliance::ApplianceError;
using appliance::OperationJournal;
using appliance::Phase;
using appliance::RolloutEvent;
using appliance::Slot;
using appliance::SlotObservation;

std::string_view rollout_action_name(RolloutAction action) noexcept {
  switch (action) {
    case RolloutAction::StartCandidate:
      return "start-candidate";
    case RolloutAction::AwaitReady:
      return "await-ready";
    case RolloutAction::SwitchIngress:
      return "switch-ingress";
    case RolloutAction::RetireOld:
      return "retire-old";
    case RolloutAction::RemoveCandidate:
      return "remove-candidate";
  }
  // Reached only by a value outside the enumerators.
  return "unknown";
}

// The event `run_action` raises once the action reports that it is done; a finished `RetireOld`,
// for example, raises `OldStopped`.
RolloutEvent rollout_action_event(RolloutAction action) noexcept {
  switch (action) {
    case RolloutAction::StartCandidate:
      return RolloutEvent::Started;
    case RolloutAction::AwaitReady:
      return RolloutEvent::Ready;
    case RolloutAction::SwitchIngress:
      return RolloutEvent::IngressVerified;
    case RolloutAction::RetireOld:
      return RolloutEvent::OldStopped;
    case RolloutAction::RemoveCandidate:
      return RolloutEvent::CandidateRemoved;
  }
  // A value outside the enumerators maps to uncertain routing, so it never counts as one of the
  // five completed actions.
  return RolloutEvent::RoutingUncertain;
}

namespace {

using Result = std::expected<void, ApplianceError>;

// Stored as the journal's error code next to the phase that failed.
constexpr std::string_view kOperatorEffectFailed = "operator-effect-failed";
constexpr std::string_view kStallReason = "route-unverified";

store::ByteView journal_bytes(const std::string& text) {
  return store::bytes_of(text);
}

// The installed state: the appliance's last completed operation and its parsed journal.
struct Installed {
  // Kept beside the journal because `check_routing` needs its appliance and descriptor to open the
  // installed release's intent.
  store::OperationRecord record;
  OperationJournal journal;
};

// An empty optional means no operation has completed yet. A stored journal that does not parse is
// an error instead, so a damaged record is not mistaken for a fresh appliance.
std::expected<std::optional<Installed>, ApplianceError> installed_operation(store::Store& store,
                                                                            std::string_view appliance) {
  auto last = store::last_completed_operation(store, appliance);
  if (!last) return std::unexpected(store_failure(last.error()));
  if (!*last) return std::optional<Installed>();
  // The journal is parsed before the record is moved into the result below; the other way round it
  // would read a moved-from record.
  auto journal = parse_journal((*last)->journal);
  if (!journal) return std::unexpected(std::move(journal.error()));
  return std::optional<Installed>(Installed{std::move(**last), std::move(*journal)});
}

// Whether the installed release is the one this rollout's active slot serves: its rollout completed with
// this journal's active slot as its candidate.
std::expected<bool, ApplianceError> installed_serves_active(store::Store& store, std::string_view appliance,
                                                            const OperationJournal& journal) {
  // With nothing installed the answer is a plain no, not an error.
  auto installed = installed_operation(store, appliance);
  if (!installed) return std::unexpected(std::move(installed.error()));
  return installed->has_value() && (*installed)->journal.rollout.phase == Phase::Completed &&
         (*installed)->journal.rollout.candidate == journal.rollout.active;
}

// ---- operator actions (restart and backup) ----

// The phase after `phase` once its work is done: a phase word, or none when the operation completes.
std::expected<std::optional<std::string_view>, ApplianceError> next_operator_phase(std::string_view action,
                                                                                   std::string_view phase) {
  // A backup has a single phase, so its first success completes it. A restart goes local-prepare,
  // local-stop, local-start, local-ready and then completes.
  if (action == "backup" && phase == "local-prepare") return std::optional<std::string_view>();
  if (action == "restart") {
    if (phase == "local-prepare") return std::optional<std::string_view>("local-stop");
    if (phase == "local-stop") return std::optional<std::string_view>("local-start");
    if (phase == "local-start") return std::optional<std::string_view>("local-ready");
    if (phase == "local-ready") return std::optional<std::string_view>();
  }
  // An unknown action or phase is an error, kept apart from the empty optional, which would
  // complete the operation as a success.
  return std::unexpected(ApplianceError::invalid("invalid operator phase"));
}

// Turns the outcome of a store write into the outcome of the step.
Result persisted(store::Result<void> written) {
  if (!written) return std::unexpected(store_failure(written.error()));
  return {};
}

// Runs one phase per call: load or create the journal, run the phase's effect, then write the next
// phase or finish the operation.
Result run_operator_step(store::Store& store, OperationRuntime& runtime,
                         const store::OperationRecord& operation, const store::LocalAction& local,
                         const Intent& intent) {
  OperationJournal journal;
  if (!operation.journal.empty()) {
    auto parsed = parse_journal(operation.journal);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    journal = std::move(*parsed);
  } else {
    auto copy = create_operator_journal(store, operation.appliance, operation.id);
    if (!copy) return std::unexpected(std::move(copy.error()));
    journal = std::move(*copy);
  }
  // A journal written by this step describes this attempt only. The cleared fields reach the store
  // only with a later write, so an attempt that ends in `NotYet` leaves the stored failure as it
  // was.
  journal.failure_stage.clear();
  journal.error_code.clear();
  journal.operation_id = operation.id;

  // The first step only moves the action into its first phase; no effect runs yet.
  if (operation.phase == store::phase::kAccepted) {
    // Storing the journal together with the first phase lets later steps parse it instead of
    // creating it again.
    const std::string text = serialize_journal(journal);
    return persisted(
        store::update_operation_phase(store, operation.id, "local-prepare", journal_bytes(text)));
  }

  auto progress = runtime.run_local_unit_action(local.action, local.target, operation.phase, intent, journal);
  if (!progress) {
    // The effect's own text stays out of the journal: the code says which kind of step failed.
    journal.failure_stage = operation.phase;
    journal.error_code = std::string(kOperatorEffectFailed);
    const std::string text = serialize_journal(journal);
    // A failure in the first phase finishes the operation as failed. A later phase keeps its word
    // and is tried again: a failed local-start stays in local-start with that word as its failure
    // stage. A backup has only the first phase, so any failure ends it.
    if (operation.phase == "local-prepare")
      return persisted(store::finish_operation(store, operation.id, false, journal_bytes(text)));
    return persisted(
        store::update_operation_phase(store, operation.id, operation.phase, journal_bytes(text)));
  }
  // Nothing is written, so the next step calls the same phase again; the runtime must accept
  // repeated calls for one phase.
  if (*progress == ActionResult::NotYet) return {};

  auto next = next_operator_phase(local.action, operation.phase);
  if (!next) return std::unexpected(std::move(next.error()));
  const std::string text = serialize_journal(journal);
  // No next phase means the last one is done, and the operation finishes as a success.
  if (!*next) return persisted(store::finish_operation(store, operation.id, true, journal_bytes(text)));
  return persisted(store::update_operation_phase(store, operation.id, **next, journal_bytes(text)));
}

// ---- rollouts (releases and replace-app) ----

// What the decision tables chose: an event to raise, an action to run, the routing check, or nothing.
struct Decision {
  enum class Kind : std::uint8_t { Blocked, Raise, Run, CheckRouting };
  Kind kind = Kind::Blocked;
  // Read only when `kind` is `Raise`; otherwise the value is a filler.
  RolloutEvent event = RolloutEvent::Begin;
  // Read only when `kind` is `Run`.
  RolloutAction action = RolloutAction::StartCandidate;

  // The default-built decision is the one that does nothing.
  static Decision blocked() { return {}; }
  static Decision raise(RolloutEvent event) { return {Kind::Raise, event, {}}; }
  static Decision run(RolloutAction action) { return {Kind::Run, {}, action}; }
  static Decision check_routing() { return {Kind::CheckRouting, {}, {}}; }
};

// An observation that confirmed no slot is false for both slots, so a false answer does not prove
// that the other slot is routed.
bool routed_to(const SlotObservation& observation, Slot slot) {
  return observation.routed.has_value() && *observation.routed == slot;
}

// The first rollout's table: there is no installed release to keep serving and no planner to ask.
Decision initial_decision(const OperationJournal& journal, const SlotObservation& observation) {
  const Slot candidate = journal.rollout.candidate;
  switch (journal.rollout.phase) {
    case Phase::Starting:
      // A candidate that is already addressable needs no start action; the event alone moves the
      // rollout on.
      return observation.candidate_addressable ? Decision::raise(RolloutEvent::Started)
                                               : Decision::run(RolloutAction::StartCandidate);
    case Phase::WaitingReady:
      return observation.candidate_addressable ? Decision::run(RolloutAction::AwaitReady)
                                               : Decision::blocked();
    case Phase::Switching:
      // Routes are not moved to a candidate that is not ready. Once it is ready, routes that
      // already point to it are only marked verified, otherwise the switch runs.
      if (!observation.candidate_ready) return Decision::blocked();
      return routed_to(observation, candidate) ? Decision::raise(RolloutEvent::IngressVerified)
                                               : Decision::run(RolloutAction::SwitchIngress);
    case Phase::RetiringOld:
      // Both conditions are checked again here, because readiness or the route may have been lost
      // since the switch.
      return observation.candidate_ready && routed_to(observation, candidate)
                 ? Decision::run(RolloutAction::RetireOld)
                 : Decision::blocked();
    case Phase::CleaningCandidate:
      // The candidate is not removed while the probe still reaches it, since that would take away
      // the slot in use.
      return routed_to(observation, candidate) ? Decision::blocked()
                                               : Decision::run(RolloutAction::RemoveCandidate);
    default:
      return Decision::blocked();
  }
}

Decision planned_decision(const OperationJournal& journal, const SlotObservation& observation) {
  // The planner's answers fall into three groups: work for the runtime becomes `Run`, a state
  // already reached becomes `Raise`, and unresolved routing goes to `check_routing`.
  switch (appliance::plan_rollout_step(journal.rollout, observation)) {
    case Action::StartCandidate:
      return Decision::run(RolloutAction::StartCandidate);
    case Action::AwaitReady:
      return Decision::run(RolloutAction::AwaitReady);
    case Action::SwitchIngress:
      return Decision::run(RolloutAction::SwitchIngress);
    // The old slot is retired the same way whether it still runs or is already gone.
    case Action::StopOld:
    case Action::MarkOldStopped:
      return Decision::run(RolloutAction::RetireOld);
    case Action::RemoveCandidate:
      return Decision::run(RolloutAction::RemoveCandidate);
    case Action::MarkStarted:
      return Decision::raise(RolloutEvent::Started);
    case Action::MarkIngressVerified:
      return Decision::raise(RolloutEvent::IngressVerified);
    case Action::ResolveRouting:
      return Decision::check_routing();
    // Pulling is its own step and never reaches the planner; the settled and holding answers wait.
    case Action::PullImages:
    case Action::Complete:
    case Action::SettleFailed:
    case Action::Hold:
      return Decision::blocked();
  }
  return Decision::blocked();
}

// Lives for one step of one rollout. It holds references to the store, key, runtime and operation
// record, which must outlive it.
class RolloutStep {
 public:
  RolloutStep(store::Store& store, const ClusterKey& key, OperationRuntime& runtime,
              const store::OperationRecord& operation, Intent intent)
      : store_(store), key_(key), runtime_(runtime), operation_(operation), intent_(std::move(intent)) {}

  Result run() {
    // An empty journal marks the rollout's first step; the new journal is made for the intent's
    // revision.
    if (operation_.journal.empty()) {
      auto created = create_rollout_journal(store_, operation_.appliance, operation_.id, intent_.revision);
      if (!created) return std::unexpected(std::move(created.error()));
      journal_ = std::move(*created);
    } else {
      auto parsed = parse_journal(operation_.journal);
      if (!parsed) return std::unexpected(std::move(parsed.error()));
      journal_ = std::move(*parsed);
    }
    // The phase is stored both in the record and in the journal. If the two disagree, the step
    // stops before any event or runtime action.
    if (appliance::phase_word(journal_.rollout.phase) != operation_.phase)
      return std::unexpected(ApplianceError::invalid("journal phase mismatch"));

    switch (journal_.rollout.phase) {
      case Phase::Accepted:
        return raise(RolloutEvent::Begin);
      case Phase::Pulling:
        return pull();
      case Phase::RecoveryRequired:
        return retry_retirement();
      case Phase::WaitingReady:
      case Phase::RetiringOld:
        // The deadline of a waiting phase counts from its first step, not from the transition into it.
        if (journal_.phase_started_unix_ms == 0) return stamp_phase();
        return decide();
      default:
        return decide();
    }
  }

 private:
  // Callers change `journal_` first and rely on this call to store those changes together with the
  // transition.
  Result raise(RolloutEvent event) {
    return apply_rollout_event(store_, operation_.id, journal_, event, runtime_.clock());
  }
  // Stores the journal without raising an event.
  Result persist() { return persist_operation_journal(store_, operation_.id, journal_); }

  Result stamp_phase() {
    auto now = now_unix_ms(runtime_.clock());
    if (!now) return std::unexpected(std::move(now.error()));
    journal_.phase_started_unix_ms = *now;
    return persist();
  }

  // The failure is recorded before the event, so that the journal stored with the transition says
  // what went wrong.
  Result fail_candidate(const ApplianceError& error) {
    record_operation_failure(journal_, error);
    return raise(RolloutEvent::CandidateFailed);
  }

  // If the installed journal pins postgres to D1 and the new intent names D2, the plan pulls D1.
  // The check afterwards gets the unchanged `intent_`, not `planned`, along with the installed
  // journal.
  Result pull() {
    // A release rollout never changes the installed database images: the plan pulls those pins.
    Intent planned = intent_;
    auto installed = installed_operation(store_, operation_.appliance);
    if (!installed) return std::unexpected(std::move(installed.error()));
    // Stays null on an appliance with no completed operation; the plan then keeps the intent's own
    // database images.
    const OperationJournal* installed_journal = nullptr;
    if (*installed) {
      installed_journal = &(*installed)->journal;
      const auto& resolved = installed_journal->resolved_images;
      const auto postgres = resolved.find("postgres");
      // Returned as a step error, not as a candidate failure: nothing is written, and the
      // operation stays in its pulling phase.
      if (postgres == resolved.end())
        return std::unexpected(ApplianceError::invalid("installed database digest missing"));
      const auto database = planned.databases.find("postgres");
      if (database == planned.databases.end())
        return std::unexpected(ApplianceError::invalid("database intent missing"));
      database->second.image = postgres->second;
      const auto valkey = resolved.find("valkey");
      const auto valkey_database = planned.databases.find("valkey");
      // Valkey is optional, so its pin is carried over only when both sides have it. A Valkey that
      // is new in this intent keeps the intent's image.
      if (valkey != resolved.end() && valkey_database != planned.databases.end())
        valkey_database->second.image = valkey->second;
    }
    auto resolved = runtime_.plan_release_rollout(planned);
    if (!resolved) return fail_candidate(resolved.error());
    auto checked = runtime_.check_release_database_digests(intent_, installed_journal, *resolved);
    if (!checked) return fail_candidate(checked.error());
    // From here on the journal holds the pins, and `decide` applies them to the intent in every
    // later step.
    journal_.resolved_images = std::move(*checked);
    return raise(RolloutEvent::ImagePulled);
  }

  void log_unverified_active_route(const ApplianceError& error) const {
    platform::log_message(fmt::format("operation {}: unable to verify the active proxy route: {}",
                                      operation_.id, error.display()));
  }

  // Whether the proxy's committed routes to the active slot make up for a probe that confirmed no slot.
  // An error is logged and counts as no.
  bool active_route_published() {
    auto published = runtime_.active_route_published(journal_.rollout.active);
    if (!published) {
      log_unverified_active_route(published.error());
      return false;
    }
    return *published;
  }

  // The actions that take precedence over the tables: a candidate that already serves (or an active
  // route gone after the deadline) while waiting for readiness, and a candidate route to publish again.
  struct Forced {
    RolloutAction action;
    // When set, `run_action` marks the candidate's route for publishing again and logs this text.
    std::optional<std::string_view> republish_reason;
  };

  std::expected<std::optional<Forced>, ApplianceError> forced_action(const SlotObservation& observation) {
    const Phase phase = journal_.rollout.phase;
    // No forced action applies to a candidate that is unreachable or not ready; the tables decide
    // instead.
    if (!observation.candidate_addressable || !observation.candidate_ready) return std::nullopt;
    if (phase == Phase::WaitingReady && !journal_.initial) {
      auto serves = installed_serves_active(store_, operation_.appliance, journal_);
      if (!serves) return std::unexpected(std::move(serves.error()));
      if (!*serves) return std::nullopt;
      // A confirmed route settles the matter without the deadline: on the candidate, the wait is
      // cut short; on the other slot, the tables decide.
      if (observation.routed) {
        if (*observation.routed != journal_.rollout.candidate) return std::nullopt;
        return Forced{RolloutAction::AwaitReady, "candidate already serving"};
      }
      auto elapsed = runtime_.phase_deadline_elapsed(journal_);
      if (!elapsed) return std::unexpected(std::move(elapsed.error()));
      // The proxy is asked only after the deadline has passed. Its committed routes must still
      // name the active slot although the probe confirmed none; then the ready candidate takes
      // over.
      if (!*elapsed || !active_route_published()) return std::nullopt;
      return Forced{RolloutAction::AwaitReady, "active route unavailable after deadline"};
    }
    if (phase == Phase::Switching && journal_.candidate_republish_required) {
      // Forces the switch even when the probe already reaches the candidate, so the routes are
      // really published again and not just marked verified. The empty reason keeps `run_action`
      // from setting the flag anew.
      if (observation.routed || active_route_published()) return Forced{RolloutAction::SwitchIngress, {}};
    }
    return std::nullopt;
  }

  Result decide() {
    // Empty until the pulling step has stored its images. Afterwards the observation and the
    // actions all work on the pinned intent.
    if (!journal_.resolved_images.empty()) {
      auto pinned = check_resolved_images(journal_.resolved_images, intent_);
      if (!pinned) return std::unexpected(std::move(pinned.error()));
      intent_ = std::move(*pinned);
    }
    auto observed = runtime_.verify_candidate_route(intent_, journal_);
    if (!observed) {
      // A failed observation is noted but does not fail the candidate; the phase stays and the
      // next step observes again.
      record_operation_failure(journal_, observed.error());
      return persist();
    }
    const SlotObservation& observation = *observed;
    // Any confirmed slot ends a stall. The step carries on after this write, and a later stall can
    // be noted afresh.
    if (observation.routed && journal_.stalled) {
      journal_.stalled.reset();
      if (auto written = persist(); !written) return written;
    }
    // A started candidate that is no longer addressable has failed. This comes before the tables,
    // so in this phase they see only an addressable candidate.
    if (journal_.rollout.phase == Phase::WaitingReady && !observation.candidate_addressable)
      return raise(RolloutEvent::CandidateFailed);

    // Forced actions go first because the tables know nothing of the republish flag or the
    // installed release.
    auto forced = forced_action(observation);
    if (!forced) return std::unexpected(std::move(forced.error()));
    if (*forced) return run_action((*forced)->action, (*forced)->republish_reason);

    const Decision decision =
        journal_.initial ? initial_decision(journal_, observation) : planned_decision(journal_, observation);
    switch (decision.kind) {
      case Decision::Kind::Blocked:
        return {};
      case Decision::Kind::Raise:
        return raise(decision.event);
      case Decision::Kind::Run:
        return run_action(decision.action, std::nullopt);
      case Decision::Kind::CheckRouting:
        return check_routing(observation);
    }
    return {};
  }

  Result run_action(RolloutAction action, std::optional<std::string_view> republish_reason) {
    auto progress = runtime_.apply_runtime_actions(action, intent_, journal_);
    if (!progress) {
      record_operation_failure(journal_, progress.error());
      // A failing cleanup stays where it is and is tried again; any other failure ends the candidate.
      if (journal_.rollout.phase == Phase::CleaningCandidate) return persist();
      return raise(RolloutEvent::CandidateFailed);
    }
    // Returns before the republish flag is set, so an unfinished action changes nothing in the
    // journal.
    if (*progress == ActionResult::NotYet) return {};
    if (republish_reason) {
      // Set before the event is raised, so the flag is stored with the transition and the
      // switching phase finds it.
      journal_.candidate_republish_required = true;
      platform::log_message(fmt::format("operation {}: {}; verifying and publishing the candidate route",
                                        operation_.id, *republish_reason));
    }
    // Cleared only after the switch is done; a switch that is still running keeps the flag and is
    // forced again.
    if (action == RolloutAction::SwitchIngress) journal_.candidate_republish_required = false;
    // `retry_retirement` leaves the old failure in the journal. It is dropped once the retried
    // retirement succeeds, so the rollout does not go on with a stale error.
    if (action == RolloutAction::RetireOld && journal_.retirement_recovery_attempted) {
      journal_.failure_stage.clear();
      journal_.error_code.clear();
    }
    return raise(rollout_action_event(action));
  }

  // No slot could be confirmed: refresh the installed route when the old release should still be
  // serving, else wait for the deadline and then note the stall once.
  Result check_routing(const SlotObservation& observation) {
    const Phase phase = journal_.rollout.phase;
    // Applies only before the switch and while the active slot runs, when traffic still belongs to
    // the old release.
    if (!journal_.initial && (phase == Phase::Starting || phase == Phase::WaitingReady) &&
        observation.active_running) {
      auto installed = installed_operation(store_, operation_.appliance);
      if (!installed) return std::unexpected(std::move(installed.error()));
      if (*installed && (*installed)->journal.rollout.phase == Phase::Completed &&
          (*installed)->journal.rollout.candidate == journal_.rollout.active) {
        // The routes being refreshed belong to the installed release, so its own intent is opened
        // here, not the one being rolled out.
        auto serving =
            open_sealed_intent(key_, (*installed)->record.appliance, (*installed)->record.descriptor);
        if (!serving) return std::unexpected(std::move(serving.error()));
        // An installed journal with a postgres part supplies the app revision to use in place of
        // the descriptor's.
        if ((*installed)->journal.postgres) serving->revision = (*installed)->journal.postgres->app_revision;
        auto refreshed = runtime_.refresh_active_route(*serving, journal_.rollout.active);
        // A failed refresh is only logged; like one that published nothing, it falls through to
        // the deadline check.
        if (!refreshed) {
          platform::log_message(fmt::format("operation {}: active route refresh unavailable: {}",
                                            operation_.id, refreshed.error().display()));
        } else if (*refreshed) {
          journal_.stalled.reset();
          return persist();
        }
      }
    }
    // A noted stall is not written or logged again until a confirmed route or a successful refresh
    // clears it.
    if (journal_.stalled) return {};
    auto elapsed = runtime_.phase_deadline_elapsed(journal_);
    if (!elapsed) return std::unexpected(std::move(elapsed.error()));
    if (!*elapsed) return {};
    auto now = now_unix_ms(runtime_.clock());
    if (!now) return std::unexpected(std::move(now.error()));
    // Only the stall is recorded. The phase does not change and no slot is stopped, so the rollout
    // can go on once a route is confirmed.
    journal_.stalled = appliance::Stall{*now, std::string(kStallReason)};
    if (auto written = persist(); !written) return written;
    platform::log_message(
        fmt::format("operation {} stalled during {}: route verification unavailable; retaining both slots",
                    operation_.id, appliance::phase_word(phase)));
    return {};
  }

  // A rollout that failed while retiring the old slot goes back to retirement once, when the candidate
  // is proven to serve and be ready.
  Result retry_retirement() {
    // Any other failure, a first rollout, or a retry already spent leaves the operation waiting as
    // it is.
    if (journal_.initial || journal_.failure_stage != appliance::phase_word(Phase::RetiringOld) ||
        journal_.error_code != "host-effect-failed" || journal_.bounded_retirement_recovery_attempted)
      return {};
    Intent pinned = intent_;
    if (!journal_.resolved_images.empty()) {
      auto checked = check_resolved_images(journal_.resolved_images, intent_);
      if (!checked) return std::unexpected(std::move(checked.error()));
      pinned = std::move(*checked);
    }
    // An observation error is returned without being recorded, because recording it would
    // overwrite the failure stage and code that the check above needs on the next step.
    auto observed = runtime_.verify_candidate_route(pinned, journal_);
    if (!observed) return std::unexpected(std::move(observed.error()));
    // With equal slots, retiring the old one would stop the candidate itself. The candidate must
    // also be routed, addressable and ready before the old slot is touched again.
    if (journal_.rollout.active == journal_.rollout.candidate ||
        !routed_to(*observed, journal_.rollout.candidate) || !observed->candidate_addressable ||
        !observed->candidate_ready)
      return {};
    auto now = now_unix_ms(runtime_.clock());
    if (!now) return std::unexpected(std::move(now.error()));
    // This flag makes `run_action` clear the old failure after success; the next one rules out a
    // second retry.
    journal_.retirement_recovery_attempted = true;
    journal_.bounded_retirement_recovery_attempted = true;
    journal_.rollout.phase = Phase::RetiringOld;
    // The deadline starts anew at this moment, and `run` does not need to spend a step on
    // stamping.
    journal_.phase_started_unix_ms = *now;
    platform::log_message(fmt::format(
        "operation {}: verified candidate route and readiness; retrying retirement", operation_.id));
    return persist();
  }

  store::Store& store_;
  const ClusterKey& key_;
  OperationRuntime& runtime_;
  const store::OperationRecord& operation_;
  // Replaced by its pinned form in `decide`.
  Intent intent_;
  // The step's working copy; changes last only if `persist` or `raise` follows.
  OperationJournal journal_;
};

}  // namespace

std::expected<void, ApplianceError> run_operation_step(store::Store& store, const ClusterKey& key,
                                                       OperationRuntime& runtime) {
  auto active = store::active_operation(store);
  if (!active) return std::unexpected(store_failure(active.error()));
  // No unfinished operation is a success, not an error.
  if (!*active) return {};
  const store::OperationRecord& operation = **active;
  auto intent = open_sealed_intent(key, operation.appliance, operation.descriptor);
  if (!intent) return std::unexpected(std::move(intent.error()));
  auto local = store::local_command_of_operation(store, operation.id);
  if (!local) return std::unexpected(store_failure(local.error()));

  // A replace-app is also an operator's command but runs as a rollout. Other local commands are
  // taken out before the refresh check, so an intent that carries `postgres_refresh` does not
  // divert a restart or backup.
  if (*local && (*local)->action != "replace-app")
    return run_operator_step(store, runtime, operation, **local, *intent);
  if (intent->postgres_refresh) return runtime.run_postgres_refresh_step(store, operation, *intent);
  // The intent is moved on this last use, while `operation` still refers into `active`, which
  // lives until the step returns.
  return RolloutStep(store, key, runtime, operation, std::move(*intent)).run();
}

}  // namespace tolvane::agent
