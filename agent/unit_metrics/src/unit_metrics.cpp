/*
 * Folds one reading of a unit into two records: recent samples held in memory, and an events
 * document on disk that is reread on each call. The unit's entry is found or reset first, then the
 * sample gets its derived CPU share and time stamp and joins the history. After that the recorded
 * state and identity decide whether an event is added and the file rewritten. The answer is built
 * from both records in memory, so it shows a new event even when writing it failed.
 */
#include <cmath>
#include <utility>

#include <tolvane/agent/unit_metrics/unit_metrics.hpp>
#include <tolvane/host/atomic_file.hpp>
#include <tolvane/platform/durable_file.hpp>

namespace tolvane::agent {

namespace {

json::Value new_entry(std::string_view identity) {
  json::Object entry;
  entry.emplace("history", json::Array{});
  entry.emplace("identity", std::string(identity));
  return entry;
}

// Null and a value that is not text both count as unequal, so a missing identity is treated like a
// changed one.
bool is_text(const json::Value* value, std::string_view text) {
  const std::string* s = value != nullptr ? value->as_string() : nullptr;
  return s != nullptr && *s == text;
}

std::optional<std::uint64_t> member_u64(const json::Object& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? std::nullopt : it->second.as_u64();
}

// The CPU share between two samples that both carry raw CPU time and the instant it was read at.
void derive_cpu_cores(const json::Value& previous, json::Object& sample) {
  const json::Object* before = previous.as_object();
  if (before == nullptr) return;
  auto old_cpu = member_u64(*before, "cpu_ns");
  auto old_at = member_u64(*before, "sample_ns");
  auto new_cpu = member_u64(sample, "cpu_ns");
  auto new_at = member_u64(sample, "sample_ns");
  if (!old_cpu || !old_at || !new_cpu || !new_at) return;
  // Unsigned subtraction would wrap if CPU time went down, and equal instants would divide by
  // zero; the sample then keeps the share it came with, if it had one. From 1000 to 3000 ns of CPU
  // between instants 5000 and 7000 the share is 2000 / 2000 = 1.0.
  if (*new_cpu < *old_cpu || *new_at <= *old_at) return;
  const double cores = static_cast<double>(*new_cpu - *old_cpu) / static_cast<double>(*new_at - *old_at);
  sample["cpu_cores"] = std::isfinite(cores) ? json::Value(cores) : json::Value(nullptr);
}

// The file's document when it is one we can build on; anything else starts afresh.
json::Value read_events_document(const std::filesystem::path& path) {
  json::Object fresh;
  fresh.emplace("events", json::Array{});
  // One byte under the limit is the largest file read.
  auto text = platform::read_file_limited(path, kUnitEventsFileLimit - 1);
  if (!text) return fresh;
  auto parsed = json::parse(*text);
  if (!parsed || parsed->as_object() == nullptr) return fresh;
  const json::Value* events = parsed->find("events");
  // Whichever way this returns, the result is an object holding an `events` array, which the
  // caller dereferences unchecked.
  if (events == nullptr || events->as_array() == nullptr) return fresh;
  return std::move(*parsed);
}

}  // namespace

std::filesystem::path unit_events_path(const std::filesystem::path& state_dir, std::string_view unit) {
  return state_dir / ("unit-" + std::string(unit) + "-events.json");
}

json::Value update_unit_metrics_history(UnitHistories& histories, const std::filesystem::path& state_dir,
                                        std::string_view unit, std::string_view identity, json::Value sample,
                                        json::Value observed, std::uint64_t now_ms) {
  auto found = histories.find(unit);
  if (found == histories.end()) found = histories.emplace(std::string(unit), new_entry(identity)).first;
  json::Value& entry = found->second;
  // A new incarnation of the unit starts an empty history.
  if (!is_text(entry.find("identity"), identity) || entry.find("history") == nullptr ||
      entry.find("history")->as_array() == nullptr)
    entry = new_entry(identity);
  json::Array& history = *entry["history"].as_array();

  json::Object current;
  if (json::Object* given = sample.as_object()) current = std::move(*given);
  // Must run before the append, while the back is still the previous sample.
  if (!history.empty()) derive_cpu_cores(history.back(), current);
  current["time_ms"] = json::Value(now_ms);

  if (history.size() >= kUnitHistorySamples) history.erase(history.begin());
  // A copy, because `current` goes into the answer as well.
  history.emplace_back(current);

  const std::filesystem::path path = unit_events_path(state_dir, unit);
  json::Value document = read_events_document(path);
  bool durable = true;
  const json::Value* recorded_state = document.find("state");
  const bool same_identity = is_text(document.find("identity"), identity);
  // The comparison is with the file and not with memory, so a change that did not reach the file
  // is found again at the next call.
  if (!(recorded_state != nullptr && *recorded_state == observed && same_identity)) {
    // Chosen before `state` and `identity` are overwritten below; when both changed, the
    // replacement is what gets reported.
    std::string_view description = recorded_state == nullptr || recorded_state->is_null()
                                       ? "First observation"
                                   : same_identity ? "State changed"
                                                   : "Container replaced";
    document["state"] = observed;
    document["identity"] = json::Value(identity);
    json::Object event;
    event.emplace("description", description);
    event.emplace("state", observed);
    event.emplace("time_ms", now_ms);
    json::Array& events = *document["events"].as_array();
    events.insert(events.begin(), json::Value(std::move(event)));
    // New events go in front, so the cut drops the oldest.
    if (events.size() > kUnitEventLimit) events.resize(kUnitEventLimit);
    durable = host::write_file_atomic(path, json::write_compact(document)).has_value();
  }

  json::Object out;
  out.emplace("current", std::move(current));
  out.emplace("events", *document.find("events"));
  out.emplace("events_durable", durable);
  out.emplace("history", history);
  out.emplace("observed", std::move(observed));
  out.emplace("sampled_ms", now_ms);
  return out;
}

}  // namespace tolvane::agent
