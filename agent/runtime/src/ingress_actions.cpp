// The rollout actions and route checks that speak to the proxy controller: publication of a slot's routes,
// the switch of the ingress to the candidate, the drain and retirement of the old slot, and the two gated
// checks of the periodic work. The only translation unit of the runtime that takes in the controller
// client's transport.
#include <string>
#include <utility>

#include <tolvane/agent/lib/release.hpp>
#include <tolvane/agent/proxy/ingress_plan.hpp>
#include <tolvane/agent/proxy/proxy_publication.hpp>
#include <tolvane/agent/runtime/apply.hpp>
#include <tolvane/agent/runtime/release_units.hpp>
#include <tolvane/platform/log.hpp>

#include "slot_drain.hpp"

namespace tolvane::agent {

namespace {

using appliance::OperationJournal;
using appliance::Slot;

constexpr std::string_view kReleaseLabel = "tolvane.release";
constexpr std::string_view kProbeScheme = "http://";

ApplianceError proxy_failure(const IoError& error) {
  return ApplianceError::host(error.message);
}

// A context built without a controller client cannot route; the worker's context always has one.
std::expected<const ProxyClient*, ApplianceError> proxy_of(const RuntimeContext& context) {
  if (!context.proxy) return std::unexpected(ApplianceError::host("proxy controller client unavailable"));
  // The pointer is borrowed: the context keeps ownership of the client, so it must not be kept
  // beyond the context.
  return context.proxy.get();
}

// Turns a condition that is not met into NotYet while the phase still has time, and into a host
// error once the deadline has elapsed. An error from the deadline check itself is passed on
// unchanged.
std::expected<ActionResult, ApplianceError> not_yet_or_deadline(const RuntimeContext& context,
                                                                const OperationJournal& journal) {
  auto elapsed = phase_deadline_elapsed(context, journal);
  if (!elapsed) return std::unexpected(std::move(elapsed.error()));
  if (*elapsed) return std::unexpected(ApplianceError::host("deployment phase deadline exceeded"));
  return ActionResult::NotYet;
}

}  // namespace

// Builds the snapshot from the container as it is at this moment, not from remembered state.
// Publication and the periodic refresh both go through here, so the incarnation check below holds
// for both.
std::expected<proxy::Snapshot, ApplianceError> build_slot_snapshot(const RuntimeContext& context,
                                                                   const Intent& intent, Slot slot) {
  auto inspected = host::inspect_container(*context.wslc, appliance::slot_name(slot));
  if (!inspected) return std::unexpected(host_failure(inspected.error()));
  if (!*inspected) return std::unexpected(ApplianceError::invalid("candidate container missing"));
  const auto label = (*inspected)->labels.find(std::string(kReleaseLabel));
  // A slot's name does not tell which release fills it, so the label has to equal the intent's
  // revision. A container without the label is refused in the same way as one with another
  // revision.
  if (label == (*inspected)->labels.end() || label->second != intent.revision)
    return std::unexpected(
        ApplianceError::invalid("routed container differs from desired workload incarnation"));
  if (!context.settings.ingress)
    return std::unexpected(ApplianceError::invalid("proxy listener configuration required"));
  auto snapshot = build_ingress_snapshot(intent, slot, *context.settings.ingress, *inspected,
                                         PublishedLoopbackEndpoint{}, *context.clock);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  return std::move(*snapshot);
}

std::expected<void, ApplianceError> reconcile_proxy_routes(const RuntimeContext& context,
                                                           const Intent& intent, Slot slot) {
  auto proxy = proxy_of(context);
  if (!proxy) return std::unexpected(std::move(proxy.error()));
  auto snapshot = build_slot_snapshot(context, intent, slot);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  if (auto published = publish_proxy_snapshot(**proxy, *snapshot); !published)
    return std::unexpected(proxy_failure(published.error()));
  return {};
}

// True means that the proxy reported a switch. False covers a closed gate, a slot without a
// readiness URL and an app that is not ready; none of these is an error, and the proxy keeps its
// targets.
std::expected<bool, ApplianceError> refresh_active_route(RuntimeContext& context, const Intent& intent,
                                                         Slot slot) {
  // The gate comes first, so a call it holds back ends before any container inspection or HTTP
  // request.
  if (!pass_gate(context.route_refresh_gate, context.clock->monotonic())) return false;
  if (!intent.app) return std::unexpected(ApplianceError::invalid("app missing"));
  auto url = slot_readiness_url(context, slot, intent.app->readiness_port, intent.revision);
  if (!url) return std::unexpected(std::move(url.error()));
  if (!*url) return false;
  // A failed request counts the same as an answer of not ready. Targets are therefore switched
  // only to a slot that has just answered as ready.
  if (auto ready = host::http_get_status(context.probe, **url); !ready || !*ready) return false;
  auto proxy = proxy_of(context);
  if (!proxy) return std::unexpected(std::move(proxy.error()));
  auto snapshot = build_slot_snapshot(context, intent, slot);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  auto switched = switch_proxy_targets(**proxy, *snapshot);
  if (!switched) return std::unexpected(proxy_failure(switched.error()));
  return *switched;
}

// False has two meanings that the caller cannot tell apart: the gate held the check back, or the
// proxy's publication is not current for this slot and listener.
std::expected<bool, ApplianceError> active_route_published(RuntimeContext& context, Slot slot) {
  if (!pass_gate(context.publication_check_gate, context.clock->monotonic())) return false;
  const std::string_view url = context.settings.route_probe_url;
  // The search starts behind the scheme's 7 characters, or its own slashes would be taken for the
  // path. With a:80 as the host part, the slash is found at index 11 and the listener is the 4
  // characters from index 7.
  const std::size_t path =
      url.starts_with(kProbeScheme) ? url.find('/', kProbeScheme.size()) : std::string_view::npos;
  // A URL with another scheme ends here, and so does one that stops after the host part without a
  // slash.
  if (path == std::string_view::npos)
    return std::unexpected(ApplianceError::invalid("private proxy probe unavailable"));
  const std::string_view listener = url.substr(kProbeScheme.size(), path - kProbeScheme.size());
  auto proxy = proxy_of(context);
  if (!proxy) return std::unexpected(std::move(proxy.error()));
  auto current = proxy_publication_current(**proxy, appliance::slot_name(slot), listener);
  if (!current) return std::unexpected(proxy_failure(current.error()));
  return *current;
}

// Publishes the candidate's routes on each call, then asks through the probe URL whether the
// candidate is the slot that answers. An accepted publication alone is not Done. A failed
// publication ends the action at once, while an unconfirmed probe may be repeated until the phase
// deadline.
std::expected<ActionResult, ApplianceError> switch_ingress(const RuntimeContext& context,
                                                           const Intent& intent,
                                                           const OperationJournal& journal) {
  const Slot candidate = journal.rollout.candidate;
  if (auto published = reconcile_proxy_routes(context, intent, candidate); !published)
    return std::unexpected(std::move(published.error()));
  // A probe that fails is a switch not confirmed yet.
  auto confirmed = host::probe_slot_identity(context.probe, context.settings.route_probe_url,
                                             appliance::slot_name(candidate));
  if (confirmed && *confirmed) return ActionResult::Done;
  return not_yet_or_deadline(context, journal);
}

namespace {

// Fences the old slot's upstream and stops its container once nothing runs on it any more, or once the
// phase has waited as long as it may; a fence the proxy never confirmed fails the action at that point.
std::expected<ActionResult, ApplianceError> retire_old_slot(const RuntimeContext& context,
                                                            const OperationJournal& journal) {
  // The journal's active slot is the one being replaced; the candidate already holds the routes.
  const std::string_view old_slot = appliance::slot_name(journal.rollout.active);
  auto inspected = host::inspect_container(*context.wslc, old_slot);
  if (!inspected) return std::unexpected(host_failure(inspected.error()));
  // With no container there is nothing to drain, but the stop below is still requested.
  if (*inspected) {
    // The drain is tied to the container's id and not to its slot name, so it cannot start without
    // one.
    if (!(*inspected)->id || (*inspected)->id->empty())
      return std::unexpected(ApplianceError::invalid("old container identity missing"));
    auto proxy = proxy_of(context);
    if (!proxy) return std::unexpected(std::move(proxy.error()));
    auto drained =
        drain_old_slot(**proxy, *(*inspected)->id, *context.clock, context.settings.phase_deadline, journal);
    if (!drained) return std::unexpected(std::move(drained.error()));
    // Going on to the stop here would cut off what still runs on the old slot.
    if (*drained == ActionResult::NotYet) return ActionResult::NotYet;
  }
  if (auto stopped = host::stop_container(*context.wslc, old_slot); !stopped)
    return std::unexpected(host_failure(stopped.error()));
  return ActionResult::Done;
}

// A release without Valkey takes it off the host: out of the record and its unit removed, its data volume
// kept for a release that brings it back.
std::expected<void, ApplianceError> retire_valkey(const RuntimeContext& context, const Intent& intent) {
  if (intent.databases.contains("valkey")) return {};
  // The record is changed before the unit is touched. The definition is then looked up on the host
  // and not in the record, so a unit left over from a failed removal is still found by a later
  // call.
  if (auto dropped = drop_valkey_from_infrastructure(context.settings.state_dir); !dropped) return dropped;
  // The intent's key is valkey but the host's unit goes by redis, so the lookup and the removal
  // both use that name.
  auto defined = host::definition_exists(*context.wslc, "redis");
  if (!defined) return std::unexpected(host_failure(defined.error()));
  if (!*defined) return {};
  if (auto removed = host::remove_unit(*context.wslc, "redis"); !removed)
    return std::unexpected(host_failure(removed.error()));
  platform::log_message("retired Valkey container; its data volume was kept");
  return {};
}

}  // namespace

// Closes a rollout in a fixed order: boot set, old slot, Valkey. After NotYet the next call starts
// again from the top, so the boot set is written once more on each attempt.
std::expected<ActionResult, ApplianceError> retire_old(const RuntimeContext& context, const Intent& intent,
                                                       const OperationJournal& journal) {
  // The boot set is computed from a copy marked Completed; the caller's journal keeps its current
  // phase, since this action has yet to finish.
  appliance::Rollout completed = journal.rollout;
  completed.phase = appliance::Phase::Completed;
  // Written before anything is stopped, so a failure here leaves the old slot running.
  if (auto boot = write_rollout_boot_set(context, completed, intent.databases, true); !boot)
    return std::unexpected(std::move(boot.error()));
  // An initial rollout replaces no installed slot, so there is none to drain or stop.
  if (!journal.initial) {
    auto retired = retire_old_slot(context, journal);
    if (!retired) return std::unexpected(std::move(retired.error()));
    if (*retired == ActionResult::NotYet) return ActionResult::NotYet;
  }
  // Reached only after the old slot is stopped, so Valkey is not taken away from a container that
  // is still finishing its work.
  if (auto valkey = retire_valkey(context, intent); !valkey)
    return std::unexpected(std::move(valkey.error()));
  return ActionResult::Done;
}

}  // namespace tolvane::agent
