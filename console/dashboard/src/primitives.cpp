/*
 * Holds the small pieces the dashboard pages are built from: null-tolerant JSON lookup, bordered
 * panels and cards, a one-line input field, and texts for ages and phases. The lookups end in
 * member(), which gives a shared null value instead of failing, and the text helpers turn that
 * null into a dash or "Not recorded".
 */
#include "tolvane/dashboard/primitives.hpp"

#include <fmt/format.h>

#include "tolvane/dashboard/colours.hpp"

namespace tolvane::dashboard {

namespace {
// member() returns references to this object, so it needs static lifetime and must stay null.
const json::Value kNull;

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so the three bytes of "●"
// count as one.
std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// The text less its first `drop` code points.
std::string_view drop_scalars(std::string_view s, std::size_t drop) {
  // i always rests on the start of a code point, so the cut never splits one. A drop beyond the
  // length ends with i at the size, which gives an empty view.
  std::size_t i = 0;
  while (i < s.size() && drop > 0) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80)
      ++i;
    --drop;
  }
  return s.substr(i);
}
}  // namespace

// The reference may point into value, so value must outlive it.
const json::Value& member(const json::Value& value, std::string_view key) {
  const json::Value* m = value.find(key);
  return m ? *m : kNull;
}

tui::Block panel(std::string_view title) {
  const Palette& c = colours();
  tui::Block b;
  b.borders = tui::kAllBorders;
  b.border_set = tui::kRoundedBorders;
  b.border_style = tui::Style{}.with_fg(c.border);
  b.style = tui::Style{}.with_fg(c.text).with_bg(c.surface);
  b.titles.emplace_back(fmt::format(" {} ", title), tui::Style{}.with_fg(c.accent));
  return b;
}

void stat_card(tui::Frame& frame, tui::Rect area, std::string_view title, std::string_view value,
               std::string_view detail, tui::Color colour) {
  tui::Paragraph p;
  p.text.lines.emplace_back(std::string(value), tui::Style{}.with_fg(colour).with_bold());
  p.text.lines.emplace_back(std::string(detail), tui::Style{}.with_fg(colours().muted));
  p.block = panel(title);
  frame.render(p, area);
}

void input_field(tui::Frame& frame, tui::Rect area, std::string_view label, std::string_view value,
                 std::optional<std::string_view> hint, bool focused) {
  const Palette& c = colours();
  tui::Color tone = focused ? c.accent : c.muted;
  tui::Block b;
  b.borders = tui::kAllBorders;
  b.border_set = tui::kRoundedBorders;
  b.border_style = tui::Style{}.with_fg(focused ? c.accent : c.border);
  b.padding = tui::Padding{1, 1, 0, 0};
  b.titles.emplace_back(fmt::format(" {} ", label), tui::Style{}.with_fg(tone));
  if (hint)
    b.titles.push_back(
        tui::Line(fmt::format(" {} ", *hint), tui::Style{}.with_fg(tone)).aligned(tui::Alignment::Right));
  frame.render(b, area);

  // Clipping to the frame first keeps both the text and the cursor on the screen.
  tui::Rect in = b.inner(area.intersection(frame.area()));
  std::size_t n = scalar_count(value);
  // One cell is kept for the cursor after the text. With 10 cells and 25 code points, keep is 9:
  // the last 9 are shown and the cursor stands in the tenth cell.
  std::size_t keep = in.width > 0 ? in.width - 1u : 0;
  std::string_view shown = n > keep ? drop_scalars(value, n - keep) : value;
  if (in.height > 0 && in.width > 0) {
    tui::Paragraph text;
    text.text.lines.emplace_back(std::string(shown));
    frame.render(text, tui::Rect{in.x, in.y, in.width, 1});
  }
  if (focused && in.width >= 1 && in.height >= 1) {
    // The sum is made in 32 bits so that a large x cannot wrap round in 16 before it is capped.
    std::uint32_t after =
        std::min<std::uint32_t>(std::uint32_t{in.x} + static_cast<std::uint32_t>(std::min(n, keep)), 65535);
    std::uint32_t last = std::min<std::uint32_t>(std::uint32_t{in.x} + in.width - 1, 65535);
    frame.set_cursor(static_cast<std::uint16_t>(std::min(after, last)), in.y);
  }
}

std::vector<tui::Rect> split_area(tui::Rect area, tui::Direction direction,
                                  std::span<const tui::Constraint> constraints) {
  return tui::split(area, direction, constraints);
}

std::string format_age(const json::Value& unix_ms, const platform::Clock& clock) {
  auto ms = unix_ms.as_u64();
  // Fractional numbers are doubles and negative ones are i64: neither is a time.
  if (!ms || unix_ms.type() != json::Value::Type::U64) return "Not recorded";
  std::int64_t wall = clock.wall_ms();
  // Both times are cut to whole seconds before subtracting, and a time ahead of the clock gives
  // "0s ago". Hours are the largest unit: two days read "48h ago".
  std::uint64_t now_s = wall < 0 ? 0 : static_cast<std::uint64_t>(wall) / 1000;
  std::uint64_t then_s = *ms / 1000;
  std::uint64_t seconds = now_s > then_s ? now_s - then_s : 0;
  if (seconds < 60) return fmt::format("{}s ago", seconds);
  if (seconds < 3600) return fmt::format("{}m ago", seconds / 60);
  return fmt::format("{}h ago", seconds / 3600);
}

std::string phase_text(const json::Value& entry) {
  const std::string* phase = member(entry, "phase").as_string();
  std::string shown = phase ? *phase : "—";
  if (member(member(entry, "journal"), "stalled").as_object() != nullptr) return "Stalled · " + shown;
  return shown;
}

// An empty string is returned as it is; the dash is for a missing or non-string value.
std::string text_or_dash(const json::Value& value, std::string_view key) {
  const std::string* s = member(value, key).as_string();
  return s ? *s : "—";
}

}  // namespace tolvane::dashboard
