#pragma once
// The JSON form of the series model. The agent writes it (members in ascending byte order, absent optional
// members as null); the console reads it back from the stored Metrics document.

#include <cstddef>
#include <expected>
#include <string>

#include <tolvane/json/json.hpp>
#include <tolvane/metrics/model.hpp>

namespace tolvane::metrics {

[[nodiscard]] json::Value metric_value_to_json(const MetricValue& value);
[[nodiscard]] json::Value sample_to_json(const Sample& sample);
[[nodiscard]] json::Value point_to_json(const Point& point);
[[nodiscard]] json::Value series_to_json(const Series& series);
[[nodiscard]] json::Value metrics_view_to_json(const MetricsView& view);

// Reads a view from a JSON value. Unknown members are ignored; required members must be present; optional
// members may be absent or null. The error names the member path and what was wrong.
[[nodiscard]] std::expected<MetricsView, std::string> read_metrics_view(const json::Value& value);

// The local API answers in messages of at most 4 MiB; a full view (1,000 series of 60 points) can be larger.
// Drops the oldest points of every history evenly (every history keeps at most the same number of points,
// never fewer than one) until the compact JSON of the view is at most `max_bytes`. Returns whether it fits.
inline constexpr std::size_t kMaxViewJsonBytes =
    (4u << 20) - (64u << 10);  // room for the reply's own members
bool fit_view_to_bytes(MetricsView& view, std::size_t max_bytes = kMaxViewJsonBytes);

}  // namespace tolvane::metrics
