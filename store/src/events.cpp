/*
 * Hands stored events and responses to the control plane and records what it has taken. Reading
 * events looks up the appliance's cursor and returns the rows above it in id order, changing
 * nothing, so the same events come back until `acknowledge_events` raises the cursor. Responses do
 * not use the cursor: each row has its own acknowledged flag, and the ones still at 0 are listed.
 */
#include <algorithm>
#include <cstdint>
#include <optional>

#include <tolvane/store/queue.hpp>

#include "sqlite.hpp"

namespace tolvane::store {

using detail::Access;
using detail::bind_all;
using detail::query_integer;

// An appliance that has acknowledged nothing has no cursor row and reads as 0, so its events count
// as new from the first positive id on. A failed query stays an error and is not turned into 0.
Result<std::int64_t> read_cursor(Store& store, std::string_view appliance) {
  auto cursor =
      query_integer(Access::connection(store), "SELECT cursor FROM cursors WHERE appliance=?", appliance);
  if (!cursor) return std::unexpected(cursor.error());
  return cursor->value_or(0);
}

namespace {

// Every event above the cursor, or the first `limit` of them.
Result<std::vector<Event>> read_events_after_cursor(Store& store, std::string_view appliance,
                                                    std::optional<std::int64_t> limit) {
  // Two reads outside a transaction: an event appended between them is simply included.
  auto cursor = read_cursor(store, appliance);
  if (!cursor) return std::unexpected(cursor.error());
  auto statement = Access::connection(store).prepare(
      limit ? "SELECT id,payload FROM events WHERE appliance=? AND id>? ORDER BY id LIMIT ?"
            : "SELECT id,payload FROM events WHERE appliance=? AND id>? ORDER BY id");
  if (!statement) return std::unexpected(statement.error());
  // The number of bound values must match the SQL chosen above: three placeholders with a limit,
  // two without.
  if (limit) {
    if (auto ok = bind_all(*statement, appliance, *cursor, *limit); !ok) return std::unexpected(ok.error());
  } else if (auto ok = bind_all(*statement, appliance, *cursor); !ok) {
    return std::unexpected(ok.error());
  }
  std::vector<Event> events;
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto id = statement->integer(0);
    if (!id) return std::unexpected(id.error());
    auto payload = statement->blob(1);
    if (!payload) return std::unexpected(payload.error());
    events.push_back(Event{*id, std::move(*payload)});
  }
  return events;
}

}  // namespace

Result<std::vector<Event>> events_after_cursor(Store& store, std::string_view appliance) {
  return read_events_after_cursor(store, appliance, std::nullopt);
}

Result<std::vector<Event>> events_after_cursor_bounded(Store& store, std::string_view appliance,
                                                       std::size_t limit) {
  // SQLite takes the limit as a signed 64-bit integer and treats a negative LIMIT as no limit at
  // all, so a huge `limit` is clamped instead of wrapping below zero. A limit of 0 returns no
  // events.
  const auto bounded = static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX));
  return read_events_after_cursor(store, appliance, bounded);
}

Result<void> acknowledge_events(Store& store, std::string_view appliance, std::int64_t cursor) {
  if (cursor < 0) return std::unexpected(StoreError(StoreError::Kind::InvalidInput));
  auto& connection = Access::connection(store);
  // With events 4 and 9 stored, cursors 6 and 9 are accepted and 10 is refused. Without events
  // MAX(id) is NULL, COALESCE turns it into 0, and 0 is the one cursor that passes.
  auto highest =
      query_integer(connection, "SELECT COALESCE(MAX(id),0) FROM events WHERE appliance=?", appliance);
  if (!highest) return std::unexpected(highest.error());
  // The control plane cannot acknowledge an event that does not exist.
  if (cursor > highest->value_or(0)) return std::unexpected(StoreError(StoreError::Kind::InvalidInput));
  // Upsert that keeps the greater cursor, so concurrent or stale acknowledgements never move it back.
  auto upsert = connection.prepare(
      "INSERT INTO cursors(appliance,cursor) VALUES(?,?) "
      "ON CONFLICT(appliance) DO UPDATE SET cursor=MAX(cursor,excluded.cursor)");
  if (!upsert) return std::unexpected(upsert.error());
  // A stale cursor is not an error: with 9 stored, acknowledging 6 succeeds and leaves 9 in place.
  if (auto ok = bind_all(*upsert, appliance, cursor); !ok) return std::unexpected(ok.error());
  return upsert->run();
}

// Oldest response first. The join supplies the command id, which the response row does not hold. A
// response acknowledged earlier shows up again when its request is repeated, because admission
// sets the flag back to 0.
Result<std::vector<PendingResponse>> unacknowledged_responses(Store& store, std::string_view appliance) {
  auto statement = Access::connection(store).prepare(
      "SELECT r.id,r.correlation,o.id,o.command FROM responses r JOIN operations o ON o.id=r.operation "
      "WHERE r.appliance=? AND r.acknowledged=0 ORDER BY r.id");
  if (!statement) return std::unexpected(statement.error());
  if (auto ok = bind_all(*statement, appliance); !ok) return std::unexpected(ok.error());
  std::vector<PendingResponse> responses;
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    PendingResponse response;
    auto id = statement->integer(0);
    if (!id) return std::unexpected(id.error());
    response.id = *id;
    auto correlation = statement->text(1);
    if (!correlation) return std::unexpected(correlation.error());
    response.correlation = std::move(*correlation);
    response.appliance = std::string(appliance);
    auto operation = statement->integer(2);
    if (!operation) return std::unexpected(operation.error());
    response.operation = *operation;
    auto command = statement->text(3);
    if (!command) return std::unexpected(command.error());
    response.command = std::move(*command);
    responses.push_back(std::move(response));
  }
  return responses;
}

}  // namespace tolvane::store
