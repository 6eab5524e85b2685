/*
 * Draws the bodies of six console pages from the stored state, afresh on each call and with
 * nothing kept in between. The dispatcher at the end picks one drawing function by the current
 * screen; each splits its area into bands, looks members up in the document and hands the
 * resulting rows or text to a panel. Log lines and full licence texts share one path that wraps
 * and scrolls them before rendering. The scroll position is a row offset on most of these pages,
 * but on the Licences page it is the selected component.
 */
#include "tolvane/dashboard/pages/activity_pages.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tolvane/console/lib/redact.hpp"
#include "tolvane/console/licences/inventory.hpp"
#include "tolvane/dashboard/colours.hpp"
#include "tolvane/dashboard/pages/network_page.hpp"
#include "tolvane/dashboard/pages/tables.hpp"
#include "tolvane/dashboard/primitives.hpp"

namespace tolvane::dashboard {

namespace {

using console::ConsoleApp;
using console::Screen;
using tui::Direction;
using tui::Length;
using tui::Min;
using tui::Percentage;

// Elements of an array member, or none when it is not an array.
std::vector<const json::Value*> elements_of(const json::Value& value) {
  // The pointers lead into `value` itself, so they are good only while the document stays alive
  // and unchanged.
  std::vector<const json::Value*> out;
  if (const json::Array* a = value.as_array())
    for (const auto& v : *a)
      out.push_back(&v);
  return out;
}

// Whole seconds of the wall clock; a clock before 1970 counts as 0 so no certificate looks valid by it.
std::int64_t unix_seconds(const platform::Clock& clock) {
  return std::max<std::int64_t>(clock.wall_ms(), 0) / 1000;
}

void draw_routes(tui::Frame& frame, tui::Rect area, const ConsoleApp& app, const platform::Clock& clock) {
  // Four rows hold the two borders and the two summary lines.
  auto rows = split_area(area, Direction::Vertical, {Length(4), Percentage(35), Min(4)});
  const json::Value& routes = member(app.document, "routes");

  // Listeners are written as JSON, so the numbers 80 and 443 give "80, 443", while a text entry
  // would keep its quotes. A list that is missing or not an array leaves the place blank.
  std::string listeners;
  if (const json::Array* list = member(routes, "listeners").as_array()) {
    for (const auto& v : *list) {
      if (!listeners.empty()) listeners += ", ";
      listeners += json::write_compact(v);
    }
  }
  const std::string* probe = member(routes, "probe_url").as_string();
  tui::Paragraph summary;
  summary.text = tui::Text::raw(
      fmt::format("Listeners  {}\nCertificates  ZOR-provided    Probe  {}", listeners, probe ? *probe : "—"));
  summary.block = panel("Shared proxy service");
  frame.render(summary, rows[0]);

  // Entries that are not texts are dropped instead of getting a fallback row.
  std::vector<TableRow> domains;
  if (const json::Array* list = member(routes, "domains").as_array())
    for (const auto& d : *list)
      if (const std::string* s = d.as_string()) domains.push_back({*s});
  // One offset for both tables: the operator scrolls the page, not a table.
  draw_table(frame, rows[1], "Configured domains", {"DOMAIN"}, std::move(domains), app.scroll);
  draw_table(frame, rows[2], "Supplied certificates", {"CERTIFICATE FILE", "VALIDITY"},
             certificate_rows(member(app.document, "certificates"), unix_seconds(clock)), app.scroll);
}

// The rows of `lines` wrapped at `width` without trimming, from row `scroll` on, at most `height` of
// them. Only the lines up to the last visible row are wrapped: a long log is filtered every frame, and
// wrapping all of it for the few rows shown would cost most of the frame.
std::vector<tui::Line> visible_rows(const std::vector<tui::Line>& lines, std::uint16_t width,
                                    std::size_t scroll, std::size_t height) {
  // With scroll 3, height 2 and lines that wrap to 2, 3 and 1 rows, the first line uses up two of
  // the scroll and the second line's first row the last one. Its other two rows are kept, and the
  // third line is never wrapped. A scroll beyond the end gives no rows.
  std::vector<tui::Line> rows;
  if (width == 0) return rows;
  for (const auto& line : lines) {
    if (rows.size() >= height) break;
    tui::Text one;
    one.lines.push_back(line);
    for (auto& row : tui::wrap_lines(one, width, false)) {
      if (scroll > 0) {
        --scroll;
        continue;
      }
      // The check before wrapping cannot stop inside a line, so this one cuts off a single line
      // taller than the space left.
      if (rows.size() >= height) break;
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

// A paragraph in a panel, wrapped without trimming and scrolled by rows.
void draw_scrolled_text(tui::Frame& frame, tui::Rect area, tui::Block block,
                        const std::vector<tui::Line>& lines, std::size_t scroll) {
  // Clipping to the frame first makes the height count only rows that can be seen. This has to
  // come before the block is moved into the paragraph. The paragraph gets no wrap or scroll of its
  // own, because its rows are already cut to size.
  const tui::Rect inner = block.inner(area.intersection(frame.area()));
  tui::Paragraph p;
  p.text.lines = visible_rows(lines, inner.width, scroll, inner.height);
  p.block = std::move(block);
  frame.render(p, area);
}

tui::Color log_colour(console::LogStyle style) {
  const Palette& c = colours();
  // Without a default case, compilers can warn when a new style is added. Plain text leaves the
  // switch and shares the final return.
  switch (style) {
    case console::LogStyle::Error:
      return c.error;
    case console::LogStyle::Warning:
      return c.warning;
    case console::LogStyle::Text:
      break;
  }
  return c.text;
}

void draw_logs(tui::Frame& frame, tui::Rect area, const ConsoleApp& app) {
  const Palette& c = colours();
  auto rows = split_area(area, Direction::Vertical, {Length(3), Min(2)});
  tui::Paragraph sources;
  sources.text.lines.emplace_back(
      fmt::format("1 App   2 Postgres   3 Valkey   4 Proxy   5 Agent     Selected: {}", app.container),
      tui::Style{}.with_fg(c.accent));
  sources.block = panel("Log source");
  frame.render(sources, rows[0]);

  const json::Value& logs = member(app.document, "logs");
  const std::string* name = member(logs, "name").as_string();
  // Only a real true counts; a missing or mistyped member compares unequal and reads as not
  // truncated.
  const bool truncated = member(logs, "truncated").as_bool() == true;
  std::vector<tui::Line> lines;
  // Filtering comes before wrapping, so the scroll counts wrapped rows of matching lines only.
  for (auto& line : console::styled_log_lines(member(logs, "lines"), app.filter))
    lines.emplace_back(std::move(line.text), tui::Style{}.with_fg(log_colour(line.style)));
  if (lines.empty()) lines.emplace_back("No matching log lines. Select a source or clear the filter.");
  // Indentation is part of a log line: continuation rows keep their leading blanks.
  draw_scrolled_text(frame, rows[1],
                     panel(fmt::format("{} · {} · bounded tail{}", name ? *name : "—",
                                       app.paused ? "paused" : "polling", truncated ? " · truncated" : "")),
                     lines, app.scroll);
}

void draw_activity(tui::Frame& frame, tui::Rect area, const ConsoleApp& app) {
  // The panel's borders, the header and its blank line take four rows, which leaves four for the
  // three queue entries. That table stays at offset 0, and only the history below follows the
  // scroll.
  auto rows = split_area(area, Direction::Vertical, {Length(8), Min(4)});
  // Lookups return references, so the addresses passed below are valid even for absent members,
  // which arrive as JSON null.
  const json::Value& operations = member(app.document, "operations");
  draw_table(frame, rows[0], "Deployment queue", {"OPERATION", "ID", "PHASE", "ERROR CODE"},
             deployment_queue_rows({{"Current", &member(operations, "pending")},
                                    {"Latest outcome", &member(operations, "last_finished")},
                                    {"Last successful", &member(operations, "last_completed")}}),
             0);
  // The agent lists its operator history newest first; the console keeps that order.
  draw_table(frame, rows[1], "Operator history · newest first",
             {"ID", "ACTION", "TARGET", "PHASE", "REQUEST"},
             operator_history_rows(elements_of(member(operations, "local"))), app.scroll);
}

void draw_maintenance(tui::Frame& frame, tui::Rect area, const ConsoleApp& app) {
  const Palette& c = colours();
  // Eight rows are the four a table needs for its frame and header plus the four actions.
  auto rows = split_area(area, Direction::Vertical, {Length(4), Min(8)});
  // Only an object counts as a pending operation. It changes the notice alone; the actions stay
  // listed, and accepting or rejecting them is up to the agent.
  const bool running = member(member(app.document, "operations"), "pending").as_object() != nullptr;
  tui::Paragraph notice;
  if (running)
    notice.text.lines.emplace_back(
        "An operation is running. The agent may reject new maintenance until it completes.",
        tui::Style{}.with_fg(c.warning));
  else
    notice.text.lines.emplace_back(
        "Choose an action below. Nothing runs until you confirm. Progress appears on Activity.",
        tui::Style{}.with_fg(c.muted));
  notice.wrap = tui::Wrap{true};
  notice.block = panel("Agent-managed maintenance");
  frame.render(notice, rows[0]);
  draw_table(frame, rows[1], "Available actions · press a key to review",
             {"KEY", "ACTION", "EXPECTED IMPACT"},
             {{"a", "Replace app", "Boot candidate, wait for readiness, switch, retire"},
              {"p", "Restart Postgres", "Database interruption; data volume preserved"},
              {"v", "Restart Valkey", "Cache interruption"},
              {"b", "Back up Postgres", "Create a backup using the configured pipeline"}},
             0);
}

void draw_licences(tui::Frame& frame, tui::Rect area, const ConsoleApp& app, const json::Value& inventory) {
  const auto components = console::list_licence_components(inventory, app.filter);
  const std::size_t count = components.size();
  // The state is read-only here, so a scroll past the end is clamped for this draw alone: with 3
  // matches, scroll 10 selects index 2. The test for zero keeps the unsigned count - 1 from
  // wrapping around.
  const std::size_t selected = count == 0 ? 0 : std::min<std::size_t>(app.scroll, count - 1);
  if (app.licence_detail) {
    // The selection indexes the filtered list, so a changed filter can bring up another
    // component's text. Nothing is dereferenced when there are no matches.
    const tui::Text text = tui::Text::raw(count > 0 ? console::format_licence_component(*components[selected])
                                                    : std::string("No matching components"));
    draw_scrolled_text(frame, area, panel("Full licence texts · ↑↓ / PgUp PgDn scroll · Home top · Esc back"),
                       text.lines, app.detail_scroll);
    return;
  }
  auto rows = split_area(area, Direction::Vertical, {Length(4), Min(3)});
  // Listed a second time without the page's filter for the total; the table title below shows the
  // filtered count.
  const std::size_t total = console::list_licence_components(inventory, "").size();
  tui::Paragraph about;
  about.text =
      tui::Text::raw(fmt::format("{} components built into this console · / filter · Enter full text\n"
                                 "Print the complete notice with: tolvane licences",
                                 total));
  about.block = panel("Licences");
  frame.render(about, rows[0]);

  // The panel's borders, the header and its blank line take four rows; the selection stays on screen
  // and, once past the first screenful, is the last visible row.
  const std::size_t visible = std::max<std::size_t>(rows[1].height > 4 ? rows[1].height - 4u : 0u, 1);
  // At height 14 ten rows are visible: selection 9 still gives offset 0, and selection 12 gives 3,
  // showing rows 3 to 12. At height 4 or less the count is held at 1, so visible - 1 cannot wrap
  // and the offset equals the selection.
  const std::size_t offset = selected >= visible - 1 ? selected - (visible - 1) : 0;
  draw_table(frame, rows[1], fmt::format("Components · {} matches · filter: {}", count, app.filter),
             {"COMPONENT", "VERSION", "LICENCE"}, licence_list_rows(components, 0, selected), offset);
}

}  // namespace

// These cases must match those of draw_activity_pages; a new page has to be added to both.
bool is_activity_page(Screen screen) {
  switch (screen) {
    case Screen::Routes:
    case Screen::Logs:
    case Screen::Activity:
    case Screen::Maintenance:
    case Screen::Licences:
    case Screen::Network:
      return true;
    default:
      return false;
  }
}

void draw_activity_pages(tui::Frame& frame, tui::Rect area, const ConsoleApp& app,
                         const platform::Clock& clock, const json::Value* inventory) {
  switch (app.screen) {
    case Screen::Routes:
      draw_routes(frame, area, app, clock);
      return;
    case Screen::Logs:
      draw_logs(frame, area, app);
      return;
    case Screen::Activity:
      draw_activity(frame, area, app);
      return;
    case Screen::Maintenance:
      draw_maintenance(frame, area, app);
      return;
    case Screen::Licences:
      // The built-in inventory is asked for only when the caller passes none.
      draw_licences(frame, area, app, inventory ? *inventory : console::licence_inventory());
      return;
    case Screen::Network:
      draw_network_page(frame, area, app, clock);
      return;
    default:
      // A screen not handled here still gets a panel with its name, so the body area is filled
      // rather than left undrawn.
      frame.render(panel(console::screen_name(app.screen)), area);
      return;
  }
}

}  // namespace tolvane::dashboard
