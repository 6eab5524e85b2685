#pragma once
// One step of the oldest unfinished operation (a release rollout, a replace-app, an operator restart or
// backup, a PostgreSQL refresh), and the admission of an operator's request from the local API.

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include <tolvane/agent/executor/operation_runtime.hpp>
#include <tolvane/agent/lib/sealing.hpp>
#include <tolvane/appliance/error.hpp>
#include <tolvane/store/queue.hpp>
#include <tolvane/store/store.hpp>

namespace tolvane::agent {

// Does exactly one step: at most one rollout event, one runtime action, one check or one wait. A step that
// can do nothing succeeds without writing. Blocking; the operation worker's thread only.
[[nodiscard]] std::expected<void, appliance::ApplianceError> run_operation_step(store::Store& store,
                                                                                const ClusterKey& key,
                                                                                OperationRuntime& runtime);

// A refused operator request: the refusal of this step, or the store's own error (a conflicting or
// concurrent request, a full queue, a changed installed state) with its kind kept for the caller's status.
class OperatorAdmissionError {
 public:
  // Which check refused. The request's own checks refuse the request as sent; a stored journal or intent
  // that does not open, or an intent that does not seal, is the agent's fault, though its error may be of
  // the same kind.
  enum class Check { Request, InstalledState, StoredRecord, Store };

  OperatorAdmissionError(Check check, appliance::ApplianceError error)
      : check_(check), value_(std::move(error)) {}
  explicit OperatorAdmissionError(store::StoreError error) : check_(Check::Store), value_(std::move(error)) {}

  [[nodiscard]] Check check() const { return check_; }

  [[nodiscard]] const appliance::ApplianceError* appliance_error() const {
    return std::get_if<appliance::ApplianceError>(&value_);
  }
  [[nodiscard]] const store::StoreError* store_error() const {
    return std::get_if<store::StoreError>(&value_);
  }
  [[nodiscard]] std::string display() const;

 private:
  Check check_;
  std::variant<appliance::ApplianceError, store::StoreError> value_;
};

// The four operator actions: "replace-app" "app", "restart" "postgres", "restart" "redis" (with Valkey
// installed) and "backup" "postgres", on the installed release. A repeated request id answers its
// operation again; nothing is admitted when any check fails.
[[nodiscard]] std::expected<store::Admission, OperatorAdmissionError> admit_operator_request(
    store::Store& store, const ClusterKey& key, std::string_view appliance, std::string_view request_id,
    std::string_view action, std::string_view target);

}  // namespace tolvane::agent
