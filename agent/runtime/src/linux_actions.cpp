// The rollout actions and the slot observation on the Linux backend. The proxy reaches a slot at its own
// address on the appliance network.
#include <string>
#include <utility>

#include <tolvane/agent/lib/release.hpp>
#include <tolvane/agent/proxy/ingress_plan.hpp>
#include <tolvane/agent/proxy/proxy_publication.hpp>
#include <tolvane/agent/runtime/apply.hpp>
#include <tolvane/agent/runtime/linux_runtime.hpp>
#include <tolvane/platform/log.hpp>

#include "slot_drain.hpp"

namespace tolvane::agent {

namespace {

using appliance::OperationJournal;
using appliance::Slot;

// Ties a container to the release it was made for: switch_ingress and slot_readiness_url compare
// its value with the wanted revision, because the two slot names are reused from one release to
// the next.
constexpr std::string_view kReleaseLabel = "tolvane.release";

std::expected<bool, ApplianceError> deadline_elapsed(const LinuxRuntime& context,
                                                     const OperationJournal& journal) {
  return phase_deadline_elapsed(*context.clock, context.settings.phase_deadline, journal);
}

// Ends a check that has not succeeded: NotYet while the phase still has time, an error once the
// deadline has passed. Callers make their check first, so a slot that turns ready just after the
// deadline still ends the action as Done.
std::expected<ActionResult, ApplianceError> not_yet_or_deadline(const LinuxRuntime& context,
                                                                const OperationJournal& journal) {
  auto elapsed = deadline_elapsed(context, journal);
  if (!elapsed) return std::unexpected(std::move(elapsed.error()));
  if (*elapsed) return std::unexpected(ApplianceError::host("deployment phase deadline exceeded"));
  return ActionResult::NotYet;
}

// The pointer is borrowed from the context and must not outlive it. A runtime can be opened
// without a proxy client, so the lack of one shows up only here, when switching ingress or
// draining the old slot.
std::expected<const ProxyClient*, ApplianceError> proxy_of(const LinuxRuntime& context) {
  if (!context.proxy) return std::unexpected(ApplianceError::host("proxy controller client unavailable"));
  return context.proxy.get();
}

ApplianceError proxy_failure(const IoError& error) {
  return ApplianceError::host(error.message);
}

// Asks through the route probe URL whether the given slot is the one that answers, so it tests the
// path traffic takes and not just what the proxy accepted.
bool confirms(const LinuxRuntime& context, Slot slot) {
  // A probe that fails is a slot not confirmed.
  auto confirmed =
      host::probe_slot_identity(context.probe, context.settings.route_probe_url, appliance::slot_name(slot));
  return confirmed && *confirmed;
}

// Brings up what the app depends on before the app: the network unit, then the databases, then the
// candidate slot. Done means that systemd accepted the starts; whether the app can serve is left
// to await_ready. Each step may be repeated after an attempt that was cut off.
std::expected<ActionResult, ApplianceError> start_candidate(const LinuxRuntime& context, const Intent& intent,
                                                            const OperationJournal& journal) {
  // Only writes the file. The daemon reload that loads it comes later, from the persistent units
  // on a first rollout or from the boot set that install_app_slot_unit writes.
  if (auto network = install_network_unit(context.podman.quadlet_dir); !network)
    return std::unexpected(std::move(network.error()));
  if (journal.initial) {
    if (auto installed = install_persistent_units(context, intent); !installed)
      return std::unexpected(std::move(installed.error()));
  } else if (intent_has_valkey(intent)) {
    // The unit is called redis although the intent names the database valkey. On a later rollout
    // only this database may be added, and a missing unit file is the sign that it has to be.
    auto exists = unit_file_exists(context.podman, "redis");
    if (!exists) return std::unexpected(std::move(exists.error()));
    if (!*exists) {
      // Valkey was added by this release; PostgreSQL stays as it is.
      if (auto same = check_infrastructure_unchanged(context.settings.state_dir, intent); !same)
        return std::unexpected(std::move(same.error()));
      if (auto installed = install_persistent_unit(context, intent, "valkey"); !installed)
        return std::unexpected(std::move(installed.error()));
    }
    // Not only when the unit was just written: an attempt cut off after writing it, before its reload or
    // its start, leaves the unit on disk and Valkey stopped, and the app would start without it.
    auto redis = inspect_podman_container(context.podman, "redis");
    if (!redis) return std::unexpected(std::move(redis.error()));
    if (!*redis || !(*redis)->running) {
      // systemd learns of a Quadlet unit only through a reload, so a start before it would not
      // find a service whose file was just written.
      if (auto reloaded = daemon_reload(context.podman); !reloaded)
        return std::unexpected(std::move(reloaded.error()));
      if (auto started = systemctl_unit(context.podman, "start", "redis"); !started)
        return std::unexpected(std::move(started.error()));
    }
  }
  if (auto installed = install_app_slot_unit(context, intent, journal.rollout); !installed)
    return std::unexpected(std::move(installed.error()));
  return ActionResult::Done;
}

// Makes one attempt per call and does not wait itself. A slot without a URL and a slot whose probe
// fails are treated alike, as not ready yet, and fail only at the deadline. A container without
// the release label fails at once.
std::expected<ActionResult, ApplianceError> await_ready(const LinuxRuntime& context, const Intent& intent,
                                                        const OperationJournal& journal) {
  if (!intent.app) return std::unexpected(ApplianceError::invalid("app missing"));
  auto url =
      slot_readiness_url(context, journal.rollout.candidate, intent.app->readiness_port, intent.revision);
  if (!url) return std::unexpected(std::move(url.error()));
  if (*url)
    if (auto ready = host::http_get_status(context.probe, **url); ready && *ready) return ActionResult::Done;
  return not_yet_or_deadline(context, journal);
}

// Publishes the candidate as the proxy's target and then checks the route itself. After NotYet the
// next call starts over, inspecting the container again and publishing a newly built snapshot, so
// nothing is carried between calls.
std::expected<ActionResult, ApplianceError> switch_ingress(const LinuxRuntime& context, const Intent& intent,
                                                           const OperationJournal& journal) {
  const Slot candidate = journal.rollout.candidate;
  auto inspected = inspect_podman_container(context.podman, appliance::slot_name(candidate));
  if (!inspected) return std::unexpected(std::move(inspected.error()));
  if (!*inspected) return std::unexpected(ApplianceError::invalid("candidate container missing"));
  const auto label = (*inspected)->labels.find(std::string(kReleaseLabel));
  // This must come before publishing, or traffic could reach a container left from another
  // release. With a label of r6 and a wanted revision of r7 the action fails here, whereas
  // slot_readiness_url answers the same mismatch with no URL and lets the caller wait.
  if (label == (*inspected)->labels.end() || label->second != intent.revision)
    return std::unexpected(
        ApplianceError::invalid("routed container differs from desired workload incarnation"));
  if (!context.settings.ingress)
    return std::unexpected(ApplianceError::invalid("proxy listener configuration required"));
  auto snapshot = build_ingress_snapshot(intent, candidate, *context.settings.ingress, *inspected,
                                         SlotNetworkEndpoint{}, *context.clock);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  auto proxy = proxy_of(context);
  if (!proxy) return std::unexpected(std::move(proxy.error()));
  if (auto published = publish_proxy_snapshot(**proxy, *snapshot); !published)
    return std::unexpected(proxy_failure(published.error()));
  // A successful publish is not taken as proof. Only a probe that reaches the candidate through
  // the route makes the switch Done, and the old slot is retired on the strength of it.
  if (confirms(context, candidate)) return ActionResult::Done;
  return not_yet_or_deadline(context, journal);
}

// Fences the old slot at the proxy and retires it once idle, or once the phase has waited as long as it
// may; a fence the proxy never confirmed fails the action then.
std::expected<ActionResult, ApplianceError> retire_old_slot(const LinuxRuntime& context,
                                                            const OperationJournal& journal) {
  const std::string_view old_slot = appliance::slot_name(journal.rollout.active);
  auto inspected = inspect_podman_container(context.podman, old_slot);
  if (!inspected) return std::unexpected(std::move(inspected.error()));
  // If the old container is already gone there is nothing to drain, and the proxy client is not
  // needed. The service is still stopped below, which also covers a retry after a partly finished
  // retirement.
  if (*inspected) {
    // The drain is keyed by container id and not by slot name, so an empty id would leave the
    // proxy without a definite container to fence.
    if (!(*inspected)->id || (*inspected)->id->empty())
      return std::unexpected(ApplianceError::invalid("old container identity missing"));
    auto proxy = proxy_of(context);
    if (!proxy) return std::unexpected(std::move(proxy.error()));
    auto drained =
        drain_old_slot(**proxy, *(*inspected)->id, *context.clock, context.settings.phase_deadline, journal);
    if (!drained) return std::unexpected(std::move(drained.error()));
    // Returns before the stop below, so the old container keeps running for the requests it still
    // holds.
    if (*drained == ActionResult::NotYet) return ActionResult::NotYet;
  }
  if (auto retired = retire_app_slot(context.podman, old_slot); !retired)
    return std::unexpected(std::move(retired.error()));
  return ActionResult::Done;
}

// Finishes a successful rollout. The boot set comes first, so a host that restarts during the
// drain starts from the set of the completed rollout. The old slot goes next, and Valkey last if
// the release has none.
std::expected<ActionResult, ApplianceError> retire_old(const LinuxRuntime& context, const Intent& intent,
                                                       const OperationJournal& journal) {
  // Works on a copy because the boot set is computed from the phase, while the journal itself is
  // not advanced here.
  appliance::Rollout completed = journal.rollout;
  completed.phase = appliance::Phase::Completed;
  // The false leaves a leftover redis unit out of the boot set, since that unit is removed further
  // down.
  if (auto boot = write_rollout_boot_set(context, completed, intent.databases, false); !boot)
    return std::unexpected(std::move(boot.error()));
  // A first rollout has no earlier release, so its active slot holds nothing to drain or stop.
  if (!journal.initial) {
    auto retired = retire_old_slot(context, journal);
    if (!retired) return std::unexpected(std::move(retired.error()));
    // Valkey must outlast the old slot, which may still be using it while it drains. Going on from
    // here would take it away too early.
    if (*retired == ActionResult::NotYet) return ActionResult::NotYet;
  }
  if (intent_has_valkey(intent)) return ActionResult::Done;
  // A release without Valkey takes it off the host; its data volume stays for a release that brings it back.
  if (auto dropped = drop_valkey_from_infrastructure(context.settings.state_dir); !dropped)
    return std::unexpected(std::move(dropped.error()));
  auto exists = unit_file_exists(context.podman, "redis");
  if (!exists) return std::unexpected(std::move(exists.error()));
  // Tested on the unit file, so a repeated call that finds the unit already removed skips the step
  // and the log message.
  if (*exists) {
    if (auto removed = remove_container_unit(context.podman, "redis"); !removed)
      return std::unexpected(std::move(removed.error()));
    platform::log_message("retired Valkey container; its data volume was kept");
  }
  return ActionResult::Done;
}

// Ends a failed rollout by taking the candidate out of the boot set before stopping it. The active
// slot and the proxy's routing are not touched.
std::expected<ActionResult, ApplianceError> remove_candidate(const LinuxRuntime& context,
                                                             const Intent& intent,
                                                             const OperationJournal& journal) {
  appliance::Rollout failed = journal.rollout;
  failed.phase = appliance::Phase::Failed;
  // The true keeps Valkey for the release that stays. If the active release uses it and the failed
  // intent does not, the redis unit file is still on disk and remains in the boot set.
  if (auto boot = write_rollout_boot_set(context, failed, intent.databases, true); !boot)
    return std::unexpected(std::move(boot.error()));
  const std::string_view slot = appliance::slot_name(journal.rollout.candidate);
  // systemctl reports an error when asked to stop a unit it does not know, so a candidate whose
  // unit was never written is skipped.
  auto exists = unit_file_exists(context.podman, slot);
  if (!exists) return std::unexpected(std::move(exists.error()));
  // The unit file stays for inspection until the next start-candidate rewrites it.
  if (*exists)
    if (auto stopped = systemctl_unit(context.podman, "stop", slot); !stopped)
      return std::unexpected(std::move(stopped.error()));
  return ActionResult::Done;
}

}  // namespace

// Has three outcomes: an error for what waiting cannot mend, no value for a slot that may still
// become reachable, and the URL once the right release runs and has an address. await_ready and
// verify_linux_slots both rely on this split.
std::expected<std::optional<std::string>, ApplianceError> slot_readiness_url(
    const LinuxRuntime& context, Slot slot, std::uint16_t readiness_port, std::string_view expected_release) {
  auto inspected = inspect_podman_container(context.podman, appliance::slot_name(slot));
  if (!inspected) return std::unexpected(std::move(inspected.error()));
  if (!*inspected || !(*inspected)->running) return std::nullopt;
  const auto label = (*inspected)->labels.find(std::string(kReleaseLabel));
  // A label is fixed when the container is created, so waiting would not supply a missing one.
  if (label == (*inspected)->labels.end())
    return std::unexpected(ApplianceError::invalid("slot container lacks managed release identity"));
  // Another release in the slot may be a leftover that is about to be replaced, so this counts as
  // not there yet.
  if (label->second != expected_release) return std::nullopt;
  auto address = host::slot_appliance_address(**inspected, readiness_port);
  if (!address) return std::unexpected(host_failure(address.error()));
  if (!*address) return std::nullopt;
  return "http://" + (*address)->to_string() + "/readyz";
}

// Reads the state of both slots and changes nothing. Failed HTTP probes become plain observations,
// while a failed inspection is returned as an error, so a fault on the host is not mistaken for a
// stopped slot.
std::expected<appliance::SlotObservation, ApplianceError> verify_linux_slots(
    const LinuxRuntime& context, const Intent& intent, const OperationJournal& journal) {
  if (!intent.app) return std::unexpected(ApplianceError::invalid("app missing"));
  const Slot active = journal.rollout.active;
  const Slot candidate = journal.rollout.candidate;
  appliance::SlotObservation observation;
  auto inspected = inspect_podman_container(context.podman, appliance::slot_name(active));
  if (!inspected) return std::unexpected(std::move(inspected.error()));
  observation.active_running = *inspected && (*inspected)->running;
  auto url = slot_readiness_url(context, candidate, intent.app->readiness_port, intent.revision);
  if (!url) return std::unexpected(std::move(url.error()));
  // True only if the candidate runs, carries the wanted revision and has an address. Without that
  // no readiness probe is sent, and candidate_ready keeps its initial value.
  observation.candidate_addressable = url->has_value();
  if (*url) {
    auto ready = host::http_get_status(context.probe, **url);
    observation.candidate_ready = ready && *ready;
  }
  // The candidate is asked first, and the active slot only if the candidate is not confirmed. If
  // neither answers, routed keeps its initial value.
  if (confirms(context, candidate))
    observation.routed = candidate;
  else if (confirms(context, active))
    observation.routed = active;
  return observation;
}

// Dispatches one step of a rollout. A NotYet result means the same action is to be applied again
// later, so each handler rebuilds its view of the host from inspection and the journal. RetireOld
// closes a successful rollout, RemoveCandidate a failed one.
std::expected<ActionResult, ApplianceError> apply_linux_runtime_action(const LinuxRuntime& context,
                                                                       std::uint32_t action,
                                                                       const Intent& intent,
                                                                       const OperationJournal& journal) {
  switch (action) {
    case static_cast<std::uint32_t>(RolloutAction::StartCandidate):
      return start_candidate(context, intent, journal);
    case static_cast<std::uint32_t>(RolloutAction::AwaitReady):
      return await_ready(context, intent, journal);
    case static_cast<std::uint32_t>(RolloutAction::SwitchIngress):
      return switch_ingress(context, intent, journal);
    case static_cast<std::uint32_t>(RolloutAction::RetireOld):
      return retire_old(context, intent, journal);
    case static_cast<std::uint32_t>(RolloutAction::RemoveCandidate):
      return remove_candidate(context, intent, journal);
    // The action arrives as a plain integer, so a value outside the enum is possible and is
    // refused without touching the host.
    default:
      break;
  }
  return std::unexpected(ApplianceError::invalid("unexpected runtime action"));
}

}  // namespace tolvane::agent
