#pragma once
// What the console keeps or prints of an agent document never holds a secret: members whose names look
// sensitive are replaced whole. And the Logs page's filtering and colouring of log lines.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tolvane/json/json.hpp>

namespace tolvane::console {

inline constexpr std::string_view kRedacted = "[redacted]";

// Every member at any depth whose ASCII-lowered name holds password, token, private_key, secret,
// authorization, environment or env becomes "[redacted]".
[[nodiscard]] json::Value redact_json(json::Value value);
[[nodiscard]] std::pair<std::string, json::Value> redact_json_member(std::string name, json::Value value);

enum class LogStyle { Error, Warning, Text };

[[nodiscard]] bool log_line_matches(std::string_view line, std::string_view filter);
[[nodiscard]] LogStyle log_line_style(std::string_view line);

struct StyledLogLine {
  std::string text;
  LogStyle style = LogStyle::Text;
  bool operator==(const StyledLogLine&) const = default;
};
// The string elements of `lines` that pass the filter, in order, each with its colour role.
[[nodiscard]] std::vector<StyledLogLine> styled_log_lines(const json::Value& lines, std::string_view filter);

}  // namespace tolvane::console
