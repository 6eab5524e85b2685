#pragma once
// The Metrics page: the view selector line, then the App view (status, three history charts over the
// last five minutes, the series table) or one of the database views.

#include <cstdint>
#include <optional>
#include <vector>

#include "tolvane/console/lib/app.hpp"
#include "tolvane/metrics/model.hpp"
#include "tolvane/platform/clock.hpp"
#include "tolvane/tui/terminal.hpp"

namespace tolvane::dashboard {

void draw_metrics_page(tui::Frame& frame, tui::Rect area, const console::ConsoleApp& app,
                       const platform::Clock& clock = platform::system_clock());

struct ChartFigures {
  std::optional<double> current;  // the sum over the matching series, scaled; none when none contributed
  std::vector<double> history;    // sums per timestamp, scaled, oldest first
};

// The figures of the App view's chart `chart` (0 memory, 1 HTTP requests, 2 Redis commands).
[[nodiscard]] ChartFigures chart_figures(const metrics::MetricsView& view, std::size_t chart);

// A history entry as a bar value: ×100 (two decimals survive), truncated, negatives as 0, saturating.
[[nodiscard]] std::uint64_t chart_bar_value(double entry);

}  // namespace tolvane::dashboard
