#pragma once
// The Network page: the saved and running settings (also the review of a change before it is saved),
// the network editor, and the firewall guide, each one centred box over the page.

#include <cstdint>
#include <vector>

#include "tolvane/console/lib/app.hpp"
#include "tolvane/json/json.hpp"
#include "tolvane/platform/clock.hpp"
#include "tolvane/tui/terminal.hpp"

namespace tolvane::dashboard {

void draw_network_page(tui::Frame& frame, tui::Rect area, const console::ConsoleApp& app,
                       const platform::Clock& clock = platform::system_clock());
void draw_firewall_guide(tui::Frame& frame, tui::Rect area, const console::ConsoleApp& app);

// A box of `width` × `height` over `area`: centred across, a third of the free rows above it.
[[nodiscard]] tui::Rect centred_box(tui::Rect area, std::uint16_t width, std::uint16_t height);

// The ingress's local TCP ports from `routes`.`listeners`: integers 1 to 65535, once each, ascending.
[[nodiscard]] std::vector<std::uint16_t> firewall_ports(const json::Value& document);
// True only when the agent says its listener list is complete and it names at least one port.
[[nodiscard]] bool firewall_ports_complete(const json::Value& document);

}  // namespace tolvane::dashboard
