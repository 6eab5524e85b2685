#pragma once
// One whole frame of the dashboard from the console's state: header, tab strip, body and key help; the
// enrol form in place of the last three while it is shown. Reads the state, never changes it.

#include "tolvane/console/lib/app.hpp"
#include "tolvane/platform/clock.hpp"
#include "tolvane/tui/terminal.hpp"

namespace tolvane::dashboard {

inline constexpr std::string_view kConsoleVersion = "1.2.5";

// `clock` gives the ages shown (the system clock in the program).
void draw_dashboard(tui::Frame& frame, const console::ConsoleApp& app,
                    const platform::Clock& clock = platform::system_clock());

// The body of the Overview page.
void draw_overview(tui::Frame& frame, tui::Rect area, const json::Value& document,
                   const platform::Clock& clock);

// The form over the union of the tab-strip and body bands, and its key help.
void draw_enrol_form(tui::Frame& frame, tui::Rect area, tui::Rect help, const console::EnrolForm& form);

// The label and impact text of an action waiting for confirmation.
[[nodiscard]] std::pair<std::string, std::string> confirmation_texts(const console::ConsoleAction& action);

}  // namespace tolvane::dashboard
