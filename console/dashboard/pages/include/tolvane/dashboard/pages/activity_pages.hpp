#pragma once
// The bodies of the Routes, Logs, Activity, Maintenance, Licences and Network pages: pure views of the
// console state that read the stored document loosely, so a missing or mistyped member shows a fallback
// text and never fails.

#include "tolvane/console/lib/app.hpp"
#include "tolvane/json/json.hpp"
#include "tolvane/platform/clock.hpp"
#include "tolvane/tui/terminal.hpp"

namespace tolvane::dashboard {

// Draws the page of `app.screen` into the body area. `clock` gives the certificates' remaining days and
// the age of the mDNS sample (read once per frame); `inventory` is the licence inventory the Licences page
// lists (the console's own when null).
void draw_activity_pages(tui::Frame& frame, tui::Rect area, const console::ConsoleApp& app,
                         const platform::Clock& clock = platform::system_clock(),
                         const json::Value* inventory = nullptr);

// Whether `draw_activity_pages` draws this page.
[[nodiscard]] bool is_activity_page(console::Screen screen);

}  // namespace tolvane::dashboard
