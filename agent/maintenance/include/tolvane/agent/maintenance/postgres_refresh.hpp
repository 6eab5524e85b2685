#pragma once
// The PostgreSQL image refresh: a release that replaces nothing but the PostgreSQL image, carried out in six
// persisted phases (prepare, backup, stop, start, ready, commit), one per step of the operation worker, so
// that an agent restart resumes it where it stood. A failure before PostgreSQL was stopped fails the
// operation; one afterwards leaves it open as recovery-required and the phase runs again next turn. Nothing
// ever switches PostgreSQL back to the image it had. Blocking; the operation worker's thread only.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include <tolvane/agent/lib/intent.hpp>
#include <tolvane/agent/runtime/apply.hpp>
#include <tolvane/agent/runtime/context.hpp>
#include <tolvane/agent/runtime/release_units.hpp>
#include <tolvane/appliance/error.hpp>
#include <tolvane/appliance/journal.hpp>
#include <tolvane/platform/clock.hpp>
#include <tolvane/store/store.hpp>

namespace tolvane::agent {

using appliance::ApplianceError;

// The throttle of PostgreSQL starts: the Unix milliseconds of the last attempt, digits alone.
[[nodiscard]] std::filesystem::path postgres_start_retry_path(const std::filesystem::path& state_dir);

// One step of the refresh operation. The first builds its journal from the installed one and persists
// "postgres-prepare"; each later one runs the journal's phase. A failed phase is recorded in the store, not
// returned; what is returned are the errors outside a phase (store, journal, pinning, clock).
[[nodiscard]] std::expected<void, ApplianceError> run_postgres_refresh_step(
    store::Store& store, const store::OperationRecord& operation, const Intent& intent,
    RuntimeContext& context);

// What follows from a phase's result, in the store: nothing while it waits; when it is done the failure is
// cleared, the next phase stamped and persisted (after Commit the operation completes); a failure is
// recorded with the phase word and its code (an `Invalid` text, else "postgres-host-effect-failed") and
// fails the operation in Prepare and Backup, or leaves it recovery-required at its phase word later on.
[[nodiscard]] std::expected<void, ApplianceError> record_refresh_phase_result(
    store::Store& store, std::int64_t operation, appliance::OperationJournal journal,
    const std::expected<ActionResult, ApplianceError>& result,
    const platform::Clock& clock = platform::system_clock());

// The checks before anything changes, and the new image pinned: only the PostgreSQL image differs from the
// recorded infrastructure, the unit is at the recorded image, the version keeps its major and does not go
// down, and the database answers. Changes nothing on the host but the local image store.
[[nodiscard]] std::expected<std::string, ApplianceError> prepare_postgres_refresh(
    const RuntimeContext& context, const Intent& candidate);

// One of the phases Backup to Commit on the pinned intent.
[[nodiscard]] std::expected<ActionResult, ApplianceError> refresh_postgres_image(
    RuntimeContext& context, appliance::PostgresMaintenancePhase phase, const Intent& pinned,
    const appliance::OperationJournal& journal);

// True when `postgres` runs the new image and answers; false when not yet, after starting it when it is
// down (at most once per five seconds on the wall clock).
[[nodiscard]] std::expected<bool, ApplianceError> ensure_postgres_running(const RuntimeContext& context,
                                                                          const ResolvedImages& resolved);

}  // namespace tolvane::agent
