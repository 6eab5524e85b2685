#pragma once
// The Containers page: the list of the agent's containers with a selection, the selected one's observed
// status, memory and CPU with a short history, its deployment facts and the recent events of its unit.
// Reads the stored document and the clock; keeps no state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane/console/lib/app.hpp"
#include "tolvane/dashboard/pages/tables.hpp"
#include "tolvane/json/json.hpp"
#include "tolvane/platform/clock.hpp"
#include "tolvane/tui/terminal.hpp"

namespace tolvane::dashboard {

void draw_containers_page(tui::Frame& frame, tui::Rect area, const console::ConsoleApp& app,
                          const platform::Clock& clock = platform::system_clock());

// An RFC 3339 date-time with its offset ("Z" or ±hh:mm, fractions of a second allowed) as Unix
// milliseconds (fractions beyond milliseconds dropped); none when the text is not one.
[[nodiscard]] std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text);

// "Stopped", "Unknown" or "{h}h {m}m" since the container's `config.started_at`.
[[nodiscard]] std::string uptime_text(const json::Value& container, const platform::Clock& clock);

// The Deployment & configuration rows of a container.
[[nodiscard]] std::vector<TableRow> deployment_rows(const json::Value& container, const json::Value& document,
                                                    const platform::Clock& clock);

// Row 1 of a resource panel ("{current} / {limit} {unit}{share}") for panel 0 (memory) or 1 (CPU).
[[nodiscard]] std::string resource_line(const json::Value& unit, const json::Value& container,
                                        std::size_t panel);

// A bar value of the container bars: the nearest of value ÷ maximum × 1000, halves away from zero, ≥ 0.
[[nodiscard]] std::uint64_t container_bar_value(double value, double maximum);

}  // namespace tolvane::dashboard
