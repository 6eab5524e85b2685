#pragma once
// The controller's memory across restarts, `State`, and its JSON form in `proxy-applied.json`: written
// compactly in declaration order (free values with their keys in byte order), read with keys it does not
// know skipped and keys given twice refused, at most 127 levels deep, also in the array form of its values.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <tolvane/json/json.hpp>
#include <tolvane/proxy-control/lib/messages.hpp>

namespace tolvane::proxy_control {

inline constexpr std::size_t kStateFileLimit = 8 * 1024 * 1024;
// The outcomes kept for replay; older ones are retired.
inline constexpr std::size_t kOutcomeLimit = 512;
inline constexpr std::string_view kStateFileName = "proxy-applied.json";

struct Prepared {
  std::string token;
  std::string digest;
  json::Value snapshot;
  bool operator==(const Prepared&) const = default;
};

struct Outcome {
  std::string digest;  // of the operation's content, so a repeat with other content is told apart
  Response response;
  bool operator==(const Outcome&) const = default;
};

struct State {
  std::uint64_t epoch = 0;
  std::uint64_t accepted_generation = 0;
  std::uint64_t active_generation = 0;
  std::optional<std::string> digest;
  std::optional<json::Value> snapshot;  // a null snapshot is none
  std::optional<Prepared> prepared;
  std::uint64_t sequence = 0;
  std::uint64_t retired_operation = 0;
  std::map<std::uint64_t, Outcome> outcomes;
  std::set<std::string> drained;
  std::optional<json::Value> recovery_health;  // in memory only: never written, never read
  bool operator==(const State&) const = default;
};

// The file's text; fails only for a state the writer cannot express (it holds no paths, so never).
[[nodiscard]] std::string state_to_json(const State& state);
// One State by the reading rules; `recovery_health` is always none.
[[nodiscard]] json::Result<State> state_from_json(std::string_view text);

}  // namespace tolvane::proxy_control
