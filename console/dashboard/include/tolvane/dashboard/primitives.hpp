#pragma once
// The pieces every page is drawn from: a titled panel, a statistic card, a one-line input field, the
// area splitter, and the texts made from members of the agent's documents.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane/json/json.hpp"
#include "tolvane/platform/clock.hpp"
#include "tolvane/tui/layout.hpp"
#include "tolvane/tui/terminal.hpp"
#include "tolvane/tui/widgets.hpp"

namespace tolvane::dashboard {

// The member `key` of `value`, or null when `value` is not an object or has no such member, so chains
// of lookups never fail and only the last type test decides.
[[nodiscard]] const json::Value& member(const json::Value& value, std::string_view key);

// A block with rounded borders in the border colour, the title " {title} " on the top border in the
// accent colour, and the text colour on the surface colour inside. Drawing it fills its area.
[[nodiscard]] tui::Block panel(std::string_view title);

// Two lines in a panel: the value in `colour`, bold; the detail in the muted colour.
void stat_card(tui::Frame& frame, tui::Rect area, std::string_view title, std::string_view value,
               std::string_view detail, tui::Color colour);

// A one-line text box whose value keeps its end in view with one free cell after it; when focused, it
// places the terminal cursor after the visible text.
void input_field(tui::Frame& frame, tui::Rect area, std::string_view label, std::string_view value,
                 std::optional<std::string_view> hint, bool focused);

[[nodiscard]] std::vector<tui::Rect> split_area(tui::Rect area, tui::Direction direction,
                                                std::span<const tui::Constraint> constraints);
[[nodiscard]] inline std::vector<tui::Rect> split_area(tui::Rect area, tui::Direction direction,
                                                       std::initializer_list<tui::Constraint> constraints) {
  return split_area(area, direction,
                    std::span<const tui::Constraint>(constraints.begin(), constraints.size()));
}

// "{n}s ago", "{n}m ago" or "{n}h ago" for a member holding a Unix time in milliseconds, measured in
// whole seconds of `clock`; "Not recorded" when the member is not a non-negative integer.
[[nodiscard]] std::string format_age(const json::Value& unix_ms, const platform::Clock& clock);

// The entry's phase, as "Stalled · {phase}" when its journal records a stall; "—" for a missing phase.
[[nodiscard]] std::string phase_text(const json::Value& entry);

// The member's text when it is a string (empty included), else "—".
[[nodiscard]] std::string text_or_dash(const json::Value& value, std::string_view key);

}  // namespace tolvane::dashboard
