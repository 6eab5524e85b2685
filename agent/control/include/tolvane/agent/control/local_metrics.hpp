#pragma once
// The Metrics answer: the application's series from its Prometheus endpoint, scraped at most once in 5 s
// whatever the number of callers, and the PostgreSQL, Valkey and backup views beside them.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include <tolvane/agent/control/control_state.hpp>
#include <tolvane/json/json.hpp>
#include <tolvane/local-api/grpc_server.hpp>

namespace tolvane::agent {

inline constexpr std::chrono::milliseconds kScrapeInterval{5000};
inline constexpr std::chrono::seconds kScrapeInspectTimeout{2};
inline constexpr std::chrono::milliseconds kScrapeRequestTimeout{3000};
// One byte more than the parser accepts, so that a longer body is told from one that fits.
inline constexpr std::size_t kScrapeReadLimit = 1048577;

// The one text every failed scrape leaves; its cause is neither logged nor answered.
inline constexpr std::string_view kScrapeFailedText =
    "metrics scrape failed (endpoint, authorization, response, or format unavailable)";
inline constexpr std::string_view kAppNotDeployedText = "App not deployed";
inline constexpr std::string_view kMetricsTokenMissingText =
    "Set METRICS_TOKEN in the ZOR app environment to enable metrics";

// A port of the application's environment: decimal digits with an optional leading '+', 1 to 65535.
[[nodiscard]] std::optional<std::uint16_t> parse_metrics_port(std::string_view text);

// The view form {last_error, last_success_ms, series, stale} or {message, state: "unconfigured"}.
[[nodiscard]] std::expected<json::Value, local_api::Status> collect_local_metrics(const ControlState& state);

// The whole document: the above with `databases` {postgres, valkey[, backup]}.
[[nodiscard]] std::expected<json::Value, local_api::Status> build_metrics_document(const ControlState& state);

}  // namespace tolvane::agent
