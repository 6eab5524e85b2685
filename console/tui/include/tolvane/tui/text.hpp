#pragma once
// Styled text: a span is one run of one style, a line a row of spans, a text a list of lines.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvane/tui/buffer.hpp"
#include "tolvane/tui/style.hpp"

namespace tolvane::tui {

enum class Alignment : std::uint8_t { Left, Center, Right };

struct Span {
  std::string content;
  Style style;

  Span() = default;
  Span(std::string c, Style s = {}) : content(std::move(c)), style(s) {}
  Span(std::string_view c, Style s = {}) : content(c), style(s) {}
  Span(const char* c, Style s = {}) : content(c), style(s) {}
  [[nodiscard]] std::size_t width() const { return text_width(content); }
};

struct Line {
  std::vector<Span> spans;
  Style style;
  Alignment alignment = Alignment::Left;

  Line() = default;
  Line(std::vector<Span> s, Style st = {}) : spans(std::move(s)), style(st) {}
  Line(Span s) : spans{std::move(s)} {}
  Line(std::string s, Style st = {}) : spans{Span(std::move(s), st)} {}
  Line(const char* s, Style st = {}) : spans{Span(s, st)} {}
  [[nodiscard]] Line aligned(Alignment a) const {
    Line l = *this;
    l.alignment = a;
    return l;
  }
  [[nodiscard]] std::size_t width() const;
};

struct Text {
  std::vector<Line> lines;
  Style style;

  Text() = default;
  Text(std::vector<Line> l, Style s = {}) : lines(std::move(l)), style(s) {}
  // Split at line feeds; every line gets `style`.
  [[nodiscard]] static Text raw(std::string_view text, Style style = {});
};

// Draws `line` into the row (x, y, width) with its alignment, each span in `base` patched with the line's
// style and then its own; cut at the right edge. Tab stops count from the line's first column.
void render_line(Buffer& buf, const Line& line, std::uint16_t x, std::uint16_t y, std::uint16_t width,
                 const Style& base);

}  // namespace tolvane::tui
