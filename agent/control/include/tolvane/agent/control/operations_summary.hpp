#pragma once
// Where the appliance's operations stand: the one in progress, the latest, the last finished and the last
// completed, each with its phase and journal. Printed by `status` and shown by the local API's snapshot.

#include <expected>
#include <string>
#include <string_view>

#include <tolvane/json/json.hpp>
#include <tolvane/store/store.hpp>

namespace tolvane::agent {

// A failure while summarising: the store's error or a stored journal that does not read.
struct SummaryError {
  std::string text;
  [[nodiscard]] const std::string& display() const { return text; }
};

// {"journal": object or null, "operation_id": id, "phase": word}.
[[nodiscard]] std::expected<json::Value, SummaryError> summarize_operation(
    const store::OperationRecord& record);

// {"last_completed", "last_finished", "latest", "pending"}, each an operation summary or null.
[[nodiscard]] std::expected<json::Value, SummaryError> summarize_operations(store::Store& store,
                                                                            std::string_view appliance);

}  // namespace tolvane::agent
