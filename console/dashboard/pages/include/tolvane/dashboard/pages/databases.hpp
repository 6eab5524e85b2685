#pragma once
// The Metrics page's Postgres and Valkey views, drawn from the database results the agent adds to its
// Metrics document, and the rows of the App view's series table. Everything is read loosely: a missing
// or mistyped member shows a fallback and never fails a draw.

#include <string>
#include <vector>

#include "tolvane/console/lib/app.hpp"
#include "tolvane/dashboard/pages/tables.hpp"
#include "tolvane/json/json.hpp"
#include "tolvane/metrics/model.hpp"
#include "tolvane/platform/clock.hpp"
#include "tolvane/tui/terminal.hpp"

namespace tolvane::dashboard {

// The Postgres view when `metrics_view` is 1, the Valkey view otherwise.
void draw_databases_page(tui::Frame& frame, tui::Rect area, const console::ConsoleApp& app,
                         const platform::Clock& clock = platform::system_clock());

// The status word of one database view ("LIVE", "STALE", the not-installed text or the waiting text).
[[nodiscard]] std::string database_status_word(const json::Value& view);

// The statistic rows of the view (label, value, rate) in table order, then the hit-ratio row.
[[nodiscard]] std::vector<TableRow> database_rows(const json::Value& view, bool postgres);

// Metric, value, rate and labels texts of one series.
[[nodiscard]] TableRow format_metric_row(const metrics::Series& series);

// The labels as the filter sees them: {"key": "value", ...} in key order, quotes, backslashes and control
// characters escaped with backslashes.
[[nodiscard]] std::string labels_debug_text(const metrics::Labels& labels);

// The App view's series rows: `_bucket` series left out, the filter applied to the name and labels, the
// first `scroll` matches skipped.
[[nodiscard]] std::vector<TableRow> metric_series_rows(const metrics::MetricsView& view,
                                                       const console::ConsoleApp& app);

}  // namespace tolvane::dashboard
