/*
 * Builds the JSON summary of one appliance's operations: the pending, latest, last finished and
 * last completed one, each as an object or null. summarize_operation converts a single record, and
 * summary_or_null applies it to lookups that may fail or find nothing. The first error from the
 * store or a journal ends the whole summary, so no partial answer is returned. The lookups are
 * independent, so one operation can appear under several members.
 */
#include <tolvane/agent/control/operations_summary.hpp>
#include <tolvane/appliance/journal.hpp>
#include <tolvane/store/queue.hpp>

namespace tolvane::agent {

std::expected<json::Value, SummaryError> summarize_operation(const store::OperationRecord& record) {
  json::Value journal;
  if (!record.journal.empty()) {
    // The stored bytes are viewed as text without a copy, so the view is valid only while the
    // record lives.
    std::string_view text(reinterpret_cast<const char*>(record.journal.data()), record.journal.size());
    auto parsed = appliance::deserialize_operation_journal(text);
    if (!parsed) return std::unexpected(SummaryError{parsed.error().display()});
    // The journal's own writer decides which members appear; as a free object they come out byte-ordered.
    auto value = json::parse(appliance::serialize_operation_journal(*parsed));
    if (!value) return std::unexpected(SummaryError{value.error().display()});
    journal = std::move(*value);
  }
  json::Object summary;
  summary.emplace("journal", std::move(journal));
  summary.emplace("operation_id", record.id);
  summary.emplace("phase", record.phase);
  return summary;
}

namespace {

// Keeps three cases apart: a store error is passed on, an absent operation becomes null, and a
// found record is summarized.
std::expected<json::Value, SummaryError> summary_or_null(
    const store::Result<std::optional<store::OperationRecord>>& record) {
  if (!record) return std::unexpected(SummaryError{record.error().display()});
  if (!*record) return json::Value(nullptr);
  return summarize_operation(**record);
}

}  // namespace

std::expected<json::Value, SummaryError> summarize_operations(store::Store& store,
                                                              std::string_view appliance) {
  json::Object out;
  auto active = store::active_operation(store);
  if (!active) return std::unexpected(SummaryError{active.error().display()});
  // active_operation is not given an appliance name, so the record may belong to another
  // appliance; "pending" is then null.
  if (*active && (*active)->appliance == appliance) {
    auto pending = summarize_operation(**active);
    if (!pending) return std::unexpected(pending.error());
    out.emplace("pending", std::move(*pending));
  } else {
    out.emplace("pending", nullptr);
  }
  const std::string name(appliance);
  auto latest = summary_or_null(store::latest_operation(store, name));
  if (!latest) return std::unexpected(latest.error());
  out.emplace("latest", std::move(*latest));
  auto finished = summary_or_null(store::last_finished_operation(store, name));
  if (!finished) return std::unexpected(finished.error());
  out.emplace("last_finished", std::move(*finished));
  auto completed = summary_or_null(store::last_completed_operation(store, name));
  if (!completed) return std::unexpected(completed.error());
  out.emplace("last_completed", std::move(*completed));
  return out;
}

}  // namespace tolvane::agent
