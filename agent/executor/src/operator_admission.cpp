/*
 * Turns an operator's request for one of a fixed set of action and target pairs into an operation
 * admitted by the store. The request's form is checked first, then the last completed operation,
 * whose sealed intent and journal tell what is installed. From these comes an intent for the new
 * operation, which is sealed again and handed to the store. Refusals name the check that failed;
 * store errors are passed on as they are.
 */
#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include <tolvane/agent/executor/operation_step.hpp>
#include <tolvane/agent/lib/release.hpp>
#include <tolvane/agent/lib/store_failure.hpp>
#include <tolvane/agent/runtime/journal_rules.hpp>
#include <tolvane/store/queue.hpp>

namespace tolvane::agent {

using appliance::ApplianceError;

// The store error is read without a test, so an error that holds no appliance error must hold a
// store error.
std::string OperatorAdmissionError::display() const {
  if (const auto* error = appliance_error()) return error->display();
  return store_failure(*store_error()).display();
}

namespace {

using Refusal = std::unexpected<OperatorAdmissionError>;

using Check = OperatorAdmissionError::Check;

Refusal refuse(Check check, const ApplianceError& error) {
  return Refusal(OperatorAdmissionError(check, error));
}
Refusal refuse(Check check, std::string_view message) {
  return refuse(check, ApplianceError::invalid(std::string(message)));
}

// The request id names the operation in the store and the console's journal: 8 to 128 of [A-Za-z0-9_-].
bool valid_request_id(std::string_view id) {
  if (id.size() < 8 || id.size() > 128) return false;
  // Spelled-out ranges do not depend on the locale, and a byte above 127 falls in none of them,
  // whether char is signed or not.
  return std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

struct OperatorPair {
  std::string_view action;
  std::string_view target;
};

// The pair is matched as a whole: "backup" with "redis" is refused although both words occur in
// the table.
constexpr std::array<OperatorPair, 4> kOperatorActions = {{
    {"replace-app", "app"},
    {"restart", "postgres"},
    {"restart", "redis"},
    {"backup", "postgres"},
}};

}  // namespace

std::expected<store::Admission, OperatorAdmissionError> admit_operator_request(
    store::Store& store, const ClusterKey& key, std::string_view appliance, std::string_view request_id,
    std::string_view action, std::string_view target) {
  if (!valid_request_id(request_id)) return refuse(Check::Request, "invalid operator request id");
  if (std::ranges::none_of(kOperatorActions, [&](const OperatorPair& pair) {
        return pair.action == action && pair.target == target;
      }))
    return refuse(Check::Request, "unsupported operator action");

  auto installed = store::last_completed_operation(store, appliance);
  if (!installed) return Refusal(OperatorAdmissionError(installed.error()));
  if (!*installed) return refuse(Check::InstalledState, "no installed appliance");
  auto journal = parse_journal((*installed)->journal);
  if (!journal) return refuse(Check::StoredRecord, journal.error());
  auto opened = open_sealed_intent(key, appliance, (*installed)->descriptor);
  if (!opened) return refuse(Check::StoredRecord, opened.error());
  // From here on the intent is the one this check returns, not the one opened from the store.
  auto intent = check_resolved_images(journal->resolved_images, *opened);
  if (!intent) return refuse(Check::InstalledState, intent.error());

  if (target == "redis" && !intent_has_valkey(*intent))
    return refuse(Check::InstalledState, "Valkey is not installed on this appliance");
  // The action works on what serves now: after a PostgreSQL refresh that is the refresh's app revision.
  if (journal->postgres) intent->revision = journal->postgres->app_revision;
  // The installed intent may itself come from a refresh; its flag must not carry over into this
  // operation.
  intent->postgres_refresh = false;

  // Sealing comes after the edits to revision and flag, because the sealed bytes are what the
  // store receives.
  auto sealed = seal_intent(key, appliance, *intent);
  if (!sealed) return refuse(Check::StoredRecord, sealed.error());

  // For example "restart:postgres". No word in the table holds a colon, so two pairs cannot give
  // the same text.
  const std::string identity = std::string(action) + ":" + std::string(target);
  const auto identity_bytes = store::bytes_of(identity);
  store::AdmissionRequest request{std::string(appliance),
                                  std::string(request_id),
                                  {},
                                  store::Bytes(identity_bytes.begin(), identity_bytes.end()),
                                  std::move(*sealed)};
  auto admitted = store::accept_local_command(store, request, action, target, (*installed)->id);
  if (!admitted) return Refusal(OperatorAdmissionError(admitted.error()));
  return *admitted;
}

}  // namespace tolvane::agent
