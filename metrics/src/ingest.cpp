/*
 * A successful scrape replaces the whole series list, and a series found again by source, name and
 * labels carries its history over. Scrapes must come in increasing monotonic time, because counter
 * differences are divided by that gap to give rates. A recorded failure touches only the error
 * text, which makes views stale until another scrape succeeds. Views are deep copies, so later
 * scrapes do not alter them.
 */
#include <cmath>
#include <map>
#include <tuple>

#include <tolvane/metrics/ingest.hpp>

namespace tolvane::metrics {

namespace {

// Borrowed key compared by pointed-to content; the source, name and labels must stay in place and
// unchanged while the index in ingest_scrape uses them.
struct IdentityRef {
  const SourceId* source;
  const std::string* name;
  const Labels* labels;
  friend bool operator<(const IdentityRef& a, const IdentityRef& b) {
    return std::tie(*a.source, *a.name, *a.labels) < std::tie(*b.source, *b.name, *b.labels);
  }
};

// For histograms and summaries only the counting series qualify; a `_sum` can fall when negative
// values are observed, which would look like a reset.
bool bears_rate(const Sample& s) {
  if (s.kind == MetricKind::Counter) return true;
  if (s.kind == MetricKind::Histogram || s.kind == MetricKind::Summary)
    return s.name.ends_with("_count") || s.name.ends_with("_bucket");
  return false;
}

// The first `n` Unicode scalar values of UTF-8 text (a byte that starts no valid sequence counts as one).
std::string_view first_chars(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < n; ++count) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    i = std::min(s.size(), i + len);
  }
  return s.substr(0, i);
}

}  // namespace

std::expected<void, ParseError> ingest_scrape(MetricsState& state, SourceId source, MetricsSnapshot snapshot,
                                              ScrapeTime at) {
  if (snapshot.samples.size() > state.limits_.max_series)
    return std::unexpected(ParseError{0, "scrape exceeds series limit"});
  // Equal times are refused too, so `seconds` below is above zero for a carried-over point.
  if (state.last_success_monotonic_ms_ && *state.last_success_monotonic_ms_ >= at.monotonic_ms)
    return std::unexpected(ParseError{0, "scrape time must increase"});

  std::vector<MetricsState::TrackedSeries> old = std::move(state.series_);
  state.series_.clear();
  std::map<IdentityRef, size_t> index;
  for (size_t i = 0; i < old.size(); ++i)
    index.emplace(IdentityRef{&old[i].source, &old[i].sample.name, &old[i].sample.labels}, i);

  const size_t keep = std::max<uint64_t>(1, state.limits_.history_points);
  state.series_.reserve(snapshot.samples.size());
  for (Sample& sample : snapshot.samples) {
    std::deque<MetricsState::StampedPoint> history;
    auto found = index.find(IdentityRef{&source, &sample.name, &sample.labels});
    if (found != index.end()) {
      // A changed kind drops the old points, so no rate spans two kinds.
      if (old[found->second].sample.kind == sample.kind) history = std::move(old[found->second].history);
      // An old series is matched once; a repeated identity in the snapshot starts with an empty
      // history, not one already moved out.
      index.erase(found);
    }
    Point point{at.wall_ms, sample.value, std::nullopt, false};
    if (bears_rate(sample) && !history.empty()) {
      const auto& last = history.back();
      const MetricValue& prev = last.point.value;
      if (prev.is_finite() && sample.value.is_finite() && prev.value >= 0 && sample.value.value >= 0) {
        if (sample.value.value < prev.value) {
          point.reset = true;
        } else {
          double seconds = static_cast<double>(at.monotonic_ms - last.monotonic_ms) / 1000.0;
          // A counter going from 10 to 25 across 5000 ms yields 15 / 5 = 3 per second; a result
          // that overflows leaves the rate absent.
          double rate = (sample.value.value - prev.value) / seconds;
          if (std::isfinite(rate)) point.rate_per_second = rate;
        }
      }
    }
    history.push_back({point, at.monotonic_ms});
    while (history.size() > keep)
      history.pop_front();
    state.series_.push_back({source, std::move(sample), std::move(history)});
  }
  state.last_success_ms_ = at.wall_ms;
  state.last_success_monotonic_ms_ = at.monotonic_ms;
  state.last_error_.reset();
  return {};
}

void record_scrape_failure(MetricsState& state, std::string_view text) {
  state.last_error_ = std::string(first_chars(text, 512));
}

MetricsView metrics_view_snapshot(const MetricsState& state, ScrapeTime now) {
  MetricsView view;
  view.series.reserve(state.series_.size());
  for (const auto& s : state.series_) {
    Series out{s.source, s.sample, {}};
    out.history.reserve(s.history.size());
    for (const auto& p : s.history)
      out.history.push_back(p.point);
    view.series.push_back(std::move(out));
  }
  view.last_success_ms = state.last_success_ms_;
  view.last_error = state.last_error_;
  if (state.last_error_ || !state.last_success_monotonic_ms_) {
    view.stale = true;
  } else {
    // A reading at or before the last success counts as age 0 instead of wrapping. With the
    // default limit, 30000 ms is still fresh and 30001 is stale.
    uint64_t age = now.monotonic_ms > *state.last_success_monotonic_ms_
                       ? now.monotonic_ms - *state.last_success_monotonic_ms_
                       : 0;
    view.stale = age > state.limits_.stale_after_ms;
  }
  return view;
}

}  // namespace tolvane::metrics
