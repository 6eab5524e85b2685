/*
 * Draws the metrics page: a selector line, then either the app's own metrics or the database page.
 * The app view is parsed afresh from the JSON document, and if that fails a waiting panel is
 * shown. From the parsed view come a status line, three charts and a table of series. Chart
 * numbers are worked out apart from the drawing: `chart_figures` sums the series of one name per
 * timestamp, and `chart_bar_value` turns those sums into the integers a sparkline takes.
 */
#include "tolvane/dashboard/metrics_page.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <string_view>

#include <fmt/format.h>

#include "tolvane/dashboard/bars.hpp"
#include "tolvane/dashboard/colours.hpp"
#include "tolvane/dashboard/pages/databases.hpp"
#include "tolvane/dashboard/primitives.hpp"
#include "tolvane/metrics/view_json.hpp"
#include "tolvane/tui/widgets.hpp"

namespace tolvane::dashboard {

namespace {

using tui::Direction;
using tui::Length;
using tui::Min;
using tui::Percentage;

// `series` is matched by exact name. With `rates` set the chart uses per-second rates, otherwise
// the sampled values themselves, and either is divided by `scale` to reach `unit`.
struct AppChart {
  std::string_view title, series, unit;
  double scale;
  bool rates;
};

constexpr AppChart kAppCharts[] = {
    {"Resident memory", "process_resident_memory_bytes", "MiB", 1048576.0, false},
    {"HTTP requests", "vorna_http_requests_total", "/s", 1.0, true},
    {"Redis commands", "RediStack_commandSuccessCount", "/s", 1.0, true},
};

// The chart window: five minutes before the last good scrape.
constexpr std::uint64_t kChartWindowMs = 300000;
constexpr std::size_t kChartFullHistory = 60;

std::string_view metrics_view_name(std::uint8_t view) {
  return view == 0 ? "App" : view == 1 ? "Postgres" : "Valkey";
}

void draw_awaiting(tui::Frame& frame, tui::Rect area, const json::Value& metrics) {
  const std::string* message = member(metrics, "message").as_string();
  tui::Paragraph p;
  p.text = tui::Text::raw(message ? *message : "Waiting for metrics from the app…");
  p.wrap = tui::Wrap{true};
  p.block = panel("Metrics · awaiting data");
  frame.render(p, area);
}

void draw_app_status(tui::Frame& frame, tui::Rect area, const metrics::MetricsView& view,
                     const platform::Clock& clock) {
  const Palette& c = colours();
  const json::Value last = view.last_success_ms ? json::Value(*view.last_success_ms) : json::Value();
  tui::Paragraph p;
  p.text.lines.emplace_back(
      fmt::format("{}  ·  Last scrape {}  ·  {} series{}", view.stale ? "STALE" : "LIVE",
                  format_age(last, clock), view.series.size(),
                  view.last_error ? fmt::format("  ·  {}", *view.last_error) : std::string()),
      tui::Style{}.with_fg(view.stale ? c.warning : c.success));
  p.block = panel("Application metrics");
  frame.render(p, area);
}

void draw_app_chart(tui::Frame& frame, tui::Rect area, const metrics::MetricsView& view, std::size_t index) {
  const Palette& c = colours();
  const AppChart& chart = kAppCharts[index];
  const ChartFigures figures = chart_figures(view, index);
  tui::Block block = panel(chart.title);
  frame.render(block, area);
  auto rows = split_area(block.inner(area), Direction::Vertical, {Length(1), Length(1), Length(2)});

  tui::Paragraph value;
  value.text.lines.emplace_back(
      figures.current ? fmt::format("{:.1f} {}", *figures.current, chart.unit) : "Waiting for samples",
      tui::Style{}.with_fg(c.accent).with_bold());
  frame.render(value, rows[0]);

  // A single point shows no course, so bars wait for a second one; the caption below counts
  // samples until 60 are there.
  if (figures.history.size() >= 2) {
    std::vector<std::uint64_t> bars;
    bars.reserve(figures.history.size());
    std::uint64_t top = 0;
    for (double entry : figures.history) {
      bars.push_back(chart_bar_value(entry));
      // The peak is taken from the converted integers, so bars and maximum share the same
      // hundredfold scale.
      top = std::max(top, bars.back());
    }
    draw_newest_bars(frame, rows[1], bars, top, tui::Style{}.with_fg(c.success));
  }

  const std::size_t n = figures.history.size();
  tui::Paragraph caption;
  caption.text =
      tui::Text::raw(fmt::format("Last 5 minutes · auto scale\n{}",
                                 n < kChartFullHistory ? fmt::format("Collecting history · {}/60 samples", n)
                                                       : std::string("Window ends at last scrape")),
                     tui::Style{}.with_fg(c.muted));
  frame.render(caption, rows[2]);
}

void draw_series_table(tui::Frame& frame, tui::Rect area, const metrics::MetricsView& view,
                       const console::ConsoleApp& app) {
  tui::Table table;
  table.widths = {Percentage(43), Length(14), Length(12), Min(10)};
  tui::Row header({tui::Line("METRIC"), tui::Line("VALUE"), tui::Line("RATE"), tui::Line("LABELS")},
                  tui::Style{}.with_fg(colours().muted));
  header.bottom_margin = 1;
  table.header = std::move(header);
  // Only the rows that can show are built: a view holds up to a thousand series.
  const std::size_t room = area.height;
  // `room` counts the header lines too, so it is an upper bound and does not cut a row that would
  // fit.
  for (auto& row : metric_series_rows(view, app)) {
    if (table.rows.size() >= room) break;
    tui::Row r;
    for (auto& cell : row)
      r.cells.emplace_back(std::move(cell));
    table.rows.push_back(std::move(r));
  }
  table.block = panel("Vorna detail · histogram sums/counts are cumulative");
  frame.render(table, area);
}

void draw_app_view(tui::Frame& frame, tui::Rect area, const console::ConsoleApp& app,
                   const platform::Clock& clock) {
  const json::Value& metrics = member(app.document, "metrics");
  auto view = metrics::read_metrics_view(metrics);
  if (!view) {
    draw_awaiting(frame, area, metrics);
    return;
  }
  auto parts = split_area(area, Direction::Vertical, {Length(3), Length(6), Min(3)});
  draw_app_status(frame, parts[0], *view, clock);
  auto columns =
      split_area(parts[1], Direction::Horizontal, {Percentage(34), Percentage(33), Percentage(33)});
  for (std::size_t i = 0; i < 3; ++i)
    draw_app_chart(frame, columns[i], *view, i);
  draw_series_table(frame, parts[2], *view, app);
}

}  // namespace

// Keeps two decimals by multiplying by 100, so 0.25 becomes 25. Negative input gives 0, and NaN
// fails the comparison below and saturates as well; without these steps the cast to unsigned would
// be undefined for them.
std::uint64_t chart_bar_value(double entry) {
  const double scaled = std::max(entry, 0.0) * 100;
  // 2^64 is exact as a double; anything at or beyond it (infinity included) saturates.
  if (!(scaled < 18446744073709551616.0)) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(scaled);
}

// Series that differ only in labels are added up: values 3 and 4 at one timestamp give a single
// point of 7. `current` stays empty when no series supplied a usable number, which keeps no data
// apart from a true zero.
ChartFigures chart_figures(const metrics::MetricsView& view, std::size_t index) {
  const AppChart& chart = kAppCharts[index];
  ChartFigures out;
  double current = 0;
  bool contributed = false;
  // Ordered by timestamp, so the history comes out oldest first, which is what `draw_newest_bars`
  // expects when it keeps the tail.
  std::map<std::uint64_t, double> sums;
  for (const metrics::Series& series : view.series) {
    if (series.sample.name != chart.series) continue;
    if (chart.rates) {
      // The current rate comes from the newest point alone; if that point has no rate, the series
      // adds nothing, even when older points have one.
      if (!series.history.empty() && series.history.back().rate_per_second) {
        current += *series.history.back().rate_per_second;
        contributed = true;
      }
    } else if (series.sample.value.is_finite() && std::isfinite(series.sample.value.value)) {
      current += series.sample.value.value;
      contributed = true;
    }
    for (const metrics::Point& point : series.history) {
      // Age is measured from the last good scrape, not the clock, so the chart holds still when
      // scrapes stop. A point later than that scrape gets age 0, since the unsigned subtraction
      // would wrap. An age of exactly 300000 is kept, and without a successful scrape no point is
      // dropped for age.
      if (view.last_success_ms) {
        const std::uint64_t age =
            *view.last_success_ms > point.timestamp_ms ? *view.last_success_ms - point.timestamp_ms : 0;
        if (age > kChartWindowMs) continue;
      }
      if (chart.rates) {
        if (!point.rate_per_second) continue;
        sums[point.timestamp_ms] += *point.rate_per_second / chart.scale;
      } else {
        if (!point.value.is_finite() || !std::isfinite(point.value.value)) continue;
        sums[point.timestamp_ms] += point.value.value / chart.scale;
      }
    }
  }
  if (contributed) out.current = current / chart.scale;
  out.history.reserve(sums.size());
  for (const auto& [timestamp, sum] : sums)
    out.history.push_back(sum);
  return out;
}

void draw_metrics_page(tui::Frame& frame, tui::Rect area, const console::ConsoleApp& app,
                       const platform::Clock& clock) {
  auto parts = split_area(area, Direction::Vertical, {Length(2), Min(1)});
  tui::Paragraph selector;
  selector.text.lines.emplace_back(
      fmt::format("1 App   2 Postgres   3 Valkey     Viewing: {}", metrics_view_name(app.metrics_view)),
      tui::Style{}.with_fg(colours().accent));
  frame.render(selector, parts[0]);
  // Only 0 selects the app view; other values go to the database page, which gets the whole app.
  if (app.metrics_view == 0)
    draw_app_view(frame, parts[1], app, clock);
  else
    draw_databases_page(frame, parts[1], app, clock);
}

}  // namespace tolvane::dashboard
