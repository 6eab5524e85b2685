/*
 * Carries an operation through its life in the `operations` table: admission inserts it as
 * accepted, phase updates overwrite its phase and journal while it runs, and finishing ends it and
 * queues its event. Once completed or failed, a row is refused by further phase updates and
 * finishes. Admission and finishing need several statements that must agree, so each runs in a
 * write transaction; a phase update is a single statement with its check in the WHERE clause. The
 * lookups treat a higher id as newer.
 */
#include <algorithm>

#include <tolvane/store/queue.hpp>

#include "sqlite.hpp"

namespace tolvane::store {

using detail::Access;
using detail::bind_all;
using detail::Connection;
using detail::in_write_transaction;
using detail::query_integer;

namespace {

// Each query handed to `detail::first_operation` selects these columns in this order, so a change
// here has to be matched there.
constexpr std::string_view kRecordColumns = "id,appliance,command,phase,descriptor,journal";

StoreError refused(StoreError::Kind kind) {
  return StoreError(kind);
}

// Spans of different length are unequal, and two empty ones are equal, so a repeated command whose
// descriptor is empty still matches its row.
bool same_bytes(ByteView a, ByteView b) {
  return std::ranges::equal(a, b);
}

// Prepares `sql`, binds `args` and returns the first row's operation record, if any.
template <class... Args>
Result<std::optional<OperationRecord>> query_operation(Store& store, std::string_view sql,
                                                       const Args&... args) {
  auto statement = Access::connection(store).prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  if (auto ok = bind_all(*statement, args...); !ok) return std::unexpected(ok.error());
  return detail::first_operation(*statement);
}

// Counts across all appliances, so they share one capacity. `recovery-required` and `accepted`
// count as unfinished too.
Result<std::uint64_t> count_unfinished(Connection& connection) {
  auto count =
      query_integer(connection, "SELECT COUNT(*) FROM operations WHERE phase NOT IN ('completed','failed')");
  if (!count) return std::unexpected(count.error());
  return static_cast<std::uint64_t>(count->value_or(0));
}

// Within an appliance a correlation has at most one row, because the upsert in `admit` relies on a
// unique key over the two columns. An empty optional means that the correlation has not been seen.
Result<std::optional<std::int64_t>> correlation_operation(Connection& connection, std::string_view appliance,
                                                          std::string_view correlation) {
  return query_integer(connection, "SELECT operation FROM responses WHERE appliance=? AND correlation=?",
                       appliance, correlation);
}

// The steps of `accept_operation` inside its write transaction.
Result<Admission> admit(Store& store, Connection& connection, const AdmissionRequest& request) {
  Admission admission{request.appliance, request.command, 0, false};
  {
    auto known =
        connection.prepare("SELECT id,identity,descriptor FROM operations WHERE appliance=? AND command=?");
    if (!known) return std::unexpected(known.error());
    if (auto ok = bind_all(*known, request.appliance, request.command); !ok)
      return std::unexpected(ok.error());
    auto row = known->step();
    if (!row) return std::unexpected(row.error());
    if (*row) {
      auto id = known->integer(0);
      if (!id) return std::unexpected(id.error());
      auto identity = known->blob(1);
      if (!identity) return std::unexpected(identity.error());
      auto descriptor = known->blob(2);
      if (!descriptor) return std::unexpected(descriptor.error());
      // The same command id is a repeat only if both identity and descriptor are byte for byte the
      // stored ones; a difference in either is a Conflict.
      if (!same_bytes(*identity, request.identity) || !same_bytes(*descriptor, request.descriptor)) {
        return std::unexpected(refused(StoreError::Kind::Conflict));
      }
      admission.operation = *id;
      // Unlike a local command, a repeat does not return here: its response row must still be
      // written or reopened below.
      admission.existing = true;
    }
  }
  // A repeat skips the capacity check, since it adds no operation and must be answered even when
  // the queue is full.
  if (!admission.existing) {
    auto unfinished = count_unfinished(connection);
    if (!unfinished) return std::unexpected(unfinished.error());
    // With capacity 64, a new command is admitted while 63 are unfinished and refused at 64.
    if (*unfinished >= store.capacity()) return std::unexpected(refused(StoreError::Kind::QueueFull));
    auto inserted = detail::insert_accepted_operation(connection, request.appliance, request.command,
                                                      request.identity, request.descriptor);
    if (!inserted) return std::unexpected(inserted.error());
    admission.operation = *inserted;
  }
  // Compares against the operation's id, so it has to follow the insert. A correlation recorded
  // for one operation cannot be reused for another: if it points to 7 and this request resolved to
  // 9, the result is Conflict.
  auto answered = correlation_operation(connection, request.appliance, request.correlation);
  if (!answered) return std::unexpected(answered.error());
  if (answered->has_value() && **answered != admission.operation) {
    return std::unexpected(refused(StoreError::Kind::Conflict));
  }
  // A repeat under a new correlation adds a second response row for the same operation. Under a
  // known correlation the row is marked unacknowledged, so the answer is delivered again. The
  // check above has shown that such a row already points to this operation, so `operation` needs
  // no update.
  auto response = connection.prepare(
      "INSERT INTO responses(operation,appliance,correlation) VALUES(?,?,?) "
      "ON CONFLICT(appliance,correlation) DO UPDATE SET acknowledged=0");
  if (!response) return std::unexpected(response.error());
  if (auto ok = bind_all(*response, admission.operation, request.appliance, request.correlation); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = response->run(); !ok) return std::unexpected(ok.error());
  return admission;
}

Result<void> finish(Connection& connection, std::int64_t operation, bool success, ByteView journal) {
  // Declared outside the block because the event insert at the end still needs it after the query
  // is gone.
  std::string appliance;
  {
    auto open = connection.prepare(
        "SELECT appliance FROM operations WHERE id=? AND phase NOT IN ('completed','failed')");
    if (!open) return std::unexpected(open.error());
    if (auto ok = bind_all(*open, operation); !ok) return std::unexpected(ok.error());
    auto row = open->step();
    if (!row) return std::unexpected(row.error());
    // An unknown id and an operation that has already ended give the same refusal. This is also
    // what stops a second finish from queuing a second event.
    if (!*row) return std::unexpected(refused(StoreError::Kind::InvalidTransition));
    auto text = open->text(0);
    if (!text) return std::unexpected(text.error());
    appliance = std::move(*text);
  }
  {
    // The phase needs no test in this WHERE clause, since the select above made it in the same
    // transaction.
    auto update = connection.prepare("UPDATE operations SET phase=?,journal=? WHERE id=?");
    if (!update) return std::unexpected(update.error());
    if (auto ok = bind_all(*update, success ? phase::kCompleted : phase::kFailed, journal, operation); !ok) {
      return std::unexpected(ok.error());
    }
    if (auto ok = update->run(); !ok) return std::unexpected(ok.error());
  }
  // A local operator command is the operator's own business and is not reported as an event.
  auto event = connection.prepare(
      "INSERT INTO events(appliance,payload) SELECT ?,? "
      "WHERE NOT EXISTS (SELECT 1 FROM local_commands WHERE operation=?)");
  // The INSERT takes its values from a SELECT that yields one row, or none for a local command;
  // inserting none still counts as success. The payload is the same journal that was just stored
  // on the operation, for failures as well as successes.
  if (!event) return std::unexpected(event.error());
  if (auto ok = bind_all(*event, std::string_view(appliance), journal, operation); !ok) {
    return std::unexpected(ok.error());
  }
  return event->run();
}

// The clause becomes part of the SQL text as it stands, so values belong in `?` placeholders and
// are bound later by `query_operation`.
std::string record_query(std::string_view where_and_order) {
  std::string sql = "SELECT ";
  sql += kRecordColumns;
  sql += " FROM operations ";
  sql += where_and_order;
  return sql;
}

}  // namespace

Result<Admission> accept_operation(Store& store, const AdmissionRequest& request) {
  // An empty descriptor is accepted. The correlation is required because admission writes a
  // response row under it.
  if (request.appliance.empty() || request.command.empty() || request.correlation.empty() ||
      request.identity.empty()) {
    return std::unexpected(refused(StoreError::Kind::InvalidInput));
  }
  auto& connection = Access::connection(store);
  // Counting and inserting in one write transaction keeps two connections from both taking the
  // last free place.
  return in_write_transaction(connection, [&] { return admit(store, connection, request); });
}

Result<void> update_operation_phase(Store& store, std::int64_t operation, std::string_view phase,
                                    ByteView journal) {
  // Ending an operation has to go through `finish_operation`: setting `completed` here would leave
  // out the event. The order of intermediate phases is not checked, so one may follow any other or
  // repeat itself with a new journal.
  if (!is_intermediate_phase(phase)) return std::unexpected(refused(StoreError::Kind::InvalidTransition));
  auto update = Access::connection(store).prepare(
      "UPDATE operations SET phase=?,journal=? WHERE id=? AND phase NOT IN ('completed','failed')");
  if (!update) return std::unexpected(update.error());
  if (auto ok = bind_all(*update, phase, journal, operation); !ok) return std::unexpected(ok.error());
  if (auto ok = update->run(); !ok) return std::unexpected(ok.error());
  // No changed row means that the id is unknown or the operation has ended. Without this check the
  // caller would take a lost update for a stored one.
  if (update->changes() != 1) return std::unexpected(refused(StoreError::Kind::InvalidTransition));
  return {};
}

Result<void> finish_operation(Store& store, std::int64_t operation, bool success, ByteView journal) {
  auto& connection = Access::connection(store);
  return in_write_transaction(connection, [&] { return finish(connection, operation, success, journal); });
}

// Returns the oldest unfinished operation of all appliances. With 5 completed, 6 in
// `recovery-required` and 7 accepted, the answer is 6, so an operation awaiting recovery comes
// before newer ones.
Result<std::optional<OperationRecord>> active_operation(Store& store) {
  // Built on the first call and kept for the life of the program; the text has no values in it, so
  // it can be shared by all calls.
  static const std::string kSql =
      record_query("WHERE phase NOT IN ('completed','failed') ORDER BY id LIMIT 1");
  return query_operation(store, kSql);
}

// `command` is matched as stored, so a local command is found only with `kLocalCommandPrefix` in
// front of its request id.
Result<std::optional<OperationRecord>> operation_by_command(Store& store, std::string_view appliance,
                                                            std::string_view command) {
  static const std::string kSql = record_query("WHERE appliance=? AND command=?");
  return query_operation(store, kSql, appliance, command);
}

// The newest rows of an appliance are read by walking the table from its last row: "+appliance" keeps the
// planner off the (appliance,command) index, which would visit every row of the appliance and sort them
// to find the newest.
Result<std::optional<OperationRecord>> last_completed_operation(Store& store, std::string_view appliance) {
  static const std::string kSql =
      record_query("WHERE +appliance=? AND phase='completed' ORDER BY id DESC LIMIT 1");
  return query_operation(store, kSql, appliance);
}

// Failures count here. If 8 completed, 9 failed and 10 is still pulling, this returns 9,
// `last_completed_operation` returns 8 and `latest_operation` returns 10.
Result<std::optional<OperationRecord>> last_finished_operation(Store& store, std::string_view appliance) {
  static const std::string kSql =
      record_query("WHERE +appliance=? AND phase IN ('completed','failed') ORDER BY id DESC LIMIT 1");
  return query_operation(store, kSql, appliance);
}

Result<std::optional<OperationRecord>> latest_operation(Store& store, std::string_view appliance) {
  static const std::string kSql = record_query("WHERE +appliance=? ORDER BY id DESC LIMIT 1");
  return query_operation(store, kSql, appliance);
}

Result<std::optional<Bytes>> latest_intent_descriptor(Store& store, std::string_view appliance) {
  // The phase is not tested, so the newest intent may belong to an operation that is still waiting
  // or has failed. In SQL, NOT IN matches nothing once the subquery contains a NULL, so
  // `local_commands.operation` must hold a real id in each row, as admission writes it.
  auto statement = Access::connection(store).prepare(
      "SELECT descriptor FROM operations WHERE +appliance=? "
      "AND id NOT IN (SELECT operation FROM local_commands) ORDER BY id DESC LIMIT 1");
  if (!statement) return std::unexpected(statement.error());
  if (auto ok = bind_all(*statement, appliance); !ok) return std::unexpected(ok.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<Bytes>{};
  auto descriptor = statement->blob(0);
  if (!descriptor) return std::unexpected(descriptor.error());
  return std::optional<Bytes>(std::move(*descriptor));
}

// Uses the same count as admission but outside its transaction, so the number may be out of date
// by the time the caller acts on it.
Result<std::uint64_t> count_unfinished_operations(Store& store) {
  return count_unfinished(Access::connection(store));
}

Result<std::optional<std::int64_t>> operation_of_correlation(Store& store, std::string_view appliance,
                                                             std::string_view correlation) {
  return correlation_operation(Access::connection(store), appliance, correlation);
}

Result<std::optional<std::int64_t>> last_completed_operation_id(Store& store, std::string_view appliance) {
  return detail::last_completed_id(Access::connection(store), appliance);
}

namespace detail {

// Shared by both admissions, which call it inside their write transaction after their own checks;
// it makes none itself. The journal starts as an empty blob, not NULL.
Result<std::int64_t> insert_accepted_operation(Connection& connection, std::string_view appliance,
                                               std::string_view command, ByteView identity,
                                               ByteView descriptor) {
  auto insert = connection.prepare(
      "INSERT INTO operations(appliance,command,identity,descriptor,phase,journal) "
      "VALUES(?,?,?,?,'accepted',X'')");
  if (!insert) return std::unexpected(insert.error());
  if (auto ok = bind_all(*insert, appliance, command, identity, descriptor); !ok)
    return std::unexpected(ok.error());
  if (auto ok = insert->run(); !ok) return std::unexpected(ok.error());
  // SQLite keeps this value per connection and replaces it on the next insert, so it is read
  // before another statement can run.
  return sqlite3_last_insert_rowid(connection.raw());
}

// Takes the connection rather than the store so that local admission can compare its base inside
// the open transaction, with the same query that the public lookup uses.
Result<std::optional<std::int64_t>> last_completed_id(Connection& connection, std::string_view appliance) {
  return query_integer(
      connection,
      "SELECT id FROM operations WHERE +appliance=? AND phase='completed' ORDER BY id DESC LIMIT 1",
      appliance);
}

}  // namespace detail

}  // namespace tolvane::store
