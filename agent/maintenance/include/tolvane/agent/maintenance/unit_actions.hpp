#pragma once
// The operator's restart of a database unit and backup now, one phase per call, and the three database
// operations the PostgreSQL refresh shares with them: the SQL readiness probe, the fast shutdown and the
// Valkey ping check. Blocking; the operation worker's thread only.

#include <expected>
#include <string_view>

#include <tolvane/agent/lib/intent.hpp>
#include <tolvane/agent/runtime/apply.hpp>
#include <tolvane/agent/runtime/context.hpp>
#include <tolvane/appliance/error.hpp>
#include <tolvane/appliance/journal.hpp>
#include <tolvane/host/command.hpp>
#include <tolvane/host/error.hpp>

namespace tolvane::agent {

using appliance::ApplianceError;

inline constexpr std::string_view kRestartAction = "restart";
inline constexpr std::string_view kBackupAction = "backup";
inline constexpr std::string_view kLocalPrepare = "local-prepare";
inline constexpr std::string_view kLocalStop = "local-stop";
inline constexpr std::string_view kLocalStart = "local-start";
inline constexpr std::string_view kLocalReady = "local-ready";

// The work of one operator phase: Done moves the operation on, NotYet asks again next turn. The request is
// checked before any work ("unsupported restart target", "Valkey is not installed on this appliance");
// "local-ready" has no deadline and starts a unit it finds down. The journal is not needed by any action.
[[nodiscard]] std::expected<ActionResult, ApplianceError> run_local_unit_action(
    const RuntimeContext& context, std::string_view action, std::string_view target, std::string_view phase,
    const Intent& intent, const appliance::OperationJournal& journal);

// `psql … -XAt -c "SELECT 1"` in `postgres` must print exactly "1" and a line feed.
[[nodiscard]] std::expected<void, ApplianceError> probe_postgres_sql(const RuntimeContext& context);

// PostgreSQL's fast shutdown (an interrupt of its main process), then the stop that waits for it and holds
// the unit stopped; a failed stop is "PostgreSQL fast shutdown did not complete", without its own text.
[[nodiscard]] std::expected<void, ApplianceError> postgres_fast_shutdown(const RuntimeContext& context);

// True exactly for a run that succeeded with the output "PONG" and a line feed.
[[nodiscard]] bool valkey_answers_ping(const std::expected<host::CommandOutput, host::HostError>& outcome);

}  // namespace tolvane::agent
