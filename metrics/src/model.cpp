/*
 * Turns metric kinds, value kinds and parse errors into text, and kind words back into kinds,
 * using constant tables indexed by the enum's numeric value.
 */
#include <array>

#include <tolvane/metrics/model.hpp>
#include <tolvane/platform/text.hpp>

namespace tolvane::metrics {

namespace {
// The order must follow MetricKind's enumerators: Histogram is 2 and selects "histogram".
// Reordering one side alone changes both conversions.
constexpr std::array<std::string_view, 5> kKindWords = {"counter", "gauge", "histogram", "summary",
                                                        "untyped"};
constexpr std::array<std::string_view, 4> kValueWords = {"finite", "nan", "positive_infinity",
                                                         "negative_infinity"};

}  // namespace

std::string_view metric_kind_word(MetricKind kind) {
  return kKindWords[static_cast<size_t>(kind)];
}

// Matching is exact and case-sensitive, so "Counter" yields nullopt.
std::optional<MetricKind> metric_kind_from_word(std::string_view word) {
  for (size_t i = 0; i < kKindWords.size(); ++i)
    if (kKindWords[i] == word) return static_cast<MetricKind>(i);
  return std::nullopt;
}

std::string_view metric_value_kind_word(MetricValue::Kind kind) {
  return kValueWords[static_cast<size_t>(kind)];
}

std::string ParseError::display() const {
  return "metrics line " + std::to_string(line) + ": " + message;
}

std::string ParseError::debug() const {
  return "ParseError { line: " + std::to_string(line) + ", message: " + platform::debug_quoted(message) +
         " }";
}

}  // namespace tolvane::metrics
