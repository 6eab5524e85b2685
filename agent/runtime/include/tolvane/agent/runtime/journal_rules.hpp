#pragma once
// The operation journal on the store: the clock that stamps phases, rollout events, persisting a journal
// with its phase word, recording failures with their codes, new journals, and the pinning of an intent to
// the images the host resolved. Blocking; the operation worker's thread with its own store.

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include <tolvane/agent/lib/intent.hpp>
#include <tolvane/appliance/error.hpp>
#include <tolvane/appliance/journal.hpp>
#include <tolvane/platform/clock.hpp>
#include <tolvane/store/store.hpp>

namespace tolvane::agent {

using appliance::ApplianceError;
using appliance::OperationJournal;

// Unix milliseconds of a time given as whole seconds since the epoch and the nanoseconds within the second.
// Errors: "host clock precedes epoch" (negative seconds), "host clock overflow" (beyond 64 bits).
[[nodiscard]] std::expected<std::uint64_t, ApplianceError> unix_ms_from_parts(std::int64_t seconds,
                                                                              std::uint32_t nanoseconds);
// The wall clock in Unix milliseconds, with the errors above.
[[nodiscard]] std::expected<std::uint64_t, ApplianceError> now_unix_ms(
    const platform::Clock& clock = platform::system_clock());

// The journal's compact text, as the store keeps it.
[[nodiscard]] std::string serialize_journal(const OperationJournal& journal);
// A stored journal; `Json` when a required key is missing or a value has the wrong type.
[[nodiscard]] std::expected<OperationJournal, ApplianceError> parse_journal(store::ByteView bytes);

// Writes the journal with the word of its rollout phase; Completed and Failed finish the operation (its event
// appears, except for a local command), RecoveryRequired keeps it active as "recovery-required".
[[nodiscard]] std::expected<void, ApplianceError> persist_operation_journal(store::Store& store,
                                                                            std::int64_t operation,
                                                                            const OperationJournal& journal);
// Writes the journal with the word of its PostgreSQL refresh phase; "maintenance state missing" without one.
[[nodiscard]] std::expected<void, ApplianceError> persist_postgres_phase(store::Store& store,
                                                                         std::int64_t operation,
                                                                         const OperationJournal& journal);

// One rollout event: the next phase, `stalled` cleared, the phase stamped and the journal persisted. A pair
// the table refuses, or a rollout with equal slots, is a `Transition` error naming the unchanged phase; a
// refusal and a clock error change neither the journal nor the store.
[[nodiscard]] std::expected<void, ApplianceError> apply_rollout_event(
    store::Store& store, std::int64_t operation, OperationJournal& journal, appliance::RolloutEvent event,
    const platform::Clock& clock = platform::system_clock());

// The code a failure is recorded with: one per error kind, and an `Invalid` error's own message.
[[nodiscard]] std::string error_code_of(const ApplianceError& error);
// Logs "operation {id} failed during {phase word}: {error}" and sets `failure_stage` and `error_code`. Does
// not persist.
void record_operation_failure(OperationJournal& journal, const ApplianceError& error);

// The journal of a release (or replace-app) operation seen for the first time: it starts the slot that does
// not serve, as the appliance's last completed operation left them; the first rollout of an appliance starts
// slot A and is `initial`.
[[nodiscard]] std::expected<OperationJournal, ApplianceError> create_rollout_journal(
    store::Store& store, std::string_view appliance, std::int64_t operation, std::string_view revision);
// The journal of an operator action: a copy of the installed state (the last completed operation's journal)
// with the action's id and no failure. "installed state missing" without a completed operation.
[[nodiscard]] std::expected<OperationJournal, ApplianceError> create_operator_journal(
    store::Store& store, std::string_view appliance, std::int64_t operation);

// The intent with its app and database images replaced by the resolved references. Entries are checked in
// ascending key order (the first bad one decides), completeness last; the intent is untouched on error.
[[nodiscard]] std::expected<Intent, ApplianceError> check_resolved_images(
    const std::map<std::string, std::string>& resolved, const Intent& intent);

}  // namespace tolvane::agent
