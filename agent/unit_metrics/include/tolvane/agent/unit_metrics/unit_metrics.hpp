#pragma once
// Per-unit resource history and event log for the local API's unit view. The caller serialises the calls
// (it holds its unit cache lock); nothing here locks.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include <tolvane/json/json.hpp>

namespace tolvane::agent {

inline constexpr std::size_t kUnitHistorySamples = 60;
inline constexpr std::size_t kUnitEventLimit = 100;
// An events file this large or larger is not read: it is replaced at the next change.
inline constexpr std::size_t kUnitEventsFileLimit = 131072;

// Unit name -> {"history": [samples, oldest first], "identity": text}. Lives as long as the process;
// entries are never removed.
using UnitHistories = std::map<std::string, json::Value, std::less<>>;

// `<state_dir>/unit-<unit>-events.json`.
[[nodiscard]] std::filesystem::path unit_events_path(const std::filesystem::path& state_dir,
                                                     std::string_view unit);

// Adds `sample` (the runtime's statistics, or anything else for none) to the unit's history, records an
// event in its events file when `observed` or `identity` changed, and answers {"current", "events",
// "events_durable", "history", "observed", "sampled_ms"}. Never fails: a file that cannot be written only
// gives "events_durable" false.
[[nodiscard]] json::Value update_unit_metrics_history(UnitHistories& histories,
                                                      const std::filesystem::path& state_dir,
                                                      std::string_view unit, std::string_view identity,
                                                      json::Value sample, json::Value observed,
                                                      std::uint64_t now_ms);

}  // namespace tolvane::agent
