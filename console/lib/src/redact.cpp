/*
 * Masks values in a JSON document by member name, and selects and classifies log lines. Two
 * functions call each other for the masking: one walks arrays and objects, the other looks at a
 * member's name and either replaces the value whole or sends it back for walking. Log lines go
 * through the Unicode lowering of the text helper, while member names are lowered in ASCII.
 */
#include <array>

#include <tolvane/console/lib/redact.hpp>
#include <tolvane/console/lib/text.hpp>
#include <tolvane/platform/text.hpp>

namespace tolvane::console {
namespace {

// Matched as substrings of a lowered name, so entries must be lower case; "env" also hits
// "envelope".
constexpr std::array<std::string_view, 7> kNeedles{"password",      "token",       "private_key", "secret",
                                                   "authorization", "environment", "env"};

bool sensitive(std::string_view name) {
  // ASCII only: a name is the agent's own identifier, and lowering other letters could join bytes that
  // were never the needle.
  const auto lowered = platform::ascii_lowercase(name);
  for (const auto needle : kNeedles)
    if (lowered.find(needle) != std::string::npos) return true;
  return false;
}

}  // namespace

std::pair<std::string, json::Value> redact_json_member(std::string name, json::Value value) {
  // The name is judged before the value is walked, so a sensitive object, array or null is
  // replaced whole.
  if (sensitive(name)) return {std::move(name), json::Value(kRedacted)};
  return {std::move(name), redact_json(std::move(value))};
}

json::Value redact_json(json::Value value) {
  if (auto* array = value.as_array()) {
    for (auto& element : *array)
      element = redact_json(std::move(element));
  } else if (auto* object = value.as_object()) {
    for (auto& [name, member] : *object)
      member = redact_json_member(name, std::move(member)).second;
  }
  return value;
}

bool log_line_matches(std::string_view line, std::string_view filter) {
  return contains_lowered(line, filter);
}

LogStyle log_line_style(std::string_view line) {
  const auto lowered = lower_unicode(line);
  // Errors are tested before warnings: "warned, then error" is an Error.
  if (lowered.find("error") != std::string::npos || lowered.find("fatal") != std::string::npos)
    return LogStyle::Error;
  if (lowered.find("warn") != std::string::npos) return LogStyle::Warning;
  return LogStyle::Text;
}

std::vector<StyledLogLine> styled_log_lines(const json::Value& lines, std::string_view filter) {
  std::vector<StyledLogLine> out;
  const auto* array = lines.as_array();
  if (!array) return out;
  for (const auto& element : *array) {
    const auto* text = element.as_string();
    if (!text || !log_line_matches(*text, filter)) continue;
    out.push_back(StyledLogLine{*text, log_line_style(*text)});
  }
  return out;
}

}  // namespace tolvane::console
