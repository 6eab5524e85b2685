/*
 * Checks the JSON form of a metrics view in both directions, and the trimming that keeps that form
 * within a byte limit. The writing and size tests parse exposition text, ingest it into a
 * MetricsState and take a snapshot, which is then written out, compared or trimmed. The reader
 * tests splice one varying fragment into a fixed JSON frame, so that acceptance or refusal turns
 * on that fragment. Each test builds its own input and shares no state with the others.
 */
#include <cmath>

#include <gtest/gtest.h>

#include <tolvane/metrics/ingest.hpp>
#include <tolvane/metrics/parser.hpp>
#include <tolvane/metrics/view_json.hpp>

namespace tolvane::metrics {
namespace {

// Text that is not JSON is recorded as a failure here and replaced by a default value. Without
// that, a typing slip in a row that expects a refusal would pass for the wrong reason.
json::Value parse_json(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

TEST(MetricsViewJson, EmptyViewIsWrittenWithNulls) {
  MetricsState state;
  // With nothing ingested the view is stale, and the missing error and success time are written as
  // null, not left out.
  auto text = json::write_compact(metrics_view_to_json(metrics_view_snapshot(state, {0, 0})));
  EXPECT_EQ(text, R"({"last_error":null,"last_success_ms":null,"series":[],"stale":true})");
}

TEST(MetricsViewJson, SeriesWrittenWithSortedMembersAndValueKinds) {
  MetricsState state;
  // Labels are given as b then a to show that writing sorts them. The series n has no HELP or TYPE
  // line, so it comes out with null help and kind untyped. Its own timestamp 7 stays in the
  // sample, while its history point carries the ingest time 1000.
  auto snap =
      parse_prometheus_text("# HELP c Count.\n# TYPE c counter\nc{b=\"2\",a=\"1\"} 12.5\nn NaN 7\n", {});
  ASSERT_TRUE(snap.has_value());
  ASSERT_TRUE(ingest_scrape(state, {"app-a", "i1"}, *snap, {1000, 1}).has_value());
  auto text = json::write_compact(metrics_view_to_json(metrics_view_snapshot(state, {1000, 1})));
  EXPECT_EQ(
      text,
      R"({"last_error":null,"last_success_ms":1000,"series":[)"
      R"({"history":[{"rate_per_second":null,"reset":false,"timestamp_ms":1000,"value":{"kind":"finite","value":12.5}}],)"
      R"("sample":{"family":"c","help":"Count.","kind":"counter","labels":{"a":"1","b":"2"},"name":"c",)"
      R"("timestamp_ms":null,"value":{"kind":"finite","value":12.5}},"source":{"incarnation":"i1","slot":"app-a"}},)"
      R"({"history":[{"rate_per_second":null,"reset":false,"timestamp_ms":1000,"value":{"kind":"nan"}}],)"
      R"("sample":{"family":"n","help":null,"kind":"untyped","labels":{},"name":"n","timestamp_ms":7,)"
      R"("value":{"kind":"nan"}},"source":{"incarnation":"i1","slot":"app-a"}}],"stale":false})");
  auto back = read_metrics_view(parse_json(text));
  ASSERT_TRUE(back.has_value()) << back.error();
  // The snapshot is taken at the same time pair as the written one. The view holds a NaN, so this
  // also needs two nan values to compare equal, which plain doubles do not.
  EXPECT_EQ(*back, metrics_view_snapshot(state, {1000, 1}));
}

TEST(MetricsViewJson, ReaderRules) {
  const std::string sample_head = R"({"family":"x","kind":"gauge","labels":{},"name":"x","value":)";
  // The head leaves the sample object open; the two braces after the value close the sample and
  // then its series entry. The frame also carries an unknown member and omits help, both
  // timestamps and last_error, so an accepted row shows that these are tolerated.
  auto view_with_value = [&](std::string_view value) {
    return R"({"series":[{"source":{"slot":"app-a","incarnation":"i"},"history":[],"sample":)" + sample_head +
           std::string(value) + R"(}}],"stale":false,"extra":1})";
  };
  struct Row {
    // Owns its text because the frame is built at run time; a view would dangle once the temporary
    // string is gone.
    std::string text;
    bool ok;
  };
  // A nan may carry a null value but not a number, and finite must carry a number. The success
  // time must be a non-negative integer written without a fraction, so 3.0 is refused. The last
  // row fails for want of stale.
  const Row rows[] = {
      {view_with_value(R"({"kind":"nan"})"), true},
      {view_with_value(R"({"value":null,"kind":"nan"})"), true},
      {view_with_value(R"({"kind":"nan","value":1})"), false},
      {view_with_value(R"({"kind":"finite","value":3})"), true},
      {view_with_value(R"({"kind":"finite"})"), false},
      {view_with_value(R"({"kind":"Finite","value":3})"), false},
      {R"({"series":[],"stale":true,"last_success_ms":3.0})", false},
      {R"({"series":[],"stale":true,"last_success_ms":-1})", false},
      {R"({"series":[],"stale":true,"last_success_ms":null,"last_error":null})", true},
      {R"({"series":[]})", false},
  };
  for (const auto& r : rows)
    EXPECT_EQ(read_metrics_view(parse_json(r.text)).has_value(), r.ok) << r.text;
  auto v = read_metrics_view(parse_json(view_with_value(R"({"kind":"finite","value":3})")));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->series[0].sample.value, MetricValue::finite_value(3.0));
  EXPECT_FALSE(v->series[0].sample.help.has_value());
  EXPECT_FALSE(v->series[0].sample.timestamp_ms.has_value());
  // Kind words are exact, and a sample without labels is refused.
  auto no_labels = R"({"series":[{"source":{"slot":"a","incarnation":"i"},"history":[],"sample":)"
                   R"({"family":"x","kind":"gauge","name":"x","value":{"kind":"nan"}}}],"stale":false})";
  EXPECT_FALSE(read_metrics_view(parse_json(no_labels)).has_value());
  auto capital = std::string(view_with_value(R"({"kind":"nan"})"));
  // The 7 characters are the word gauge with its two quotes. The unchanged text is accepted in the
  // first row above, so the refusal comes from the capital letter alone.
  capital.replace(capital.find("\"gauge\""), 7, "\"Counter\"");
  EXPECT_FALSE(read_metrics_view(parse_json(capital)).has_value());
}

// Points are read on a quick path when well formed; every other point is refused with its path, as before.
TEST(MetricsViewJson, PointRules) {
  // A valid point comes first, so the point under test is history[1] and the reported index can be
  // told from a default of 0.
  auto view_with_point = [](std::string_view point) {
    return R"({"series":[{"source":{"slot":"a","incarnation":"i"},"sample":{"family":"x","kind":"gauge",)"
           R"("labels":{},"name":"x","value":{"kind":"nan"}},"history":[{"timestamp_ms":1,"reset":false,)"
           R"("value":{"kind":"nan"}},)" +
           std::string(point) + R"(]}],"stale":false})";
  };
  struct Row {
    std::string_view point;
    bool ok;
  };
  // The rate may be absent, null or a number, but not a string. The reset flag is required and
  // must be a boolean: 0 and null are both refused.
  const Row rows[] = {
      {R"({"timestamp_ms":5,"value":{"kind":"finite","value":2},"rate_per_second":0.5,"reset":true})", true},
      {R"({"timestamp_ms":5,"value":{"value":2.5,"kind":"finite"},"rate_per_second":null,"reset":false,"x":1})",
       true},
      {R"({"timestamp_ms":5,"value":{"kind":"positive_infinity","value":null},"reset":false})", true},
      {R"({"timestamp_ms":5,"value":{"kind":"negative_infinity"},"reset":false})", true},
      {R"({"timestamp_ms":5.0,"value":{"kind":"nan"},"reset":false})", false},
      {R"({"timestamp_ms":-5,"value":{"kind":"nan"},"reset":false})", false},
      {R"({"timestamp_ms":null,"value":{"kind":"nan"},"reset":false})", false},
      {R"({"value":{"kind":"nan"},"reset":false})", false},
      {R"({"timestamp_ms":5,"value":{"kind":"nan"}})", false},
      {R"({"timestamp_ms":5,"value":{"kind":"nan"},"reset":null})", false},
      {R"({"timestamp_ms":5,"value":{"kind":"nan"},"reset":0})", false},
      {R"({"timestamp_ms":5,"value":{"kind":"nan","value":1},"reset":false})", false},
      {R"({"timestamp_ms":5,"value":{"kind":"finite","value":null},"reset":false})", false},
      {R"({"timestamp_ms":5,"value":{"kind":"finite","value":"1"},"reset":false})", false},
      {R"({"timestamp_ms":5,"value":{"kind":"Nan"},"reset":false})", false},
      {R"({"timestamp_ms":5,"value":{"kind":3},"reset":false})", false},
      {R"({"timestamp_ms":5,"value":null,"reset":false})", false},
      {R"({"timestamp_ms":5,"value":{"kind":"nan"},"rate_per_second":"1","reset":false})", false},
      {R"([5])", false},
  };
  for (const auto& r : rows) {
    auto view = read_metrics_view(parse_json(view_with_point(r.point)));
    EXPECT_EQ(view.has_value(), r.ok) << r.point;
    if (!view) {
      EXPECT_TRUE(view.error().starts_with("view.series[0].history[1]")) << view.error();
    }
  }
  auto v = read_metrics_view(parse_json(view_with_point(
      R"({"timestamp_ms":5,"value":{"kind":"finite","value":2},"rate_per_second":0.5,"reset":true})")));
  ASSERT_TRUE(v.has_value());
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(v->series[0].history[1], (Point{5, MetricValue::finite_value(2), 0.5, true}));
}

TEST(MetricsViewJson, FullViewIsKeptWithinTheMessageLimit) {
  // 1,000 series with long names and labels, 60 points each: far beyond 4 MiB when written whole.
  MetricsState state;
  std::string text = "# TYPE c counter\n";
  for (int i = 0; i < 1000; ++i)
    text += "c{series=\"" + std::to_string(i) + "\",path=\"/api/v1/some/long/route/name/for/size\"} " +
            std::to_string(i) + ".123456789\n";
  auto snap = parse_prometheus_text(text, {});
  ASSERT_TRUE(snap.has_value());
  // The same snapshot is ingested at 1000, 2000 and so on to 60000 ms, adding one point to each
  // series every time.
  for (uint64_t t = 1; t <= 60; ++t)
    ASSERT_TRUE(ingest_scrape(state, {"app-a", "i"}, *snap, {t * 1000, t}).has_value());
  MetricsView view = metrics_view_snapshot(state, {60000, 60});
  // The untrimmed view must exceed the limit, or the trimming below would have nothing to do.
  ASSERT_GT(json::write_compact(metrics_view_to_json(view)).size(), kMaxViewJsonBytes);
  EXPECT_TRUE(fit_view_to_bytes(view));
  size_t written = json::write_compact(metrics_view_to_json(view)).size();
  EXPECT_LE(written, kMaxViewJsonBytes);
  // More than 1 and fewer than 60 shows that points were dropped without falling to the one-point
  // floor.
  size_t keep = view.series[0].history.size();
  EXPECT_GT(keep, 1u);
  EXPECT_LT(keep, 60u);
  for (const Series& s : view.series) {
    EXPECT_EQ(s.history.size(), keep);                 // evenly
    EXPECT_EQ(s.history.back().timestamp_ms, 60000u);  // the newest points stay
  }
  // A bound too small for even one point per series still keeps one point.
  MetricsView tiny = metrics_view_snapshot(state, {60000, 60});
  // Starts from a fresh snapshot because the earlier view was trimmed in place. A thousand series
  // cannot fit in 1000 bytes, so the result is false, yet the view is still cut down.
  EXPECT_FALSE(fit_view_to_bytes(tiny, 1000));
  for (const Series& s : tiny.series)
    EXPECT_EQ(s.history.size(), 1u);
}

}  // namespace
}  // namespace tolvane::metrics
