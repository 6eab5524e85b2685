#pragma once
// A one-row history bar graph that keeps the newest values in view. The histories the pages draw are
// oldest first and often longer than the row is wide; the operator wants to see what happened last, so
// the values that fit are the newest ones, the latest at the right end of the drawn bars.

#include <cstdint>
#include <span>

#include "tolvane/tui/style.hpp"
#include "tolvane/tui/terminal.hpp"

namespace tolvane::dashboard {

// Draws the last `area.width` values (all of them when they fit, from the left edge) on a scale whose top
// is `top`, which the caller takes from the whole history so the scale does not move with the window.
void draw_newest_bars(tui::Frame& frame, tui::Rect area, std::span<const std::uint64_t> values,
                      std::uint64_t top, tui::Style style);

}  // namespace tolvane::dashboard
