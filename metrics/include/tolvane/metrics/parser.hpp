#pragma once
// Parser of the Prometheus text exposition format: one sample per line, HELP and TYPE metadata, no exemplars
// and no OpenMetrics. One pass over the text, bounded by the limits.

#include <expected>
#include <string>
#include <string_view>

#include <tolvane/metrics/model.hpp>

namespace tolvane::metrics {

// Parses one scrape (UTF-8 text; callers refuse bodies that are not). Holds no state between calls.
[[nodiscard]] std::expected<MetricsSnapshot, ParseError> parse_prometheus_text(std::string_view text,
                                                                               const ParseLimits& limits);

// Resolves \n, \\ and, when `allow_quote`, \" escapes; any other escape is "invalid escape".
[[nodiscard]] std::expected<std::string, std::string> unescape_label_value(std::string_view raw,
                                                                           bool allow_quote);

}  // namespace tolvane::metrics
