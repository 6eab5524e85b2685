#pragma once
// The operation queue, the operator's local commands, the outbound events with their cursor and the
// responses still owed to the control plane. An absent row is a result (nullopt), never an error.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tolvane/json/record.hpp>
#include <tolvane/store/store.hpp>

namespace tolvane::store {

// ---- operations ----

// Admits a control-plane command: idempotent per (appliance, command id), bounded by the handle's
// capacity over the whole database, and recording the correlation in the same transaction.
[[nodiscard]] Result<Admission> accept_operation(Store& store, const AdmissionRequest& request);

// Records an intermediate phase word with the journal; refuses other words and finished operations.
[[nodiscard]] Result<void> update_operation_phase(Store& store, std::int64_t operation,
                                                  std::string_view phase, ByteView journal);

// Ends an operation once as `completed` or `failed` and appends its journal as the outbound event
// (except for local operator commands).
[[nodiscard]] Result<void> finish_operation(Store& store, std::int64_t operation, bool success,
                                            ByteView journal);

// The oldest unfinished operation of any appliance: the one the worker advances next.
[[nodiscard]] Result<std::optional<OperationRecord>> active_operation(Store& store);
[[nodiscard]] Result<std::optional<OperationRecord>> operation_by_command(Store& store,
                                                                          std::string_view appliance,
                                                                          std::string_view command);
// The installed state of the appliance.
[[nodiscard]] Result<std::optional<OperationRecord>> last_completed_operation(Store& store,
                                                                              std::string_view appliance);
[[nodiscard]] Result<std::optional<OperationRecord>> last_finished_operation(Store& store,
                                                                             std::string_view appliance);
[[nodiscard]] Result<std::optional<OperationRecord>> latest_operation(Store& store,
                                                                      std::string_view appliance);
// The newest intent the control plane asked for, whatever became of it; local commands are skipped.
[[nodiscard]] Result<std::optional<Bytes>> latest_intent_descriptor(Store& store, std::string_view appliance);

[[nodiscard]] Result<std::uint64_t> count_unfinished_operations(Store& store);
[[nodiscard]] Result<std::optional<std::int64_t>> operation_of_correlation(Store& store,
                                                                           std::string_view appliance,
                                                                           std::string_view correlation);
[[nodiscard]] Result<std::optional<std::int64_t>> last_completed_operation_id(Store& store,
                                                                              std::string_view appliance);

// ---- local operator commands ----

// The stored command id of a local command is this prefix followed by the request id.
inline constexpr std::string_view kLocalCommandPrefix = "operator/";

// Admits an operator request: only into an empty queue and only while `expected_base` is still the
// appliance's last completed operation. `request.command` is the request id.
[[nodiscard]] Result<Admission> accept_local_command(Store& store, const AdmissionRequest& request,
                                                     std::string_view action, std::string_view target,
                                                     std::int64_t expected_base);

struct LocalAction {
  std::string action;
  std::string target;
  friend bool operator==(const LocalAction&, const LocalAction&) = default;
};

[[nodiscard]] Result<std::optional<LocalAction>> local_command_of_operation(Store& store,
                                                                            std::int64_t operation);

// One row of `list_local_commands`; its JSON form has the keys request_id, action, target,
// operation_id and phase.
struct LocalCommand {
  std::string request_id;
  std::string action;
  std::string target;
  std::int64_t operation_id = 0;
  std::string phase;
  friend bool operator==(const LocalCommand&, const LocalCommand&) = default;
};

constexpr auto json_kind(std::type_identity<LocalCommand>) {
  return json::record(
      "LocalCommand", json::Unknown::Refuse, json::field("request_id", &LocalCommand::request_id),
      json::field("action", &LocalCommand::action), json::field("target", &LocalCommand::target),
      json::field("operation_id", &LocalCommand::operation_id), json::field("phase", &LocalCommand::phase));
}

// The 100 newest local commands of every appliance, newest operation first.
[[nodiscard]] Result<std::vector<LocalCommand>> list_local_commands(Store& store);

// ---- events, cursors and responses ----

struct Event {
  std::int64_t id = 0;  // also the cursor position
  Bytes payload;        // the finished operation's journal
  friend bool operator==(const Event&, const Event&) = default;
};

// The highest acknowledged event id; 0 when nothing was acknowledged.
[[nodiscard]] Result<std::int64_t> read_cursor(Store& store, std::string_view appliance);
// Every event above the cursor, ascending, without a limit.
[[nodiscard]] Result<std::vector<Event>> events_after_cursor(Store& store, std::string_view appliance);
// The same rows, at most `limit` of them: a reader that sends a batch at a time must not read a backlog of
// many thousands whole on every turn.
[[nodiscard]] Result<std::vector<Event>> events_after_cursor_bounded(Store& store, std::string_view appliance,
                                                                     std::size_t limit);
// Raises the cursor (never lowers it); a negative cursor or one above the highest event is refused.
[[nodiscard]] Result<void> acknowledge_events(Store& store, std::string_view appliance, std::int64_t cursor);

struct PendingResponse {
  std::int64_t id = 0;
  std::string correlation;
  std::string appliance;
  std::int64_t operation = 0;
  std::string command;  // the operation's command id
  friend bool operator==(const PendingResponse&, const PendingResponse&) = default;
};

// The responses to send again after a reconnect, ascending by response id.
[[nodiscard]] Result<std::vector<PendingResponse>> unacknowledged_responses(Store& store,
                                                                            std::string_view appliance);

}  // namespace tolvane::store
