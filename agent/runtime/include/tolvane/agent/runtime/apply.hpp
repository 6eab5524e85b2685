#pragma once
// The Windows runtime: building its context and the rollout actions that carry a release through its
// phases on the wslc backend.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <tolvane/agent/lib/intent.hpp>
#include <tolvane/agent/runtime/context.hpp>
#include <tolvane/agent/runtime/records.hpp>
#include <tolvane/agent/runtime/rollout_action.hpp>
#include <tolvane/appliance/journal.hpp>
#include <tolvane/appliance/rollout.hpp>
#include <tolvane/host/probe.hpp>
#include <tolvane/host/wslc.hpp>
#include <tolvane/platform/clock.hpp>
#include <tolvane/proxy/snapshot.hpp>
#include <tolvane/store/store.hpp>

namespace tolvane::agent {

struct RuntimeCredentials {
  std::string postgres_password;
  SecretNamingKey secret_naming_key{};
};

// Checks the credentials, limits and probe URL, takes in the recorded ingress ports and brings the stored
// memory limits of `postgres` and `redis` in line with the budget; the gates start open.
[[nodiscard]] std::expected<RuntimeContext, ApplianceError> open_wsl_runtime(
    std::unique_ptr<host::WslcClient> wslc, std::shared_ptr<const ProxyClient> proxy,
    RuntimeCredentials credentials, RuntimeSettings settings, host::ProbeClient probe,
    const platform::Clock& clock = platform::system_clock());

// The context of a configuration: the PostgreSQL password from the store's secret "postgres" opened with
// the credential bundle's cluster key (sealed under `cluster_uuid`), a wslc client with 120 s per command,
// a 3 s probe client and a client of the proxy state directory. PostgreSQL itself is not asked.
[[nodiscard]] std::expected<RuntimeContext, ApplianceError> build_wsl_runtime_context(
    const Config& config, store::Store& store, std::string_view cluster_uuid,
    std::span<const std::uint8_t> cluster_secret_key,
    const platform::Clock& clock = platform::system_clock());

// "http://", a 127.0.0.0/8 dotted quad or "[::1]", ":", a port 1-65535, "/readyz" and nothing after it.
[[nodiscard]] bool is_private_probe_url(std::string_view url);

// Whether the phase the journal stamped has run out: a journal without a stamp has; a clock set back
// behind the stamp counts as no time passed.
[[nodiscard]] std::expected<bool, ApplianceError> phase_deadline_elapsed(
    const RuntimeContext& context, const appliance::OperationJournal& journal);
// The same rule for any backend's clock and phase deadline.
[[nodiscard]] std::expected<bool, ApplianceError> phase_deadline_elapsed(
    const platform::Clock& clock, std::chrono::nanoseconds deadline,
    const appliance::OperationJournal& journal);

// Lets a call through when the gate is empty or five whole seconds have passed since it last did, and
// then closes it at `now` (before the work, so a failing call still waits out its interval).
[[nodiscard]] bool pass_gate(std::optional<platform::Clock::Monotonic>& gate, platform::Clock::Monotonic now);

// The readiness URL of the slot's container when it runs `expected_release` and publishes the readiness
// port on loopback; none when it is absent, stopped, runs another release or has port 0.
[[nodiscard]] std::expected<std::optional<std::string>, ApplianceError> slot_readiness_url(
    const RuntimeContext& context, appliance::Slot slot, std::uint16_t readiness_port,
    std::string_view expected_release);

// The await-ready action: one probe of the candidate, never a wait.
[[nodiscard]] std::expected<ActionResult, ApplianceError> await_candidate_ready(
    const RuntimeContext& context, const Intent& intent, const appliance::OperationJournal& journal);

// Starts `postgres`, and `redis` when the databases include "valkey", unless it already runs.
[[nodiscard]] std::expected<void, ApplianceError> ensure_database_units_running(const RuntimeContext& context,
                                                                                const Databases& databases);

// One observation of both slots: the active one running, the candidate's readiness (at most one GET), and
// which slot the ingress serves on the private probe URL (the candidate asked first, then the active one).
// A probe that cannot connect or times out is "not ready" / "not confirmed", never an error.
[[nodiscard]] std::expected<appliance::SlotObservation, ApplianceError> verify_candidate_route(
    const RuntimeContext& context, const Intent& intent, const appliance::OperationJournal& journal);

// The start-candidate action: network, databases (all on the first rollout, an added Valkey later), a
// leftover candidate stopped, volumes, the slot's definition, the phase's boot set, and the start.
[[nodiscard]] std::expected<ActionResult, ApplianceError> start_candidate(
    const RuntimeContext& context, const Intent& intent, const appliance::OperationJournal& journal);

// The switch-ingress action: the snapshot that routes to the candidate published, then one identity probe
// on the private probe URL; not yet until it names the candidate, a failure at the phase deadline.
[[nodiscard]] std::expected<ActionResult, ApplianceError> switch_ingress(
    const RuntimeContext& context, const Intent& intent, const appliance::OperationJournal& journal);

// The retire-old action: the completed rollout's boot set, then (after the first rollout) the old slot
// drained by its container's id and stopped once idle or at the phase deadline, then Valkey retired when
// the release has none (its record entry and unit go, its volume stays).
[[nodiscard]] std::expected<ActionResult, ApplianceError> retire_old(
    const RuntimeContext& context, const Intent& intent, const appliance::OperationJournal& journal);

// The remove-candidate action: the failed rollout's boot set, and the candidate stopped; its definition
// and container stay for inspection until the next start-candidate replaces them.
[[nodiscard]] std::expected<ActionResult, ApplianceError> remove_candidate(
    const RuntimeContext& context, const Intent& intent, const appliance::OperationJournal& journal);

// One rollout action as the operation step asks for it; a number outside the five is refused with
// "unexpected runtime action".
[[nodiscard]] std::expected<ActionResult, ApplianceError> apply_runtime_actions(
    const RuntimeContext& context, RolloutAction action, const Intent& intent,
    const appliance::OperationJournal& journal);

// The proxy snapshot that serves the intent from `slot`'s container, which must run the intent's release;
// the upstreams reach it through its published loopback ports.
[[nodiscard]] std::expected<proxy::Snapshot, ApplianceError> build_slot_snapshot(
    const RuntimeContext& context, const Intent& intent, appliance::Slot slot);

// Publishes the snapshot of `slot` (the proxy skips one it already serves).
[[nodiscard]] std::expected<void, ApplianceError> reconcile_proxy_routes(const RuntimeContext& context,
                                                                         const Intent& intent,
                                                                         appliance::Slot slot);

// At most once per five seconds: when `slot` runs the release and answers ready, moves the committed
// routes of that slot to its current endpoints; true when the proxy published a change.
[[nodiscard]] std::expected<bool, ApplianceError> refresh_active_route(RuntimeContext& context,
                                                                       const Intent& intent,
                                                                       appliance::Slot slot);

// At most once per five seconds: whether the proxy's committed state serves `slot` on the private probe
// listener; false while the gate is closed.
[[nodiscard]] std::expected<bool, ApplianceError> active_route_published(RuntimeContext& context,
                                                                         appliance::Slot slot);

}  // namespace tolvane::agent
