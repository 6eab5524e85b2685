/*
 * Draws the dashboard's summary page from one JSON snapshot and a clock. draw_overview cuts the
 * area into four bands, fills the top one with three stat cards and leaves the others to the
 * helpers: channels, services, then activity and ingress side by side. Nothing is kept between
 * frames. Lookups go through member(), whose null result for a missing key lets them be chained
 * without checks, and a missing or mistyped value turns into a fallback text or a zero count, so a
 * partial snapshot still gives a whole page.
 */
#include <fmt/format.h>

#include "tolvane/dashboard/colours.hpp"
#include "tolvane/dashboard/frame.hpp"
#include "tolvane/dashboard/pages/tables.hpp"
#include "tolvane/dashboard/primitives.hpp"

namespace tolvane::dashboard {

namespace {

using tui::Direction;
using tui::Length;
using tui::Min;
using tui::Percentage;
using tui::Ratio;

// Both pointers refer to string literals in channel_state, so a result stays valid whatever
// happens to the snapshot.
struct ChannelState {
  const char* symbol;
  const char* word;
  tui::Color colour;
};

// A value that is not a string leaves s null and falls through to Unknown, as does a word not
// listed here. The word "retrying", for example, gives ◌ Reconnecting in the warning colour.
ChannelState channel_state(const json::Value& value) {
  const Palette& c = colours();
  const std::string* s = value.as_string();
  const std::string_view t = s ? std::string_view(*s) : std::string_view();
  if (s && t == "open") return {"●", "Connected", c.success};
  if (s && t == "acknowledged") return {"●", "Acknowledged", c.success};
  if (s && (t == "connecting" || t == "retrying")) return {"◌", "Reconnecting", c.warning};
  if (s && t == "closed") return {"○", "Disconnected", c.warning};
  return {"?", "Unknown", c.muted};
}

void draw_channels(tui::Frame& frame, tui::Rect area, const json::Value& zor, const platform::Clock& clock) {
  const Palette& c = colours();
  tui::Block block = panel("ZOR channels");
  frame.render(block, area);
  // Below 70 columns the channels stack, one line each with label and state side by side; from 70
  // up they stand in columns, label above state. The heights fit the band draw_overview gives: 7
  // rows less 2 of border hold 3 + 1 + 1, and 6 rows hold 2 + 1 + 1, which leaves one line for the
  // error. Both functions must switch at the same width.
  const bool narrow = area.width < 70;
  const tui::Rect inner = block.inner(area);
  auto parts = split_area(inner, Direction::Vertical, {Length(narrow ? 3 : 2), Length(1), Min(0)});
  auto cells = split_area(parts[0], narrow ? Direction::Vertical : Direction::Horizontal,
                          {Ratio(1, 3), Ratio(1, 3), Ratio(1, 3)});
  static constexpr std::pair<const char*, const char*> kChannels[] = {
      {"Commands", "command"}, {"Telemetry", "telemetry"}, {"Proxy tunnel", "proxy"}};
  for (std::size_t i = 0; i < 3; ++i) {
    const ChannelState st = channel_state(member(zor, kChannels[i].second));
    const tui::Style state_style = tui::Style{}.with_fg(st.colour).with_bold();
    const std::string state = fmt::format("{} {}", st.symbol, st.word);
    tui::Paragraph p;
    if (narrow) {
      // Padding the label to 14 cells lines the states up; the longest label, "Proxy tunnel",
      // takes 12 and so keeps a gap of two.
      p.text.lines.push_back(tui::Line(std::vector<tui::Span>{
          tui::Span(fmt::format("{:<14}", kChannels[i].first), tui::Style{}.with_fg(c.muted)),
          tui::Span(state, state_style)}));
    } else {
      p.text.lines.emplace_back(kChannels[i].first, tui::Style{}.with_fg(c.muted));
      p.text.lines.emplace_back(state, state_style);
    }
    frame.render(p, cells[i]);
  }
  const std::string* state = member(zor, "state").as_string();
  // Both wordings show the age of connected_since; the state decides just whether it is called an
  // established session or the last one.
  const bool operational = state && *state == "operational";
  tui::Paragraph session;
  session.text.lines.emplace_back(
      fmt::format("{} {}   ·   Last acknowledgement {}", operational ? "Session established" : "Last session",
                  format_age(member(zor, "connected_since"), clock),
                  format_age(member(zor, "last_telemetry_ack"), clock)),
      tui::Style{}.with_fg(c.muted));
  frame.render(session, parts[1]);
  // An empty error text counts as no error, so no lone "!" is drawn.
  if (const std::string* error = member(zor, "last_error").as_string(); error && !error->empty()) {
    tui::Paragraph p;
    p.text.lines.emplace_back("! " + *error, tui::Style{}.with_fg(c.warning));
    frame.render(p, parts[2]);
  }
}

void draw_services(tui::Frame& frame, tui::Rect area, const json::Value& containers) {
  const Palette& c = colours();
  tui::Table table;
  // The fixed columns take 14 + 12 + 17 = 43 cells; the image column gets what is left, with a
  // minimum of 15.
  table.widths = {Length(14), Length(12), Min(15), Length(17)};
  tui::Row header({tui::Line("UNIT"), tui::Line("STATE"), tui::Line("IMAGE"), tui::Line("ADDRESS")},
                  tui::Style{}.with_fg(c.muted));
  header.bottom_margin = 1;
  table.header = std::move(header);
  for (auto& row : installed_service_rows(containers)) {
    tui::Row r;
    for (auto& cell : row)
      r.cells.emplace_back(std::move(cell.text), cell.fg ? tui::Style{}.with_fg(*cell.fg) : tui::Style{});
    table.rows.push_back(std::move(r));
  }
  table.block = panel("Installed services");
  frame.render(table, area);
}

void draw_activity(tui::Frame& frame, tui::Rect area, const json::Value& operations) {
  const Palette& c = colours();
  const json::Value& pending = member(operations, "pending");
  const json::Value& last = member(operations, "last_finished");
  std::string text;
  tui::Color colour = c.success;
  // The order of these tests is the order of importance. A stalled operation is itself a pending
  // one, so it must be tested before the plain pending case or it would read as "In progress". A
  // failed last attempt shows only while nothing is pending.
  if (member(member(pending, "journal"), "stalled").as_object()) {
    text = fmt::format("{}\nOperation {}", phase_text(pending),
                       json::write_compact(member(pending, "operation_id")));
    colour = c.warning;
  } else if (pending.as_object()) {
    const std::string phase = text_or_dash(pending, "phase");
    text = fmt::format("In progress · {}\nOperation {}", phase,
                       json::write_compact(member(pending, "operation_id")));
    // A phase of "recovery-required" is still pending, but it gets the error colour to stand out
    // from normal progress.
    colour = phase == "recovery-required" ? c.error : c.accent;
  } else if (const std::string* phase = member(last, "phase").as_string(); phase && *phase == "failed") {
    text = fmt::format("Last attempt failed\nOperation {} · {}",
                       json::write_compact(member(last, "operation_id")),
                       text_or_dash(member(last, "journal"), "failure_stage"));
    colour = c.error;
  } else {
    text = "Idle\nNo operation in progress";
  }
  tui::Paragraph p;
  p.text = tui::Text::raw(text, tui::Style{}.with_fg(colour));
  p.block = panel("Deployment activity");
  frame.render(p, area);
}

void draw_ingress(tui::Frame& frame, tui::Rect area, const json::Value& document) {
  const json::Value& domains = member(member(document, "routes"), "domains");
  std::string first;
  // The fallback text is for a domains value that is not an array. Entries that are not strings
  // are skipped, and the separator depends on the text so far, so a skipped first entry leaves no
  // leading comma.
  if (const json::Array* list = domains.as_array()) {
    for (const auto& d : *list) {
      const std::string* s = d.as_string();
      if (!s) continue;
      if (!first.empty()) first += ", ";
      first += *s;
    }
  } else {
    first = "No routes reported";
  }
  const json::Array* certs = member(document, "certificates").as_array();
  tui::Paragraph p;
  p.text =
      tui::Text::raw(fmt::format("{}\nProxy tunnel: {}\nCertificates: {}", first,
                                 text_or_dash(member(document, "zor"), "proxy"), certs ? certs->size() : 0));
  p.wrap = tui::Wrap{true};
  p.block = panel("Ingress");
  frame.render(p, area);
}

}  // namespace

void draw_overview(tui::Frame& frame, tui::Rect area, const json::Value& document,
                   const platform::Clock& clock) {
  const Palette& c = colours();
  // Null stands for "no snapshot yet". Returning here keeps the cards below from showing dashes
  // and zero counts as if they had been reported.
  if (document.type() == json::Value::Type::Null) {
    tui::Paragraph p;
    p.text =
        tui::Text::raw("Connecting to the local agent…\nStatus will appear when the first snapshot arrives.");
    p.block = panel("Overview");
    frame.render(p, area);
    return;
  }
  // Each stat card needs 4 rows: two lines of text and two of border. The services table takes the
  // spare height; with its minimum of 5 the bands add up to 22 rows, or 23 when narrow.
  auto rows =
      split_area(area, Direction::Vertical, {Length(4), Length(area.width < 70 ? 7 : 6), Min(5), Length(7)});
  auto cards = split_area(rows[0], Direction::Horizontal, {Percentage(34), Percentage(33), Percentage(33)});
  auto bottom = split_area(rows[3], Direction::Horizontal, {Percentage(50), Percentage(50)});

  const json::Value& zor = member(document, "zor");
  const std::string* state = member(zor, "state").as_string();
  stat_card(frame, cards[0], "ZOR connection", text_or_dash(zor, "state"),
            "Telemetry " + format_age(member(zor, "last_telemetry_ack"), clock),
            state && *state == "operational" ? c.success : c.warning);

  // An entry counts only if its "running" is the boolean true; a missing or mistyped member counts
  // as not running.
  std::size_t running = 0;
  if (const json::Array* list = member(document, "containers").as_array())
    for (const auto& entry : *list)
      running += member(entry, "running").as_bool().value_or(false) ? 1 : 0;
  stat_card(frame, cards[1], "Containers", fmt::format("{} running", running),
            "Includes app and infrastructure", c.text);

  const json::Value& backups = member(document, "backups");
  const auto uploaded = member(backups, "uploaded").as_bool();
  // False, missing and mistyped all read as not confirmed, so "Uploaded" appears only on an
  // explicit true.
  stat_card(frame, cards[2], "Last backup", format_age(member(backups, "completed_unix_ms"), clock),
            uploaded.value_or(false) ? "Uploaded" : "Local copy / upload not confirmed", c.text);

  draw_channels(frame, rows[1], zor, clock);
  draw_services(frame, rows[2], member(document, "containers"));
  draw_activity(frame, bottom[0], member(document, "operations"));
  draw_ingress(frame, bottom[1], document);
}

}  // namespace tolvane::dashboard
