#pragma once
// The agent's bounded memory of the application's metrics: the series of the latest successful scrape, each
// with a short history, counter rates, reset marks, and the state of the last attempt.

#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tolvane/metrics/model.hpp>

namespace tolvane::metrics {

// When a scrape happened. Ordering, rates and staleness are decided on the monotonic clock, so a step of
// the wall clock neither stops scrapes nor bends rates; the wall clock only stamps the points shown.
struct ScrapeTime {
  uint64_t wall_ms = 0;
  uint64_t monotonic_ms = 0;
};

class MetricsState {
 public:
  explicit MetricsState(ParseLimits limits = {}) : limits_(limits) {}

  [[nodiscard]] const ParseLimits& limits() const { return limits_; }
  [[nodiscard]] const std::optional<uint64_t>& last_success_ms() const { return last_success_ms_; }
  [[nodiscard]] const std::optional<std::string>& last_error() const { return last_error_; }
  [[nodiscard]] size_t series_count() const { return series_.size(); }

 private:
  struct StampedPoint {
    Point point;
    uint64_t monotonic_ms = 0;
  };
  struct TrackedSeries {
    SourceId source;
    Sample sample;
    std::deque<StampedPoint> history;  // oldest first; drops its oldest point in constant time
  };

  friend std::expected<void, ParseError> ingest_scrape(MetricsState&, SourceId, MetricsSnapshot, ScrapeTime);
  friend void record_scrape_failure(MetricsState&, std::string_view);
  friend MetricsView metrics_view_snapshot(const MetricsState&, ScrapeTime);

  std::optional<uint64_t> last_success_ms_;
  std::optional<uint64_t> last_success_monotonic_ms_;
  std::vector<TrackedSeries> series_;
  std::optional<std::string> last_error_;
  ParseLimits limits_;
};

// Folds one parsed scrape into the state. Fails, changing nothing, with line 0 and "scrape exceeds series
// limit" or "scrape time must increase".
[[nodiscard]] std::expected<void, ParseError> ingest_scrape(MetricsState& state, SourceId source,
                                                            MetricsSnapshot snapshot, ScrapeTime at);

// Notes a failed attempt: `last_error` becomes the first 512 characters of `text`; series stay.
void record_scrape_failure(MetricsState& state, std::string_view text);

// A copy of the state as a view at `now`.
[[nodiscard]] MetricsView metrics_view_snapshot(const MetricsState& state, ScrapeTime now);

}  // namespace tolvane::metrics
