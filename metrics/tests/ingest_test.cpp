/*
 * Checks how successive scrapes build up histories, rates, resets and staleness in a MetricsState.
 * Exposition text is parsed, handed to ingest_scrape with a wall and a monotonic time, and judged
 * through metrics_view_snapshot. The Scraper fixture holds one state across calls, so the steps of
 * a test depend on their order, and its scrapes must come at rising monotonic times or they are
 * refused.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include <tolvane/metrics/ingest.hpp>
#include <tolvane/metrics/parser.hpp>

namespace tolvane::metrics {
namespace {

const SourceId kSlotA{"app-a", "inc-1"};

// A text that fails to parse records a test failure and yields an empty snapshot, so the test
// carries on.
MetricsSnapshot parse(std::string_view text) {
  auto r = parse_prometheus_text(text, ParseLimits{});
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
  return r ? *r : MetricsSnapshot{};
}

// A fixture that scrapes at chosen times; the wall clock runs 1,000,000 ms ahead of the monotonic one.
struct Scraper {
  MetricsState state;
  uint64_t wall_offset = 1'000'000;

  // Wall time comes first, then monotonic: at(5000) gives {1005000, 5000}.
  ScrapeTime at(uint64_t mono) { return {mono + wall_offset, mono}; }
  // A failed ASSERT leaves only this function, so the calling test goes on to its next step.
  void ok(std::string_view text, uint64_t mono, const SourceId& source = kSlotA) {
    auto r = ingest_scrape(state, source, parse(text), at(mono));
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }
  MetricsView view(uint64_t mono) { return metrics_view_snapshot(state, at(mono)); }
  // The reference points into a static view that the next call replaces, so a point needed later
  // must be copied, as the counter test does with p. The first series with the name is taken,
  // whatever its labels.
  const Series& series(uint64_t mono, std::string_view name) {
    static MetricsView last;
    last = view(mono);
    for (const auto& s : last.series)
      if (s.sample.name == name) return s;
    ADD_FAILURE() << "no series " << name;
    return last.series.front();
  }
};

TEST(MetricsIngest, EmptyViewIsStaleWithoutSuccess) {
  Scraper s;
  auto v = s.view(0);
  EXPECT_TRUE(v.series.empty());
  EXPECT_FALSE(v.last_success_ms.has_value());
  EXPECT_FALSE(v.last_error.has_value());
  EXPECT_TRUE(v.stale);
}

// A first point has no predecessor, so even the counter gets no rate.
TEST(MetricsIngest, FirstScrapeAndStaleBoundary) {
  Scraper s;
  s.ok("# TYPE c counter\nc 1\ng 2\n", 1000);
  auto v = s.view(1000);
  ASSERT_EQ(v.series.size(), 2u);
  for (const auto& series : v.series) {
    ASSERT_EQ(series.history.size(), 1u);
    EXPECT_FALSE(series.history[0].rate_per_second.has_value());
    EXPECT_FALSE(series.history[0].reset);
    // Points carry wall time, while the age behind stale is measured on the monotonic clock.
    EXPECT_EQ(series.history[0].timestamp_ms, 1000 + s.wall_offset);
    EXPECT_EQ(series.source, kSlotA);
  }
  EXPECT_EQ(v.last_success_ms, 1000 + s.wall_offset);
  // The limit of 30 s is inclusive: success at 1000 gives age 30000 here, still fresh, and 30001
  // on the next line.
  EXPECT_FALSE(s.view(31000).stale);
  EXPECT_TRUE(s.view(31001).stale);
  EXPECT_FALSE(s.view(500).stale);  // a time before the last success counts as age 0
}

TEST(MetricsIngest, CounterRatesResetsAndNonFiniteValues) {
  Scraper s;
  const char* type = "# TYPE c counter\n";
  s.ok(std::string(type) + "c 100.0", 0);
  s.ok(std::string(type) + "c 150.0", 5000);
  // (150 - 100) over 5 s is 10 per second.
  EXPECT_EQ(s.series(5000, "c").history.back().rate_per_second, 10.0);
  s.ok(std::string(type) + "c 20.0", 10000);
  auto p = s.series(10000, "c").history.back();
  // A fall from 150 to 20 is marked as a reset and gets no rate, since the difference would be
  // negative. The next rate starts from 20: (30 - 20) / 5 = 2.
  EXPECT_TRUE(p.reset);
  EXPECT_FALSE(p.rate_per_second.has_value());
  s.ok(std::string(type) + "c 30.0", 15000);
  EXPECT_EQ(s.series(15000, "c").history.back().rate_per_second, 2.0);
  s.ok(std::string(type) + "c NaN", 20000);
  s.ok(std::string(type) + "c 40.0", 25000);
  p = s.series(25000, "c").history.back();
  // The point before is NaN, so there is nothing to subtract from, and the step is no reset
  // either.
  EXPECT_FALSE(p.rate_per_second.has_value());
  EXPECT_FALSE(p.reset);
  s.ok(std::string(type) + "c -5", 30000);
  s.ok(std::string(type) + "c 10", 35000);
  // From -5 to 10 the arithmetic would give 3 per second, but a negative counter value is no base
  // for a rate.
  EXPECT_FALSE(s.series(35000, "c").history.back().rate_per_second.has_value());
}

TEST(MetricsIngest, OnlyCountersAndHistogramCountsAndBucketsBearRates) {
  Scraper s;
  // The samples rise alike from 1 to 3, so the presence of a rate depends on kind and name alone.
  // u has no TYPE line and stays untyped.
  auto text = [](int v) {
    return "# TYPE g gauge\n# TYPE h histogram\n# TYPE c counter\ng " + std::to_string(v) + "\nu " +
           std::to_string(v) + "\nh_sum " + std::to_string(v) + "\nh_count " + std::to_string(v) +
           "\nh_bucket{le=\"1\"} " + std::to_string(v) + "\nc " + std::to_string(v) + "\n";
  };
  s.ok(text(1), 0);
  s.ok(text(3), 1000);
  auto v = s.view(1000);
  for (const auto& series : v.series) {
    bool rated =
        series.sample.name == "h_count" || series.sample.name == "h_bucket" || series.sample.name == "c";
    EXPECT_EQ(series.history.back().rate_per_second.has_value(), rated) << series.sample.name;
  }
}

TEST(MetricsIngest, TimeMustIncreaseOnTheMonotonicClock) {
  Scraper s;
  s.ok("c 1", 1000);
  auto before = s.view(1000);
  auto r = ingest_scrape(s.state, kSlotA, parse("c 2"), s.at(1000));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (ParseError{0, "scrape time must increase"}));
  // Equality of the whole view shows that a refused scrape adds no point and records no error.
  EXPECT_EQ(s.view(1000), before);
  // A wall clock stepping back does not stop scrapes: only the monotonic clock orders them.
  s.wall_offset = 0;
  // Wall time drops from 1,001,000 to 2,000 here, while the monotonic time still rises from 1000
  // to 2000.
  s.ok("c 3", 2000);
  EXPECT_EQ(s.view(2000).last_success_ms, 2000u);
}

TEST(MetricsIngest, HistoryKeepsTheLatestSixtyPoints) {
  Scraper s;
  for (uint64_t i = 1; i <= 61; ++i)
    s.ok("g " + std::to_string(i), i * 1000);
  const auto& h = s.series(61000, "g").history;
  ASSERT_EQ(h.size(), 60u);
  // Of the values 1 to 61 the first has been pushed out, so the history starts at 2.
  EXPECT_EQ(h.front().value, MetricValue::finite_value(2));
  EXPECT_EQ(h.back().value, MetricValue::finite_value(61));
}

TEST(MetricsIngest, SeriesComeAndGoWithTheirIdentity) {
  Scraper s;
  s.ok("g 1\nr{code=\"200\"} 1", 1000);
  s.ok("g 2\nr{code=\"200\"} 2", 2000);
  // g and the code 200 series are missing from this scrape and leave the view at once; another
  // label value makes another series.
  s.ok("r{code=\"500\"} 3", 3000);
  auto v = s.view(3000);
  ASSERT_EQ(v.series.size(), 1u);
  EXPECT_EQ(v.series[0].sample.labels, (Labels{{"code", "500"}}));
  EXPECT_EQ(v.series[0].history.size(), 1u);
  s.ok("g 4\nr{code=\"500\"} 4", 4000);
  EXPECT_EQ(s.series(4000, "g").history.size(), 1u);  // it came back: its history starts again
  // The code 500 series was in the scrape at 3000 as well, so its history continues.
  EXPECT_EQ(s.series(4000, "r").history.size(), 2u);
  // A new source (another slot) starts every history again.
  s.ok("g 5\nr{code=\"500\"} 5", 5000, SourceId{"app-b", "inc-2"});
  for (const auto& series : s.view(5000).series)
    EXPECT_EQ(series.history.size(), 1u);
  // A changed TYPE restarts the family's histories.
  s.ok("# TYPE g counter\ng 6", 6000, SourceId{"app-b", "inc-2"});
  // The source is the same as in the scrape before, so without the restart there would be two
  // points.
  EXPECT_EQ(s.series(6000, "g").history.size(), 1u);
}

TEST(MetricsIngest, FailuresKeepSeriesAndMarkTheViewStale) {
  Scraper s;
  s.ok("g 1", 1000);
  record_scrape_failure(s.state, std::string(600, 'e'));
  auto v = s.view(1001);
  EXPECT_EQ(v.series.size(), 1u);
  EXPECT_EQ(v.last_error, std::string(512, 'e'));
  // The last success is 1 ms old, so it is the failure that makes the view stale, not its age.
  EXPECT_TRUE(v.stale);
  // Characters, not bytes: 600 two-byte characters keep 512 characters.
  std::string wide;
  for (int i = 0; i < 600; ++i)
    wide += "\xC3\xA9";
  record_scrape_failure(s.state, wide);
  // 512 characters of two bytes each; a cut by bytes would leave 512.
  EXPECT_EQ(s.view(1001).last_error->size(), 1024u);
  s.ok("g 2", 2000);
  EXPECT_FALSE(s.view(2000).last_error.has_value());
  EXPECT_FALSE(s.view(2000).stale);
}

// The snapshot is built by hand, so the parser's own series limit plays no part.
TEST(MetricsIngest, SeriesLimitAppliesToTheSnapshotItself) {
  MetricsState state;
  MetricsSnapshot big;
  big.samples.resize(1001);
  for (size_t i = 0; i < big.samples.size(); ++i)
    big.samples[i].name = "m" + std::to_string(i);
  auto r = ingest_scrape(state, kSlotA, big, {1, 1});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (ParseError{0, "scrape exceeds series limit"}));
  big.samples.pop_back();
  // The same time 1 is accepted after the refusal, so a refused scrape does not advance the clock;
  // exactly 1000 series are allowed.
  EXPECT_TRUE(ingest_scrape(state, kSlotA, big, {1, 1}).has_value());
}

}  // namespace
}  // namespace tolvane::metrics
