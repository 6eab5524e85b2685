/*
 * Admits commands given by a local operator and answers questions about them. A local command is
 * an ordinary row of `operations` plus a row in `local_commands` with its request id, action and
 * target, both written in one write transaction after the checks for a repeat, a busy queue and a
 * changed base. From then on it runs through the same phases as other operations. The second row
 * is what marks it as local: finishing an operation and finding the latest intent both test for
 * it.
 */
#include <tolvane/store/queue.hpp>

#include "sqlite.hpp"

namespace tolvane::store {

using detail::Access;
using detail::bind_all;
using detail::Connection;
using detail::in_write_transaction;
using detail::query_integer;

namespace {

// The steps of `accept_local_command` inside its write transaction.
Result<Admission> admit_local(Connection& connection, const AdmissionRequest& request,
                              std::string_view action, std::string_view target, std::int64_t expected_base) {
  Admission admission{request.appliance, request.command, 0, false};
  {
    auto known = connection.prepare(
        "SELECT l.operation,l.action,l.target,o.appliance FROM local_commands l "
        "JOIN operations o ON o.id=l.operation WHERE l.request=?");
    if (!known) return std::unexpected(known.error());
    if (auto ok = bind_all(*known, request.command); !ok) return std::unexpected(ok.error());
    auto row = known->step();
    if (!row) return std::unexpected(row.error());
    // The lookup is by request id alone, across all appliances, which is why the appliance is
    // compared below: reusing an id for another appliance is a Conflict, not a second command.
    if (*row) {
      auto operation = known->integer(0);
      if (!operation) return std::unexpected(operation.error());
      auto known_action = known->text(1);
      if (!known_action) return std::unexpected(known_action.error());
      auto known_target = known->text(2);
      if (!known_target) return std::unexpected(known_target.error());
      auto known_appliance = known->text(3);
      if (!known_appliance) return std::unexpected(known_appliance.error());
      // Identity, descriptor and `expected_base` take no part in the comparison, so a repeat
      // matches even if these differ from the first request.
      if (*known_action != action || *known_target != target || *known_appliance != request.appliance) {
        return std::unexpected(StoreError(StoreError::Kind::Conflict));
      }
      // Returning here, before the queue and base checks, is what makes a retry work. The first
      // attempt may itself be the unfinished operation, or may have completed and become the new
      // base; either would refuse the repeat further down.
      admission.operation = *operation;
      admission.existing = true;
      return admission;
    }
  }
  // A local command runs only into an empty queue, whatever the capacity.
  auto busy = query_integer(
      connection, "SELECT EXISTS(SELECT 1 FROM operations WHERE phase NOT IN ('completed','failed'))");
  // The query has no appliance filter, so an unfinished operation of another appliance also
  // refuses the command.
  if (!busy) return std::unexpected(busy.error());
  if (busy->value_or(0) != 0) return std::unexpected(StoreError(StoreError::Kind::QueueFull));
  // The operator acted on what was installed when they looked; anything newer makes the request stale.
  auto base = detail::last_completed_id(connection, request.appliance);
  if (!base) return std::unexpected(base.error());
  // With `expected_base` 12, a newer completed operation 15 gives Conflict, while a 15 that failed
  // leaves 12 as the base and the command passes. An appliance with no completed operation is
  // refused whatever base is given.
  if (!base->has_value() || **base != expected_base)
    return std::unexpected(StoreError(StoreError::Kind::Conflict));
  {
    // The prefix goes only into `operations.command`, where it sets local commands apart from
    // control-plane command ids; `local_commands` keeps the request id as given, and the repeat
    // check above searches for that form.
    const std::string command = std::string(kLocalCommandPrefix) + request.command;
    auto inserted = detail::insert_accepted_operation(connection, request.appliance, command,
                                                      request.identity, request.descriptor);
    if (!inserted) return std::unexpected(inserted.error());
    admission.operation = *inserted;
  }
  // This row needs the new operation's id, so it comes second. Without it the operation would be
  // reported as an event when it finishes and would count as a control-plane intent.
  auto insert =
      connection.prepare("INSERT INTO local_commands(operation,request,action,target) VALUES(?,?,?,?)");
  if (!insert) return std::unexpected(insert.error());
  if (auto ok = bind_all(*insert, admission.operation, request.command, action, target); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = insert->run(); !ok) return std::unexpected(ok.error());
  return admission;
}

}  // namespace

Result<Admission> accept_local_command(Store& store, const AdmissionRequest& request, std::string_view action,
                                       std::string_view target, std::int64_t expected_base) {
  // `correlation` and `identity` are not required here, since no response row is written for a
  // local command.
  if (request.appliance.empty() || request.command.empty() || action.empty() || target.empty()) {
    return std::unexpected(StoreError(StoreError::Kind::InvalidInput));
  }
  auto& connection = Access::connection(store);
  // The checks and both inserts share one write transaction, so two callers cannot both find the
  // queue empty and both insert.
  return in_write_transaction(
      connection, [&] { return admit_local(connection, request, action, target, expected_base); });
}

// An empty optional is a normal answer: the id belongs to a control-plane operation or to none. A
// database failure is reported as an error instead.
Result<std::optional<LocalAction>> local_command_of_operation(Store& store, std::int64_t operation) {
  auto statement =
      Access::connection(store).prepare("SELECT action,target FROM local_commands WHERE operation=?");
  if (!statement) return std::unexpected(statement.error());
  if (auto ok = bind_all(*statement, operation); !ok) return std::unexpected(ok.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<LocalAction>{};
  auto action = statement->text(0);
  if (!action) return std::unexpected(action.error());
  auto target = statement->text(1);
  if (!target) return std::unexpected(target.error());
  return std::optional<LocalAction>(LocalAction{std::move(*action), std::move(*target)});
}

// Newest first and cut at 100 rows. Older requests drop out of the list but are still recognised
// as repeats at admission. The phase comes from the joined operation, so it is the state at the
// time of the call.
Result<std::vector<LocalCommand>> list_local_commands(Store& store) {
  auto statement = Access::connection(store).prepare(
      "SELECT l.request,l.action,l.target,o.id,o.phase FROM local_commands l "
      "JOIN operations o ON o.id=l.operation ORDER BY o.id DESC LIMIT 100");
  if (!statement) return std::unexpected(statement.error());
  std::vector<LocalCommand> commands;
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    LocalCommand command;
    auto request = statement->text(0);
    if (!request) return std::unexpected(request.error());
    command.request_id = std::move(*request);
    auto action = statement->text(1);
    if (!action) return std::unexpected(action.error());
    command.action = std::move(*action);
    auto target = statement->text(2);
    if (!target) return std::unexpected(target.error());
    command.target = std::move(*target);
    auto id = statement->integer(3);
    if (!id) return std::unexpected(id.error());
    command.operation_id = *id;
    auto phase = statement->text(4);
    if (!phase) return std::unexpected(phase.error());
    command.phase = std::move(*phase);
    commands.push_back(std::move(command));
  }
  return commands;
}

}  // namespace tolvane::store
