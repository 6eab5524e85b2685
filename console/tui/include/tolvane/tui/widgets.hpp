#pragma once
// The widgets the pages are made of. Each draws into a rectangle of the buffer and never outside it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tolvane/tui/buffer.hpp"
#include "tolvane/tui/layout.hpp"
#include "tolvane/tui/text.hpp"

namespace tolvane::tui {

enum Borders : std::uint8_t {
  kNoBorders = 0,
  kTop = 1,
  kRight = 2,
  kBottom = 4,
  kLeft = 8,
  kAllBorders = 15
};

struct BorderSet {
  const char* top_left;
  const char* top_right;
  const char* bottom_left;
  const char* bottom_right;
  const char* vertical;
  const char* horizontal;
};
inline constexpr BorderSet kPlainBorders{"┌", "┐", "└", "┘", "│", "─"};
inline constexpr BorderSet kRoundedBorders{"╭", "╮", "╰", "╯", "│", "─"};

struct Padding {
  std::uint16_t left = 0, right = 0, top = 0, bottom = 0;
};

// A frame around an area: borders, titles on the top border (left or right), a fill style and padding.
struct Block {
  std::uint8_t borders = kNoBorders;
  BorderSet border_set = kPlainBorders;
  Style border_style;
  Style style;               // laid on the whole area first
  std::vector<Line> titles;  // each title's own alignment places it: Left from the left, Right from the right
  Padding padding;

  // The area left inside the borders and the padding.
  [[nodiscard]] Rect inner(Rect area) const;
  void render(Rect area, Buffer& buf) const;
};

struct Wrap {
  bool trim = false;  // drop the leading white space of each wrapped row
};

struct Paragraph {
  Text text;
  Style style;
  std::optional<Block> block;
  std::optional<Wrap> wrap;
  std::uint16_t scroll_y = 0;
  std::uint16_t scroll_x = 0;

  void render(Rect area, Buffer& buf) const;
};

// Rows of a paragraph after wrapping at `width` (exposed for tests and for callers that need the count).
[[nodiscard]] std::vector<Line> wrap_lines(const Text& text, std::uint16_t width, bool trim);

struct Row {
  std::vector<Line> cells;
  Style style;
  std::uint16_t bottom_margin = 0;

  Row() = default;
  Row(std::vector<Line> c, Style s = {}) : cells(std::move(c)), style(s) {}
};

struct Table {
  std::vector<Row> rows;
  std::optional<Row> header;
  std::vector<Constraint> widths;
  std::uint16_t column_spacing = 1;
  Style style;
  std::optional<Block> block;

  // Column positions (x offset from the area's left, width) for an inner width.
  [[nodiscard]] std::vector<std::pair<std::uint16_t, std::uint16_t>> columns(std::uint16_t width) const;
  void render(Rect area, Buffer& buf) const;
};

struct Tabs {
  std::vector<Line> titles;
  std::size_t selected = 0;
  Style style;
  Style highlight_style;
  Span divider{"│"};
  Span padding_left{" "};
  Span padding_right{" "};
  std::optional<Block> block;

  void render(Rect area, Buffer& buf) const;
};

// Bars of nine levels (a space, then ▁ to █), scaled so the largest value (or `max`) fills the area's
// height, one column per value from the left.
struct Sparkline {
  std::vector<std::uint64_t> data;
  std::optional<std::uint64_t> max;
  Style style;
  std::optional<Block> block;

  void render(Rect area, Buffer& buf) const;
};

}  // namespace tolvane::tui
