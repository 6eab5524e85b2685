#pragma once
// The cell buffer a frame is drawn into. A cell holds one character with the zero-width marks that
// join it, never a control character; a character two columns wide fills its cell and leaves the next
// one empty (a continuation), and the buffer keeps that pairing intact whatever is drawn over it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane/tui/geometry.hpp"
#include "tolvane/tui/style.hpp"

namespace tolvane::tui {

struct Cell {
  // UTF-8; " " for a blank, empty on the second column of a wide character.
  std::string symbol = " ";
  Color fg;
  Color bg;
  bool bold = false;

  [[nodiscard]] bool continuation() const { return symbol.empty(); }
  void apply(const Style& style) {
    if (style.fg) fg = *style.fg;
    if (style.bg) bg = *style.bg;
    bold = bold || style.bold;
  }
  friend bool operator==(const Cell&, const Cell&) = default;
};

// Columns a code point takes: 2 for East Asian Wide and Fullwidth, 0 for the marks and format characters
// that join the character before, 1 otherwise. Control characters never reach a cell (see `sanitize`).
[[nodiscard]] int char_width(char32_t cp);

// Columns `text` takes once drawn, tabs counted from column 0.
[[nodiscard]] std::size_t text_width(std::string_view text);

// Marks after this many bytes of one cell are dropped: a run of thousands of marks must not make one
// cell (and each frame that writes it) unboundedly large.
inline constexpr std::size_t kMaxCellBytes = 32;

class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(Rect area);

  [[nodiscard]] const Rect& area() const { return area_; }
  [[nodiscard]] const Cell& at(std::uint16_t x, std::uint16_t y) const { return cells_[index(x, y)]; }
  [[nodiscard]] Cell& at(std::uint16_t x, std::uint16_t y) { return cells_[index(x, y)]; }
  [[nodiscard]] const std::vector<Cell>& cells() const { return cells_; }

  void resize(Rect area);
  // Every cell blank, default colours.
  void reset();

  // Lays `style` on every cell of `rect` that lies in the buffer.
  void set_style(Rect rect, const Style& style);

  // Draws `text` from (x, y) on, in at most `max_width` columns and never past the buffer's right edge;
  // a wide character that does not fit whole is not drawn. Tabs advance to the next multiple of eight
  // counted from `tab_origin`; any other control character draws as U+FFFD. Returns the column after
  // the last one written, or the limit when a character had to be cut.
  std::uint16_t set_string(std::uint16_t x, std::uint16_t y, std::string_view text, std::size_t max_width,
                           const Style& style, std::uint16_t tab_origin);
  std::uint16_t set_string(std::uint16_t x, std::uint16_t y, std::string_view text, std::size_t max_width,
                           const Style& style) {
    return set_string(x, y, text, max_width, style, x);
  }

  // Puts one character (`symbol`, `width` 1 or 2) at (x, y), mending any wide character it cuts.
  void put(std::uint16_t x, std::uint16_t y, std::string_view symbol, int width, const Style& style);

  // The rows as text, continuations left out, one line each (for tests and diagnostics).
  [[nodiscard]] std::vector<std::string> lines() const;

 private:
  [[nodiscard]] std::size_t index(std::uint16_t x, std::uint16_t y) const {
    return std::size_t{static_cast<std::uint16_t>(y - area_.y)} * area_.width +
           static_cast<std::uint16_t>(x - area_.x);
  }
  void blank_half(std::uint16_t x, std::uint16_t y);

  Rect area_;
  std::vector<Cell> cells_;
};

}  // namespace tolvane::tui
