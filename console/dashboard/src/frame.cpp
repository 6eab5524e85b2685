/*
 * Draws one whole frame of the console from the app state and a clock. The screen is cut into
 * header, tab strip, body and key help, and the body is handed to the page of the current screen.
 * Two states change that path: an open enrolment form takes over everything below the header, and
 * a pending confirmation replaces the page, except for network settings, which are confirmed with
 * the page in view. The state is taken as const, so a frame is built afresh from it.
 */
#include "tolvane/dashboard/frame.hpp"

#include <fmt/format.h>

#include "tolvane/console/updates/update_check.hpp"
#include "tolvane/dashboard/colours.hpp"
#include "tolvane/dashboard/containers.hpp"
#include "tolvane/dashboard/metrics_page.hpp"
#include "tolvane/dashboard/pages/activity_pages.hpp"
#include "tolvane/dashboard/primitives.hpp"

namespace tolvane::dashboard {

namespace {

using console::ConsoleAction;
using console::ConsoleApp;
using tui::Direction;
using tui::Length;
using tui::Min;
using Kind = ConsoleAction::Kind;

void draw_header(tui::Frame& frame, tui::Rect area, const ConsoleApp& app) {
  const Palette& c = colours();
  auto lines = split_area(area, Direction::Vertical, {Length(1), Min(0)});
  auto first = split_area(lines[0], Direction::Horizontal, {Min(0), Length(17)});
  const std::string* version = member(app.document, "version").as_string();

  tui::Paragraph title;
  title.text.lines.emplace_back(std::vector<tui::Span>{
      tui::Span(fmt::format("  {} ", console_theme().app_name), tui::Style{}.with_fg(c.accent).with_bold()),
      tui::Span(fmt::format(" / Tolvane {}", version ? *version : "unknown"),
                tui::Style{}.with_fg(c.muted))});
  frame.render(title, first[0]);

  // Only the exact text Connected counts as connected. Anything else, progress included, has its
  // full status on the second line in place of the update notice, and a text that does not start
  // with Connecting is flagged as Attention.
  const bool connected = app.status == "Connected";
  std::string word;
  tui::Color colour;
  if (connected) {
    word = "● Connected";
    colour = c.success;
  } else if (app.status.starts_with("Connecting")) {
    word = "◌ Connecting";
    colour = c.muted;
  } else {
    word = "○ Attention";
    colour = c.warning;
  }
  tui::Paragraph state;
  state.text.lines.push_back(
      tui::Line(word + "  ", tui::Style{}.with_fg(colour).with_bold()).aligned(tui::Alignment::Right));
  frame.render(state, first[1]);

  tui::Paragraph second;
  if (!connected) {
    second.text.lines.emplace_back(app.status, tui::Style{}.with_fg(c.warning));
  } else {
    const std::string agent = version ? *version : std::string();
    std::string text = console::updates::update_text(agent, app.update);
    // The console's own version is added only when it differs from the agent's, so a mismatch
    // stands out.
    if (agent != kConsoleVersion) text += fmt::format(" · Console {}", kConsoleVersion);
    second.text.lines.emplace_back("  " + text, tui::Style{}.with_fg(c.muted));
  }
  frame.render(second, lines[1]);
}

void draw_tab_strip(tui::Frame& frame, tui::Rect area, const ConsoleApp& app) {
  const Palette& c = colours();
  // Below 110 columns the nine titles give way to the current name and its position, such as 3/9
  // for index 2.
  if (area.width >= 110) {
    tui::Tabs tabs;
    // The index is cast to `Screen` and `app.screen` back to an index, so the enum must run from 0
    // to 8 in tab order.
    for (std::size_t i = 0; i < 9; ++i)
      tabs.titles.emplace_back(std::string(console::screen_name(static_cast<console::Screen>(i))),
                               tui::Style{}.with_fg(c.muted));
    tabs.selected = static_cast<std::size_t>(app.screen);
    tabs.highlight_style = tui::Style{}.with_fg(c.accent).with_bg(c.surface).with_bold();
    tabs.divider = tui::Span("  ");
    tui::Block block;
    block.borders = tui::kBottom;
    block.border_set = tui::kPlainBorders;
    block.border_style = tui::Style{}.with_fg(c.accent);
    tabs.block = block;
    frame.render(tabs, area);
    return;
  }
  tui::Paragraph line;
  line.text.lines.emplace_back(
      fmt::format("  {}  {}/9", console::screen_name(app.screen), static_cast<int>(app.screen) + 1),
      tui::Style{}.with_fg(c.accent));
  frame.render(line, area);
}

// Needs `app.confirm` to be set, as it is dereferenced unchecked; `draw_body` tests it first.
// `app.scroll` moves the text here, so a long impact stays readable on a low screen.
void draw_confirmation(tui::Frame& frame, tui::Rect area, const ConsoleApp& app) {
  auto [label, impact] = confirmation_texts(*app.confirm);
  tui::Paragraph p;
  p.text = tui::Text::raw(fmt::format("Confirm {}?\n\n{}\n\ny  Confirm     Esc Cancel", label, impact));
  p.wrap = tui::Wrap{false};
  p.scroll_y = app.scroll;
  p.block = panel(console::screen_name(app.screen));
  frame.render(p, area);
}

void draw_body(tui::Frame& frame, tui::Rect area, const ConsoleApp& app, const platform::Clock& clock) {
  // This test comes before the page choice, so a pending confirmation hides whatever page is open.
  // Network settings pass through to the page, and `draw_key_help` offers y and Esc for them
  // instead.
  if (app.confirm && app.confirm->kind != Kind::NetworkConfig) {
    draw_confirmation(frame, area, app);
    return;
  }
  if (app.screen == console::Screen::Overview) {
    draw_overview(frame, area, app.document, clock);
    return;
  }
  if (is_activity_page(app.screen)) {
    draw_activity_pages(frame, area, app, clock);
    return;
  }
  if (app.screen == console::Screen::Containers) {
    draw_containers_page(frame, area, app, clock);
    return;
  }
  if (app.screen == console::Screen::Metrics) {
    draw_metrics_page(frame, area, app, clock);
    return;
  }
  // The other pages come with their own drawing; until then each shows its titled panel.
  frame.render(panel(console::screen_name(app.screen)), area);
}

void draw_key_help(tui::Frame& frame, tui::Rect area, const ConsoleApp& app) {
  const Palette& c = colours();
  std::string_view keys = " Tab ";
  std::string_view text = "screens   ↑↓ scroll   / filter   r refresh   Space pause   q quit";
  if (app.confirm && app.confirm->kind == Kind::NetworkConfig) {
    keys = " y ";
    text = "save settings   Esc back to editing";
  }
  tui::Paragraph p;
  p.text.lines.emplace_back(
      std::vector<tui::Span>{tui::Span(keys, tui::Style{}.with_fg(c.accent)), tui::Span(text)});
  // Filter editing wins over the pause mark, so typed text stays visible while paused.
  std::string mode = app.filter_editing ? "Filter: " + app.filter
                     : app.paused       ? "PAUSED"
                                        : "Live · refresh 2s";
  p.text.lines.emplace_back(std::move(mode), tui::Style{}.with_fg(c.muted));
  frame.render(p, area);
}

}  // namespace

std::pair<std::string, std::string> confirmation_texts(const ConsoleAction& action) {
  static constexpr std::string_view kAgentExecutes = "The agent will execute this action.";
  switch (action.kind) {
    case Kind::ReplaceApp:
      return {"app replacement",
              "Boot a candidate, wait for readiness, switch traffic, then retire the old app."};
    case Kind::Restart:
      if (action.text == "redis")
        return {"restart redis", "Cache access will be interrupted. Non-persisted cache data may be lost."};
      if (action.text == "postgres")
        return {"restart postgres",
                "Database connections will be interrupted. The data volume is preserved."};
      // A restart target other than redis or postgres is described as the proxy; a new target
      // needs its own test above, or it gets the proxy's warning.
      return {"restart " + action.text, "Ingress connections will be interrupted while the proxy restarts."};
    case Kind::Backup:
      return {"database backup",
              "The database stays online. Backup activity may temporarily increase database and disk load."};
    case Kind::Enrol:
      return {"enrollment", std::string(kAgentExecutes)};
    case Kind::Quit:
      return {"exit", std::string(kAgentExecutes)};
    default:
      return {"refresh", std::string(kAgentExecutes)};
  }
}

void draw_dashboard(tui::Frame& frame, const ConsoleApp& app, const platform::Clock& clock) {
  const Palette& c = colours();
  const tui::Rect area = frame.area();
  tui::Block background;
  background.style = tui::Style{}.with_fg(c.text).with_bg(c.background);
  // Goes first so that the later widgets are painted on top of it.
  frame.render(background, area);

  auto bands = split_area(area, Direction::Vertical, {Length(2), Length(3), Min(1), Length(2)});
  draw_header(frame, bands[0], app);
  if (app.enrol) {
    const tui::Rect strip = bands[1], body = bands[2];
    // The form gets the tab strip and body as one area. On 24 rows the strip starts at 2 and the
    // body ends at 22, so it is 20 high. The form also draws its own key help, hence the early
    // return.
    const tui::Rect both{strip.x, strip.y, strip.width, static_cast<std::uint16_t>(body.bottom() - strip.y)};
    draw_enrol_form(frame, both, bands[3], *app.enrol);
    return;
  }
  draw_tab_strip(frame, bands[1], app);
  draw_body(frame, bands[2], app, clock);
  draw_key_help(frame, bands[3], app);
}

}  // namespace tolvane::dashboard
