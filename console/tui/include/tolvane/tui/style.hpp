#pragma once
// Colours and styles: a style sets at most a foreground, a background and the bold modifier.

#include <cstdint>
#include <optional>

namespace tolvane::tui {

// A 24-bit colour, or the terminal's own default for the place it is used in.
struct Color {
  std::uint8_t r = 0, g = 0, b = 0;
  bool terminal_default = true;

  [[nodiscard]] static constexpr Color rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return Color{r, g, b, false};
  }
  [[nodiscard]] static constexpr Color reset() { return Color{}; }
  friend bool operator==(const Color&, const Color&) = default;
};

struct Style {
  std::optional<Color> fg;
  std::optional<Color> bg;
  bool bold = false;

  [[nodiscard]] constexpr Style with_fg(Color c) const {
    Style s = *this;
    s.fg = c;
    return s;
  }
  [[nodiscard]] constexpr Style with_bg(Color c) const {
    Style s = *this;
    s.bg = c;
    return s;
  }
  [[nodiscard]] constexpr Style with_bold() const {
    Style s = *this;
    s.bold = true;
    return s;
  }
  // `over` laid on this one: its colours replace these where it sets them; bold adds.
  [[nodiscard]] constexpr Style patch(const Style& over) const {
    return Style{over.fg ? over.fg : fg, over.bg ? over.bg : bg, bold || over.bold};
  }
  friend bool operator==(const Style&, const Style&) = default;
};

}  // namespace tolvane::tui
