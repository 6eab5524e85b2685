/*
 * Carries out the operator's restart and backup now, one phase per call, and supplies the database
 * checks that the refresh uses too. A call is first checked as a request; a backup then runs whole
 * in its single phase, while a restart goes through prepare, stop, start and ready as the caller
 * names them. No state is kept here between calls, so the caller must keep the order and repeat
 * the ready phase while it gives NotYet.
 */
#include <chrono>
#include <string>
#include <vector>

#include <tolvane/agent/backups/backup_run.hpp>
#include <tolvane/agent/backups/backup_settings.hpp>
#include <tolvane/agent/lib/release.hpp>
#include <tolvane/agent/maintenance/unit_actions.hpp>
#include <tolvane/agent/runtime/records.hpp>
#include <tolvane/host/wslc.hpp>

#include "failures.hpp"

namespace tolvane::agent {

namespace {

constexpr std::string_view kPostgresUnit = "postgres";
// Both the unit's name and the target word an operator request must carry: a restart of "redis" is
// accepted, one of "valkey" is refused as unsupported.
constexpr std::string_view kValkeyUnit = "redis";
constexpr auto kPingDeadline = std::chrono::seconds(3);

// The request before any phase work, in this order.
std::expected<void, ApplianceError> check_request(std::string_view action, std::string_view target,
                                                  std::string_view phase, const Intent& intent) {
  // A backup has the one phase "local-prepare" and the one target PostgreSQL. For a restart the
  // phase is not checked here; restart_phase refuses an unknown one.
  if (action == kBackupAction) {
    if (target != kPostgresUnit || phase != kLocalPrepare) return refuse("unsupported restart target");
    return {};
  }
  if (action == kRestartAction) {
    if (target == kValkeyUnit) {
      if (!intent_has_valkey(intent)) return refuse("Valkey is not installed on this appliance");
      return {};
    }
    if (target == kPostgresUnit) return {};
  }
  return refuse("unsupported restart target");
}

// The whole backup runs within this call, so it ends in Done or an error and never in NotYet.
std::expected<ActionResult, ApplianceError> backup_now(const RuntimeContext& context, const Intent& intent) {
  auto database = intent.databases.find(std::string(kPostgresUnit));
  if (database == intent.databases.end()) return refuse("Postgres missing");
  auto settings = parse_backup_settings(database->second.config);
  if (!settings) return std::unexpected(std::move(settings.error()));
  // The operator's backup uploads when the settings name a destination.
  auto backup = run_backup(*context.wslc, *settings, context.settings.state_dir, *context.clock);
  if (!backup) return std::unexpected(std::move(backup.error()));
  return ActionResult::Done;
}

// A failed inspection or start is an error that ends the turn, but a failed probe or ping is just
// NotYet. A unit found down is started on each such turn, without the pause the refresh keeps
// between attempts.
std::expected<ActionResult, ApplianceError> unit_ready(const RuntimeContext& context, std::string_view unit) {
  auto inspected = host::inspect_container(*context.wslc, unit);
  if (!inspected) return std::unexpected(host_failure(inspected.error()));
  if (!*inspected || !(*inspected)->running) {
    if (auto started = lift(host::start_unit(*context.wslc, unit)); !started)
      return std::unexpected(std::move(started.error()));
    return ActionResult::NotYet;
  }
  // A unit that does not answer yet is waited for, turn after turn, without a deadline.
  if (unit == kPostgresUnit) return probe_postgres_sql(context) ? ActionResult::Done : ActionResult::NotYet;
  const bool pong = valkey_answers_ping(
      host::exec_in_container(*context.wslc, unit, {"valkey-cli", "ping"}, kPingDeadline));
  return pong ? ActionResult::Done : ActionResult::NotYet;
}

std::expected<ActionResult, ApplianceError> restart_phase(const RuntimeContext& context,
                                                          std::string_view unit, std::string_view phase) {
  const host::WslcClient& wslc = *context.wslc;
  if (phase == kLocalPrepare) {
    // Checks that the unit is defined before the stop phase, so a restart does not take down
    // something it could not start again.
    auto defined = host::definition_exists(wslc, unit);
    if (!defined) return std::unexpected(host_failure(defined.error()));
    if (!*defined) return refuse("container not defined");
    return ActionResult::Done;
  }
  if (phase == kLocalStop) {
    // The stop leaves the unit held stopped, so the boot set does not bring it back before "local-start".
    auto stopped =
        unit == kPostgresUnit ? postgres_fast_shutdown(context) : lift(host::stop_container(wslc, unit));
    if (!stopped) return std::unexpected(std::move(stopped.error()));
    return ActionResult::Done;
  }
  if (phase == kLocalStart) {
    if (auto started = lift(host::start_unit(wslc, unit)); !started)
      return std::unexpected(std::move(started.error()));
    return ActionResult::Done;
  }
  if (phase == kLocalReady) return unit_ready(context, unit);
  return refuse("invalid restart phase");
}

}  // namespace

std::expected<ActionResult, ApplianceError> run_local_unit_action(
    const RuntimeContext& context, std::string_view action, std::string_view target, std::string_view phase,
    const Intent& intent, const appliance::OperationJournal&) {
  if (auto accepted = check_request(action, target, phase, intent); !accepted)
    return std::unexpected(std::move(accepted.error()));
  if (action == kBackupAction) return backup_now(context, intent);
  return restart_phase(context, target, phase);
}

// Needs a run that worked, a successful exit and the exact output. The options make that
// comparison possible: -X skips the startup file, -A and -t leave out alignment, headers and the
// row count.
std::expected<void, ApplianceError> probe_postgres_sql(const RuntimeContext& context) {
  auto output = host::exec_in_container(
      *context.wslc, kPostgresUnit, {"psql", "-U", "postgres", "-d", "postgres", "-XAt", "-c", "SELECT 1"});
  if (!output) return std::unexpected(host_failure(output.error()));
  auto succeeded = require_command_success(std::move(*output));
  if (!succeeded) return std::unexpected(std::move(succeeded.error()));
  if (succeeded->stdout_bytes != "1\n") return refuse("PostgreSQL readiness query failed");
  return {};
}

// PostgreSQL takes an interrupt as a fast shutdown: it rolls back open transactions and
// disconnects clients instead of waiting for them to leave. If the interrupt fails, its error is
// returned and no stop is tried.
std::expected<void, ApplianceError> postgres_fast_shutdown(const RuntimeContext& context) {
  if (auto interrupted = lift(host::interrupt_container(*context.wslc, kPostgresUnit)); !interrupted)
    return interrupted;
  // The stop's own text may carry the program's output; the operator sees the fixed sentence.
  if (!host::stop_container(*context.wslc, kPostgresUnit))
    return refuse("PostgreSQL fast shutdown did not complete");
  return {};
}

// The comparison is exact, so a server still loading its data, which answers with an error reply,
// counts as not ready.
bool valkey_answers_ping(const std::expected<host::CommandOutput, host::HostError>& outcome) {
  return outcome && outcome->success && outcome->stdout_bytes == "PONG\n";
}

}  // namespace tolvane::agent
