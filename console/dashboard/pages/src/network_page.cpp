/*
 * Draws the network page in one of three forms: a firewall guide, a settings summary that doubles
 * as the confirmation screen, or an editor with two choice lists. draw_network_page picks the form
 * from the app state, and the chosen function reads the JSON document or the NetworkEditor and
 * paints into the frame; app state is only read here. Each form places its box with centred_box,
 * has draw_box clear and frame it, and splits the inner area into rows. During a review the
 * summary shows the editor's selections in place of the saved ones.
 */
#include "tolvane/dashboard/pages/network_page.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tolvane/console/network/editor.hpp"
#include "tolvane/dashboard/colours.hpp"
#include "tolvane/dashboard/primitives.hpp"

namespace tolvane::dashboard {

namespace {

using console::ConsoleAction;
using console::ConsoleApp;
using console::NetworkEditor;
using tui::Direction;
using tui::Length;
using tui::Min;
using tui::Percentage;

tui::Style fg(tui::Color colour) {
  return tui::Style{}.with_fg(colour);
}

// What was drawn under the box (the page's background) must not show through its edges.
void clear_area(tui::Frame& frame, tui::Rect area) {
  tui::Buffer& buf = frame.buffer();
  // Clipping to the buffer keeps the writes below in bounds when the box reaches past the screen.
  const tui::Rect r = area.intersection(buf.area());
  for (std::uint16_t y = r.top(); y < r.bottom(); ++y)
    for (std::uint16_t x = r.left(); x < r.right(); ++x) {
      buf.put(x, y, " ", 1, tui::Style{});
      buf.at(x, y) = tui::Cell{};
    }
}

// The panel's inner area less `rows` at its top and at its bottom.
tui::Rect inset_rows(tui::Rect inner, std::uint16_t rows) {
  // Capped at the full height so that the subtraction below cannot wrap around. With 2 rows, a
  // height of 20 becomes 16, starting 2 lower; a height of 3 becomes 0.
  const std::uint16_t cut = std::min<std::uint16_t>(inner.height, 2 * rows);
  return tui::Rect{inner.x, static_cast<std::uint16_t>(inner.y + std::min(rows, inner.height)), inner.width,
                   static_cast<std::uint16_t>(inner.height - cut)};
}

// Draws the box with its panel; returns the panel's inner area.
tui::Rect draw_box(tui::Frame& frame, tui::Rect box, std::string_view title) {
  // Clearing has to come first, or it would wipe out the panel just drawn.
  clear_area(frame, box);
  tui::Block block = panel(title);
  frame.render(block, box);
  // Measured on the part of the box inside the frame, so that content is not laid out beyond the
  // screen.
  return block.inner(box.intersection(frame.area()));
}

void lines_at(tui::Frame& frame, tui::Rect area, std::vector<tui::Line> lines,
              std::optional<tui::Wrap> wrap) {
  tui::Paragraph p;
  p.text.lines = std::move(lines);
  p.wrap = wrap;
  frame.render(p, area);
}

const tui::Wrap kTrimmed{true};

// Joins the names listed under zor.mdns, skipping entries that are not strings: "a", "", "b" gives
// "a · b". The result is empty when there is no list, and draw_network_settings takes that as no
// names.
std::string registered_names(const json::Value& document) {
  std::string names;
  if (const json::Array* list =
          member(member(member(document, "zor"), "mdns"), "registered_names").as_array())
    for (const auto& v : *list) {
      const std::string* s = v.as_string();
      // An empty name is no name: joining it would show a lone separator.
      if (!s || s->empty()) continue;
      if (!names.empty()) names += " · ";
      names += *s;
    }
  return names;
}

void draw_network_settings(tui::Frame& frame, tui::Rect area, const ConsoleApp& app,
                           const platform::Clock& clock) {
  const Palette& c = colours();
  // A pending confirmation of another kind does not count as a review and leaves the ordinary
  // summary in place.
  const bool reviewing = app.confirm && app.confirm->kind == ConsoleAction::Kind::NetworkConfig;
  const json::Value& network = member(app.document, "network");
  const json::Value& saved = member(network, "saved");
  const json::Value& running = member(network, "running");

  const tui::Rect box =
      centred_box(area, std::min<std::uint16_t>(80, area.width), std::min<std::uint16_t>(22, area.height));
  const tui::Rect content = inset_rows(draw_box(frame, box, "Ingress & network"), 2);
  // The fixed rows add up to 13 lines. rows[6], the state text, gets whatever height is left,
  // which may be nothing on a small screen.
  auto rows =
      split_area(content, Direction::Vertical,
                 {Length(1), Length(3), Length(1), Length(3), Length(1), Length(2), Min(0), Length(2)});

  lines_at(frame, rows[0],
           {tui::Line(reviewing ? "Review your network changes" : "Connections & local discovery",
                      fg(c.text).with_bold())},
           std::nullopt);

  // While reviewing, the editor's values are the settings about to be saved.
  const std::string listen = app.network ? console::selection_summary(*app.network, console::kListenList)
                                         : console::listen_settings_summary(saved);
  const std::string mdns = app.network ? console::selection_summary(*app.network, console::kMdnsList)
                                       : console::mdns_settings_summary(saved);
  input_field(frame, rows[1], "Listen on", listen, std::nullopt, false);
  lines_at(frame, rows[2], {tui::Line("Addresses clients can use to reach this appliance.", fg(c.muted))},
           kTrimmed);
  input_field(frame, rows[3], "Local discovery · mDNS", mdns, std::nullopt, false);
  // Compared with the exact words selection_summary and mdns_settings_summary return; if those
  // words changed, the hint would fall through to the one about selected adapters.
  const char* hint = mdns == "None"  ? "Local name announcements are disabled."
                     : mdns == "All" ? "Announce on available adapters, including VPNs."
                                     : "Announce only on the selected adapters.";
  lines_at(frame, rows[4], {tui::Line(hint, fg(c.muted))}, kTrimmed);

  const json::Value& zor_mdns = member(member(app.document, "zor"), "mdns");
  const std::string names = registered_names(app.document);
  const json::Array* running_mdns = member(running, "mdns_interfaces").as_array();
  std::vector<tui::Line> discovery;
  // The first match wins: an error hides everything else, then discovery being switched off, then
  // the registered names. Off means that the running settings hold an empty list; a list that is
  // absent does not count as off. The running settings are used, not the saved ones, because this
  // line tells what is happening now.
  if (const std::string* error = member(zor_mdns, "error").as_string())
    discovery.emplace_back(*error, fg(c.error));
  else if (running_mdns && running_mdns->empty())
    discovery.emplace_back("○ Local discovery is off", fg(c.muted));
  else if (!names.empty())
    discovery.emplace_back("● " + names, fg(c.success));
  else
    discovery.emplace_back("○ No local names registered", fg(c.muted));
  // This second line depends on the names alone, whichever branch was taken above. The age is that
  // of the mDNS sample.
  discovery.emplace_back(names.empty() ? std::string("Domain names are managed in ZOR.")
                                       : fmt::format("Registered locally · {} · LAN discovery not verified",
                                                     format_age(member(zor_mdns, "sampled_ms"), clock)),
                         fg(c.muted));
  lines_at(frame, rows[5], std::move(discovery), std::nullopt);

  std::vector<tui::Line> state;
  // The review text comes before the restart notice, because the values on screen are then the
  // editor's and not yet saved.
  if (reviewing) {
    state.emplace_back("Restart the agent after saving to apply these settings.", fg(c.warning));
    state.emplace_back("Changing listener addresses may interrupt remote access.", fg(c.muted));
  } else if (member(network, "restart_required").as_bool() == true) {
    state.emplace_back("◌ Saved · restart the agent to apply", fg(c.warning));
    state.emplace_back("Currently listening on " + console::listen_settings_summary(running), fg(c.muted));
    state.emplace_back("Current discovery: " + console::mdns_settings_summary(running), fg(c.muted));
  } else {
    // Nothing is said about active settings unless the document really holds a saved object.
    if (saved.as_object()) state.emplace_back("✓ Saved settings are active", fg(c.success));
    state.push_back(tui::Line(std::vector<tui::Span>{tui::Span("Firewall  ", fg(c.muted)),
                                                     tui::Span("Windows Firewall guide", fg(c.text))}));
  }
  lines_at(frame, rows[6], std::move(state), kTrimmed);

  std::optional<std::string> message;
  // The editor's own message comes first, then the network error, then the interface error.
  // Whichever is found replaces the key hints in the last row, also during a review.
  if (app.network && app.network->message)
    message = *app.network->message;
  else if (const std::string* e = member(network, "error").as_string())
    message = *e;
  else if (const std::string* e = member(network, "interface_error").as_string())
    message = *e;
  if (message) {
    lines_at(frame, rows[7], {tui::Line(std::move(*message), fg(c.error))}, kTrimmed);
  } else if (reviewing) {
    lines_at(frame, rows[7],
             {tui::Line("y  Save settings    Esc  Back to editing", fg(c.accent)),
              tui::Line("Your current settings stay active until restart.", fg(c.muted))},
             std::nullopt);
  } else {
    lines_at(frame, rows[7],
             {tui::Line("e  Edit settings    f  Firewall guide", fg(c.accent)),
              tui::Line("Changes take effect after restarting the agent.", fg(c.muted))},
             std::nullopt);
  }
}

// Rows 0 and 1 are the fixed "All" and "None" entries, so the choice at index i is on row i + 2.
// The cursor and is_choice_checked use the same row numbers, and a change to the fixed rows must
// keep them in step.
void draw_choice_list(tui::Frame& frame, tui::Rect area, const NetworkEditor& editor, std::uint8_t list) {
  const Palette& c = colours();
  const bool mdns = list == console::kMdnsList;
  const bool focused = editor.focus == list;
  tui::Block block = panel(mdns ? "Local discovery · mDNS" : "Listen on");
  block.border_style = fg(focused ? c.accent : c.border);
  frame.render(block, area);
  const tui::Rect inner = block.inner(area.intersection(frame.area()));

  const auto& choices = mdns ? editor.mdns_choices : editor.listen_choices;
  const std::size_t cursor = mdns ? editor.mdns_cursor : editor.listen_cursor;
  const std::size_t total = choices.size() + 2;
  // At least 1, so that v - 1 does not wrap around when the area has no height.
  const std::size_t v = std::max<std::size_t>(inner.height, 1);
  // The cursor row stays in view and the list never scrolls past its end.
  const std::size_t from_cursor = cursor >= v - 1 ? cursor - (v - 1) : 0;
  // With 10 rows in total, 4 visible and the cursor on row 6, from_cursor is 3 and rows 3 to 6 are
  // shown, the cursor last. With the cursor on row 1 the list starts at 0. The total > v test
  // keeps the unsigned subtraction from wrapping when everything fits.
  const std::size_t start = std::min(from_cursor, total > v ? total - v : 0);
  const std::size_t end = std::min(total, start + v);
  std::vector<tui::Line> lines;
  for (std::size_t row = start; row < end; ++row) {
    std::string label;
    if (row == 0)
      label = mdns ? "All  ·  available adapters" : "All  ·  all IPv4 addresses";
    else if (row == 1)
      label = mdns ? "None  ·  no announcements" : "None  ·  disable ingress";
    else
      label = choices[row - 2].label;
    // Both lists keep a cursor, but only the focused one shows it.
    const bool here = focused && row == cursor;
    lines.emplace_back(fmt::format("{} [{}] {}", here ? "›" : " ",
                                   console::is_choice_checked(editor, list, row) ? "x" : " ", label),
                       here ? fg(c.accent).with_bold() : fg(c.text));
  }
  lines_at(frame, inner, std::move(lines), std::nullopt);
}

void draw_network_editor(tui::Frame& frame, tui::Rect area, const NetworkEditor& editor) {
  const Palette& c = colours();
  const bool side_by_side = area.width >= 90;
  // Side by side, the longer list sets the height; stacked, the heights add up, with 4 extra lines
  // for each list, two of them for "All" and "None". For 3 and 5 choices that makes 9 or 16 rows,
  // and a box of 15 or 22 lines if the area allows.
  const std::size_t l = editor.listen_choices.size(), m = editor.mdns_choices.size();
  // Capped so the box height (rows + 6) still fits in 16 bits.
  const std::size_t rows = std::min<std::size_t>(side_by_side ? std::max(l, m) + 4 : l + m + 8, 65529);
  const tui::Rect box = centred_box(area, std::min<std::uint16_t>(100, area.width),
                                    static_cast<std::uint16_t>(std::min<std::size_t>(rows + 6, area.height)));
  const tui::Rect content = inset_rows(draw_box(frame, box, "Ingress & network"), 1);
  auto parts = split_area(content, Direction::Vertical, {Length(1), Min(4), Length(3)});
  lines_at(frame, parts[0], {tui::Line("Choose where to listen and announce", fg(c.text).with_bold())},
           std::nullopt);
  auto lists = split_area(parts[1], side_by_side ? Direction::Horizontal : Direction::Vertical,
                          {Percentage(50), Percentage(50)});
  draw_choice_list(frame, lists[0], editor, console::kListenList);
  draw_choice_list(frame, lists[1], editor, console::kMdnsList);

  std::vector<tui::Line> help{tui::Line("↑↓ Move   Space Toggle   Tab Switch list", fg(c.accent)),
                              tui::Line("Enter Review changes   Esc Cancel", fg(c.accent))};
  // A message outranks the saving notice, and both take the place of the general hint, so the help
  // text stays at the three lines reserved for it.
  if (editor.message)
    help.emplace_back(*editor.message, fg(c.error));
  else if (editor.saving)
    help.emplace_back("Saving… press r to retry if the response is lost.", fg(c.muted));
  else
    help.emplace_back("All / None replace individual choices. Restart to apply.", fg(c.muted));
  lines_at(frame, parts[2], std::move(help), std::nullopt);
}

}  // namespace

// Centres the box across, but leaves only a third of the spare height above it, so it sits a
// little high. An 80 by 22 box in a 100 by 40 area at the origin lands at x 10, y 6. Clamping the
// size first keeps the differences from going negative and the box inside the area.
tui::Rect centred_box(tui::Rect area, std::uint16_t width, std::uint16_t height) {
  width = std::min(width, area.width);
  height = std::min(height, area.height);
  return tui::Rect{static_cast<std::uint16_t>(area.x + (area.width - width) / 2),
                   static_cast<std::uint16_t>(area.y + (area.height - height) / 3), width, height};
}

// Returns the listener ports in ascending order without repeats; entries that are not whole
// numbers from 1 to 65535 are dropped. 443, 80, 443, 0 and 70000 give 80 and 443. A document
// without the list gives an empty result.
std::vector<std::uint16_t> firewall_ports(const json::Value& document) {
  std::vector<std::uint16_t> ports;
  if (const json::Array* list = member(member(document, "routes"), "listeners").as_array())
    for (const auto& v : *list) {
      // Only JSON integers count: 8443.5 or "8080" is no port the firewall can be told about.
      if (v.type() != json::Value::Type::U64 && v.type() != json::Value::Type::I64) continue;
      const auto n = v.as_i64();
      if (n && *n >= 1 && *n <= 65535) ports.push_back(static_cast<std::uint16_t>(*n));
    }
  // std::unique only removes equal neighbours, so the sort has to come first.
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  return ports;
}

// Needs both an explicit true from the document and at least one usable port; a missing flag
// counts as incomplete.
bool firewall_ports_complete(const json::Value& document) {
  return member(member(document, "routes"), "listeners_complete").as_bool() == true &&
         !firewall_ports(document).empty();
}

void draw_firewall_guide(tui::Frame& frame, tui::Rect area, const ConsoleApp& app) {
  const Palette& c = colours();
  const tui::Rect box =
      centred_box(area, std::min<std::uint16_t>(80, area.width), std::min<std::uint16_t>(20, area.height));
  const tui::Rect content = inset_rows(draw_box(frame, box, "Firewall access"), 2);
  // The key hints have their own two rows, so they stay in place while the guide above them
  // scrolls.
  auto parts = split_area(content, Direction::Vertical, {Min(0), Length(2)});

  const tui::Style heading = fg(c.text).with_bold();
  const tui::Style muted = fg(c.muted);
  tui::Paragraph guide;
  auto& lines = guide.text.lines;
  lines.emplace_back("Allow clients to reach this appliance", heading);
  lines.emplace_back("Tolvane updates its rules; new ones require install opt-in.", muted);
  lines.emplace_back("");
  // The warning does not suppress the list: ports that are known are still printed further down.
  if (!firewall_ports_complete(app.document))
    lines.emplace_back("   Port list unavailable or incomplete; check the agent and host.", fg(c.warning));
  lines.emplace_back("Windows Firewall · Check inbound rules", heading);
  lines.emplace_back("Open Windows Security → Firewall & network protection", muted);
  lines.emplace_back("→ Advanced settings → Inbound Rules.", muted);
  lines.emplace_back("Find 'Tolvane Agent ingress' and check its profiles and scope.", muted);
  lines.emplace_back("");
  lines.emplace_back("The ingress rule needs these local TCP ports:", heading);
  for (std::uint16_t port : firewall_ports(app.document))
    lines.emplace_back(fmt::format("   {}/tcp", port), fg(c.accent));
  lines.emplace_back("");
  lines.emplace_back("If absent: New Rule → Port → TCP → these local ports.", muted);
  lines.emplace_back("Allow on trusted profiles; name it 'Tolvane manual ingress'.", muted);
  lines.emplace_back("For mDNS, check 'Tolvane Agent mDNS' or allow UDP 5353", muted);
  lines.emplace_back("from the local subnet on the trusted profiles.", muted);
  guide.wrap = kTrimmed;
  guide.scroll_y = app.scroll;
  frame.render(guide, parts[0]);

  lines_at(
      frame, parts[1],
      {tui::Line("Windows Firewall · Inbound rules", fg(c.accent)), tui::Line("↑↓ Scroll   Esc Back", muted)},
      std::nullopt);
}

// The order of the tests matters: the firewall guide covers the other forms even while an editor
// is open.
void draw_network_page(tui::Frame& frame, tui::Rect area, const ConsoleApp& app,
                       const platform::Clock& clock) {
  if (app.firewall_guide) {
    draw_firewall_guide(frame, area, app);
    return;
  }
  // app.network may still be set during a review, so the confirmation must be tested as well or
  // the editor would be drawn in its place. Past this branch app.network is known to be set, which
  // the dereference below relies on.
  const bool reviewing = app.confirm && app.confirm->kind == ConsoleAction::Kind::NetworkConfig;
  if (!app.network || reviewing) {
    draw_network_settings(frame, area, app, clock);
    return;
  }
  draw_network_editor(frame, area, *app.network);
}

}  // namespace tolvane::dashboard
