#pragma once
// What the operation executor asks of a container runtime: one observation of both slots, the five rollout
// actions, the pulling step, the route and deadline checks, the operator actions and the PostgreSQL refresh
// step, and the periodic boot set, route and firewall work. The Windows runtime (wslc) and the Linux runtime
// (podman units) each implement it; the step dispatch decides only from what it answers, so its rules are
// the same on both.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <tolvane/agent/lib/intent.hpp>
#include <tolvane/agent/runtime/release_units.hpp>
#include <tolvane/agent/runtime/rollout_action.hpp>
#include <tolvane/appliance/error.hpp>
#include <tolvane/appliance/journal.hpp>
#include <tolvane/appliance/rollout.hpp>
#include <tolvane/platform/clock.hpp>
#include <tolvane/store/store.hpp>

namespace tolvane::agent {

// "start-candidate" … "remove-candidate".
[[nodiscard]] std::string_view rollout_action_name(RolloutAction action) noexcept;
[[nodiscard]] appliance::RolloutEvent rollout_action_event(RolloutAction action) noexcept;

template <class T>
using RuntimeResult = std::expected<T, appliance::ApplianceError>;

class OperationRuntime {
 public:
  virtual ~OperationRuntime() = default;

  // The wall clock that stamps phases and the monotonic clock of the worker's timers.
  [[nodiscard]] virtual const platform::Clock& clock() const = 0;

  // One observation of both slots of the journal's rollout for the (pinned) intent.
  [[nodiscard]] virtual RuntimeResult<appliance::SlotObservation> verify_candidate_route(
      const Intent& intent, const appliance::OperationJournal& journal) = 0;
  [[nodiscard]] virtual RuntimeResult<ActionResult> apply_runtime_actions(
      RolloutAction action, const Intent& intent, const appliance::OperationJournal& journal) = 0;

  // The pulling step: every image pulled and pinned; may run for minutes.
  [[nodiscard]] virtual RuntimeResult<ResolvedImages> plan_release_rollout(const Intent& intent) = 0;
  // The resolved images must pin the intent, with the installed database digests unchanged.
  [[nodiscard]] virtual RuntimeResult<ResolvedImages> check_release_database_digests(
      const Intent& intent, const appliance::OperationJournal* installed, const ResolvedImages& resolved) = 0;

  [[nodiscard]] virtual RuntimeResult<bool> phase_deadline_elapsed(
      const appliance::OperationJournal& journal) = 0;
  // Whether the proxy's committed state routes the private probe to `slot` (at most once per 5 s).
  [[nodiscard]] virtual RuntimeResult<bool> active_route_published(appliance::Slot slot) = 0;
  // Moves the proxy's routes to `slot` when it is ready (at most once per 5 s); whether it published.
  [[nodiscard]] virtual RuntimeResult<bool> refresh_active_route(const Intent& intent,
                                                                 appliance::Slot slot) = 0;
  // Publishes the routes of `intent` to `slot` unless the proxy already has them.
  [[nodiscard]] virtual RuntimeResult<void> reconcile_proxy_routes(const Intent& intent,
                                                                   appliance::Slot slot) = 0;

  // One phase of an operator restart or backup.
  [[nodiscard]] virtual RuntimeResult<ActionResult> run_local_unit_action(
      std::string_view action, std::string_view target, std::string_view phase_word, const Intent& intent,
      const appliance::OperationJournal& journal) = 0;
  // One step of a PostgreSQL image refresh, which keeps its own phases in the store.
  [[nodiscard]] virtual RuntimeResult<void> run_postgres_refresh_step(store::Store& store,
                                                                      const store::OperationRecord& operation,
                                                                      const Intent& intent) = 0;

  // Starts every member of the boot set that does not run; the error's text when one could not be started.
  [[nodiscard]] virtual std::expected<void, std::string> start_boot_set() = 0;
  // Brings the firewall rules in line with the allowed ingress ports; logs its own failures.
  virtual void sync_firewall_rules() = 0;
};

}  // namespace tolvane::agent
