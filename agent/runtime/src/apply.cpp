/*
 * Carries out the rollout actions on the WSL container backend. Opening the runtime checks the
 * settings, applies the memory limits to the database units and builds the context that the other
 * functions take; an action then works from that context, the intent and the operation journal.
 * Starting a candidate brings up the network and the databases before the app slot, and readiness
 * is a separate action that answers not yet instead of waiting. The actions look at what the host
 * already holds before they change it, so a repeated action can go on from a partly finished one.
 */
#include <algorithm>
#include <charconv>
#include <utility>

#include <tolvane/agent/lib/release.hpp>
#include <tolvane/agent/runtime/apply.hpp>
#include <tolvane/agent/runtime/records.hpp>
#include <tolvane/agent/runtime/release_units.hpp>
#include <tolvane/host/inspect.hpp>
#include <tolvane/platform/socket_address.hpp>

namespace tolvane::agent {

namespace {

using appliance::OperationJournal;
using appliance::Slot;

constexpr std::string_view kProbeScheme = "http://";
constexpr std::string_view kProbePath = "/readyz";
// Compared with the intent's revision, so that a container of another release in the same slot is
// not taken for the candidate.
constexpr std::string_view kReleaseLabel = "tolvane.release";
// The shortest time between two passes of one gate in `pass_gate`.
constexpr auto kGateInterval = std::chrono::seconds(5);

// Four decimal parts without leading zeros: the socket-address parser reads the value, this keeps the
// text to the one spelling that names it.
bool canonical_dotted_quad(std::string_view host) {
  int parts = 0;
  while (true) {
    const std::size_t dot = host.find('.');
    // Without a further dot, `dot` is npos and the part is the rest of the text.
    const std::string_view part = host.substr(0, dot);
    // Three digits do not bound the value: "999" passes here and is left to the address parser.
    // "0" passes, "01" does not.
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part.front() == '0')) return false;
    if (!std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; })) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  // Shorter spellings such as "127.1" end with two parts and are refused.
  return parts == 4;
}

}  // namespace

bool is_private_probe_url(std::string_view url) {
  if (!url.starts_with(kProbeScheme) || !url.ends_with(kProbePath)) return false;
  const std::string_view authority =
      url.substr(kProbeScheme.size(), url.size() - kProbeScheme.size() - kProbePath.size());
  if (authority.find('/') != std::string_view::npos) return false;
  // The last colon is the one before the port; an IPv6 host has colons of its own, and
  // "[::1]:8080" must give "[::1]".
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view host = authority.substr(0, colon);
  const auto address = platform::SocketAddress::parse(authority);
  if (!address || address->port() == 0) return false;
  if (host == "[::1]") return address->is_v6() && address->is_loopback();
  return canonical_dotted_quad(host) && address->is_v4() && address->v4_octets()[0] == 127;
}

// The checks that need no host access come first, so invalid settings are refused before a unit's
// limit is changed. A failure after that returns no context, but limits already set stay set.
std::expected<RuntimeContext, ApplianceError> open_wsl_runtime(std::unique_ptr<host::WslcClient> wslc,
                                                               std::shared_ptr<const ProxyClient> proxy,
                                                               RuntimeCredentials credentials,
                                                               RuntimeSettings settings,
                                                               host::ProbeClient probe,
                                                               const platform::Clock& clock) {
  // Refers into `settings`, so it must not be read after `settings` is moved into the context.
  // `valkey_bytes` is left out of the check below because zero there means running without Valkey.
  const MemoryBudget& budget = settings.memory_budget;
  if (credentials.postgres_password.empty() || budget.app_bytes == 0 || budget.postgres_bytes == 0 ||
      budget.proxy_bytes == 0 || settings.app_cpu_millis == 0)
    return std::unexpected(ApplianceError::invalid("runtime credentials and limits required"));
  if (!is_private_probe_url(settings.route_probe_url) || !settings.state_dir.is_absolute())
    return std::unexpected(
        ApplianceError::invalid("private loopback probe and absolute state directory required"));

  auto recorded = load_ingress_ports(settings.state_dir);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  // Ports that earlier releases used stay allowed next to the configured ones.
  settings.allowed_ingress_ports.insert(recorded->begin(), recorded->end());

  if (auto set = host::set_memory_limit(*wslc, "postgres", budget.postgres_bytes, budget.postgres_swap_bytes);
      !set)
    return std::unexpected(host_failure(set.error()));
  if (budget.valkey_bytes != 0) {
    if (auto set = host::set_memory_limit(*wslc, "redis", budget.valkey_bytes, budget.valkey_swap_bytes);
        !set)
      return std::unexpected(host_failure(set.error()));
  } else {
    // A Valkey unit left without a limit would take memory the budget gave to others.
    auto exists = host::definition_exists(*wslc, "redis");
    if (!exists) return std::unexpected(host_failure(exists.error()));
    if (*exists)
      return std::unexpected(
          ApplianceError::invalid("valkey_mib 0 requires the Valkey unit to be retired first"));
  }

  RuntimeContext context;
  context.settings = std::move(settings);
  context.wslc = std::move(wslc);
  context.postgres_password = std::move(credentials.postgres_password);
  context.secret_naming_key = credentials.secret_naming_key;
  // Only the address is kept, so the clock must outlive the context.
  context.clock = &clock;
  context.proxy = std::move(proxy);
  context.probe = probe;
  return context;
}

std::expected<bool, ApplianceError> phase_deadline_elapsed(const RuntimeContext& context,
                                                           const OperationJournal& journal) {
  return phase_deadline_elapsed(*context.clock, context.settings.phase_deadline, journal);
}

std::expected<bool, ApplianceError> phase_deadline_elapsed(const platform::Clock& clock,
                                                           std::chrono::nanoseconds deadline,
                                                           const OperationJournal& journal) {
  // A phase with no recorded start counts as elapsed, whatever the deadline is.
  if (journal.phase_started_unix_ms == 0) return true;
  const std::int64_t now = clock.wall_ms();
  if (now < 0) return std::unexpected(ApplianceError::invalid("host clock precedes epoch"));
  const auto now_ms = static_cast<std::uint64_t>(now);
  // A wall clock set back behind the phase start gives zero rather than wrapping: start 10000 and
  // now 9000 is 0 ms elapsed, not a huge number.
  const std::uint64_t elapsed =
      now_ms > journal.phase_started_unix_ms ? now_ms - journal.phase_started_unix_ms : 0;
  const auto deadline_ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline);
  // A negative deadline is none at all rather than one that has always passed.
  if (deadline_ms.count() < 0) return false;
  // Reaching the deadline counts as passing it: with a start of 1000 and a deadline of 500 ms, the
  // phase has elapsed at 1500. A zero deadline has elapsed at once.
  return elapsed >= static_cast<std::uint64_t>(deadline_ms.count());
}

// An empty gate lets the first call through. A refused call leaves the stored time alone, so
// frequent calls cannot keep the gate shut: calls at 0, 3 and 5 seconds pass, fail and pass.
bool pass_gate(std::optional<platform::Clock::Monotonic>& gate, platform::Clock::Monotonic now) {
  if (gate && now - *gate < kGateInterval) return false;
  gate = now;
  return true;
}

// Separates three answers: an error, a slot that cannot be probed at present (none), and a URL to
// probe. Callers treat none as not ready, so it must not stand for a host failure.
std::expected<std::optional<std::string>, ApplianceError> slot_readiness_url(
    const RuntimeContext& context, Slot slot, std::uint16_t readiness_port,
    std::string_view expected_release) {
  auto inspected = host::inspect_container(*context.wslc, appliance::slot_name(slot));
  if (!inspected) return std::unexpected(host_failure(inspected.error()));
  if (!*inspected || !(*inspected)->running) return std::nullopt;
  const host::ContainerInspect& container = **inspected;
  const auto label = container.labels.find(std::string(kReleaseLabel));
  // A running container without the label is an error, while one with another release's label only
  // gives none.
  if (label == container.labels.end())
    return std::unexpected(ApplianceError::invalid("slot container lacks managed release identity"));
  if (label->second != expected_release) return std::nullopt;
  auto address = host::loopback_readiness_address(container, readiness_port);
  if (!address) return std::unexpected(host_failure(address.error()));
  if (!*address) return std::nullopt;
  return std::string(kProbeScheme) + (*address)->to_string() + std::string(kProbePath);
}

// The probe comes before the deadline check, so a candidate that answers is accepted even when the
// deadline has passed by then. A slot that is absent, stopped or of another release uses up the
// same deadline as one that does not answer.
std::expected<ActionResult, ApplianceError> await_candidate_ready(const RuntimeContext& context,
                                                                  const Intent& intent,
                                                                  const OperationJournal& journal) {
  if (!intent.app) return std::unexpected(ApplianceError::invalid("app missing"));
  auto url =
      slot_readiness_url(context, journal.rollout.candidate, intent.app->readiness_port, intent.revision);
  if (!url) return std::unexpected(std::move(url.error()));
  if (*url) {
    // A refused or timed-out request is a candidate that is not ready yet, not a failed action.
    if (auto ready = host::http_get_status(context.probe, **url); ready && *ready) return ActionResult::Done;
  }
  auto elapsed = phase_deadline_elapsed(context, journal);
  if (!elapsed) return std::unexpected(std::move(elapsed.error()));
  if (*elapsed) return std::unexpected(ApplianceError::host("deployment phase deadline exceeded"));
  return ActionResult::NotYet;
}

// Observes without changing anything. A failed inspection or URL lookup is returned as an error,
// but a failed HTTP probe only leaves its part of the observation unconfirmed.
std::expected<appliance::SlotObservation, ApplianceError> verify_candidate_route(
    const RuntimeContext& context, const Intent& intent, const OperationJournal& journal) {
  if (!intent.app) return std::unexpected(ApplianceError::invalid("app missing"));
  const Slot active = journal.rollout.active;
  const Slot candidate = journal.rollout.candidate;
  appliance::SlotObservation observation;
  // Only whether the active slot runs is of interest here, so its release label is not looked at.
  auto inspected = host::inspect_container(*context.wslc, appliance::slot_name(active));
  if (!inspected) return std::unexpected(host_failure(inspected.error()));
  observation.active_running = *inspected && (*inspected)->running;

  auto url = slot_readiness_url(context, candidate, intent.app->readiness_port, intent.revision);
  if (!url) return std::unexpected(std::move(url.error()));
  observation.candidate_addressable = url->has_value();
  if (*url) {
    auto ready = host::http_get_status(context.probe, **url);
    observation.candidate_ready = ready && *ready;
  }

  // Asks through the route's own probe URL instead of the slot's address, and so learns which slot
  // the route reaches. A failed request counts as no confirmation.
  const auto confirms = [&](Slot slot) {
    auto confirmed = host::probe_slot_identity(context.probe, context.settings.route_probe_url,
                                               appliance::slot_name(slot));
    return confirmed && *confirmed;
  };
  // The active slot is asked about only when the candidate is not confirmed. When neither is,
  // `routed` keeps its initial value.
  if (confirms(candidate))
    observation.routed = candidate;
  else if (confirms(active))
    observation.routed = active;
  return observation;
}

namespace {

// Leaves a running container untouched, which lets a repeated action call it again. An absent
// container and a stopped one are both handled by starting the unit.
std::expected<void, ApplianceError> ensure_running(const host::WslcClient& wslc, std::string_view name) {
  auto inspected = host::inspect_container(wslc, name);
  if (!inspected) return std::unexpected(host_failure(inspected.error()));
  if (*inspected && (*inspected)->running) return {};
  if (auto started = host::start_unit(wslc, name); !started)
    return std::unexpected(host_failure(started.error()));
  return {};
}

// Turns a host result into the runtime's error type so that callers can return it directly.
std::expected<void, ApplianceError> lift(std::expected<void, host::HostError> done) {
  if (!done) return std::unexpected(host_failure(done.error()));
  return {};
}

// The databases of the first rollout, recorded once they are defined.
std::expected<void, ApplianceError> install_databases(const RuntimeContext& context, const Intent& intent) {
  // Comes before any unit is stored, so a refused database change leaves the existing definitions
  // alone.
  if (auto same = check_infrastructure_unchanged(context.settings.state_dir, intent); !same) return same;
  if (auto installed = install_persistent_unit(context, intent, "postgres"); !installed) return installed;
  if (intent_has_valkey(intent))
    if (auto installed = install_persistent_unit(context, intent, "valkey"); !installed) return installed;
  auto desired = desired_infrastructure(intent);
  if (!desired) return std::unexpected(std::move(desired.error()));
  // Written after the units are stored and before they start. An attempt cut off earlier can run
  // again, because an equal stored unit is accepted and an absent record passes the check above.
  if (auto written = write_infrastructure(context.settings.state_dir, *desired); !written) return written;
  return ensure_database_units_running(context, intent.databases);
}

// A later rollout touches the databases only to add Valkey.
std::expected<void, ApplianceError> add_valkey(const RuntimeContext& context, const Intent& intent) {
  if (!intent.databases.contains("valkey")) return {};
  auto defined = host::definition_exists(*context.wslc, "redis");
  if (!defined) return std::unexpected(host_failure(defined.error()));
  // A definition without a running container is what a start cut off between the two leaves; the app
  // must not come up without its cache.
  if (*defined) return ensure_running(*context.wslc, "redis");
  // Passes although the record may not name Valkey yet, since adding it counts as no change; a
  // difference in another database still stops the rollout here.
  if (auto same = check_infrastructure_unchanged(context.settings.state_dir, intent); !same) return same;
  if (auto installed = install_persistent_unit(context, intent, "valkey"); !installed) return installed;
  return ensure_database_units_running(context, intent.databases);
}

}  // namespace

// PostgreSQL comes first, and a failure there returns before Redis is looked at. The units must
// already be defined, because nothing here creates a definition.
std::expected<void, ApplianceError> ensure_database_units_running(const RuntimeContext& context,
                                                                  const Databases& databases) {
  if (auto running = ensure_running(*context.wslc, "postgres"); !running) return running;
  if (databases.contains("valkey")) return ensure_running(*context.wslc, "redis");
  return {};
}

// The order is network, databases, old candidate stopped, new definition, boot set, start. Each
// step returns on failure, so the slot is not started with a database, volume or definition
// missing. The result Done means started, not ready; `await_candidate_ready` finds that out.
std::expected<ActionResult, ApplianceError> start_candidate(const RuntimeContext& context,
                                                            const Intent& intent,
                                                            const OperationJournal& journal) {
  const std::string_view slot = appliance::slot_name(journal.rollout.candidate);
  if (auto network = lift(host::ensure_network(*context.wslc)); !network)
    return std::unexpected(std::move(network.error()));
  // The journal decides between defining all the databases, on the first rollout, and at most
  // adding Valkey on a later one.
  auto databases = journal.initial ? install_databases(context, intent) : add_valkey(context, intent);
  if (!databases) return std::unexpected(std::move(databases.error()));
  if (!intent.app) return std::unexpected(ApplianceError::invalid("app missing"));

  // A candidate left by an earlier attempt never runs on while its definition is rebuilt.
  auto leftover = host::read_definition(*context.wslc, slot);
  if (!leftover) return std::unexpected(host_failure(leftover.error()));
  if (*leftover)
    if (auto stopped = lift(host::stop_container(*context.wslc, slot)); !stopped)
      return std::unexpected(std::move(stopped.error()));

  auto unit = build_app_slot_unit(context, intent, journal.rollout.candidate);
  if (!unit) return std::unexpected(std::move(unit.error()));
  // An adopted installation mounts the legacy host directories, so there are no volumes to create
  // for it.
  if (!intent.adoption)
    for (const auto& [path, volume] : intent.app->volumes)
      if (auto made = lift(host::ensure_volume(*context.wslc, volume)); !made)
        return std::unexpected(std::move(made.error()));
  if (auto stored = lift(host::create_and_store_definition(*context.wslc, *unit)); !stored)
    return std::unexpected(std::move(stored.error()));
  // Written after the definition is stored and before the start, so a host restart during the
  // start already finds this phase's set. With `false`, an existing Redis definition counts even
  // if the release has no Valkey.
  if (auto boot = write_rollout_boot_set(context, journal.rollout, intent.databases, false); !boot)
    return std::unexpected(std::move(boot.error()));
  if (auto started = lift(host::start_unit(*context.wslc, slot)); !started)
    return std::unexpected(std::move(started.error()));
  return ActionResult::Done;
}

// Can be repeated: a candidate that was never defined is simply done. The definition itself is not
// deleted here, only its container stopped.
std::expected<ActionResult, ApplianceError> remove_candidate(const RuntimeContext& context,
                                                             const Intent& intent,
                                                             const OperationJournal& journal) {
  // The phase is changed on a copy, because the journal is the caller's and still holds the phase
  // the rollout is in.
  appliance::Rollout failed = journal.rollout;
  failed.phase = appliance::Phase::Failed;
  // The boot set of the failed rollout is written before the stop, so a host restart between the
  // two already goes by it.
  if (auto boot = write_rollout_boot_set(context, failed, intent.databases, false); !boot)
    return std::unexpected(std::move(boot.error()));
  const std::string_view slot = appliance::slot_name(journal.rollout.candidate);
  auto defined = host::definition_exists(*context.wslc, slot);
  if (!defined) return std::unexpected(host_failure(defined.error()));
  if (*defined)
    if (auto stopped = lift(host::stop_container(*context.wslc, slot)); !stopped)
      return std::unexpected(std::move(stopped.error()));
  return ActionResult::Done;
}

// Runs exactly one action per call and passes its result on unchanged; moving to the next phase is
// left to the caller.
std::expected<ActionResult, ApplianceError> apply_runtime_actions(const RuntimeContext& context,
                                                                  RolloutAction action, const Intent& intent,
                                                                  const OperationJournal& journal) {
  // There is no default case, so a compiler that warns about unhandled enumerators can point out a
  // newly added action.
  switch (action) {
    case RolloutAction::StartCandidate:
      return start_candidate(context, intent, journal);
    case RolloutAction::AwaitReady:
      return await_candidate_ready(context, intent, journal);
    case RolloutAction::SwitchIngress:
      return switch_ingress(context, intent, journal);
    case RolloutAction::RetireOld:
      return retire_old(context, intent, journal);
    case RolloutAction::RemoveCandidate:
      return remove_candidate(context, intent, journal);
  }
  // The step passes the action as its number; one outside the five reaches here.
  return std::unexpected(ApplianceError::invalid("unexpected runtime action"));
}

}  // namespace tolvane::agent
