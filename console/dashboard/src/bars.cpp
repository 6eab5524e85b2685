/*
 * Draws the newest values as a sparkline, one column each: when there are more values than
 * columns, the oldest are left out and the tail stays.
 */
#include "tolvane/dashboard/bars.hpp"

#include <vector>

#include "tolvane/tui/widgets.hpp"

namespace tolvane::dashboard {

void draw_newest_bars(tui::Frame& frame, tui::Rect area, std::span<const std::uint64_t> values,
                      std::uint64_t top, tui::Style style) {
  const std::size_t fit = std::min<std::size_t>(area.width, values.size());
  tui::Sparkline bars;
  bars.data.assign(values.end() - static_cast<std::ptrdiff_t>(fit), values.end());
  bars.max = top;
  bars.style = style;
  frame.render(bars, area);
}

}  // namespace tolvane::dashboard
