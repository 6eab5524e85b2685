/*
 * Splits raw text into lines and draws one styled line into a row of the buffer. render_line fills
 * the row's style, finds the start column from the line's width and alignment, then writes the
 * spans one after another.
 */
#include "tolvane/tui/text.hpp"

namespace tolvane::tui {

std::size_t Line::width() const {
  // Spans are measured joined: a tab runs to the next multiple of eight, so its width depends on
  // the spans before it.
  std::string all;
  for (const auto& s : spans)
    all += s.content;
  return text_width(all);
}

Text Text::raw(std::string_view text, Style style) {
  Text t;
  for (;;) {
    auto nl = text.find('\n');
    t.lines.emplace_back(std::string(text.substr(0, nl)), style);
    // Empty text still gives one empty line, and a final newline adds one.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return t;
}

void render_line(Buffer& buf, const Line& line, std::uint16_t x, std::uint16_t y, std::uint16_t width,
                 const Style& base) {
  if (width == 0) return;
  Style line_style = base.patch(line.style);
  if (line_style != Style{}) buf.set_style(Rect{x, y, width, 1}, line_style);
  std::size_t w = line.width();
  std::uint16_t start = x;
  // A line that fills the width or more starts at x whatever its alignment. A centred line of 4 in
  // a width of 10 starts 3 columns in.
  if (w < width) {
    if (line.alignment == Alignment::Right)
      start = sat_add(x, width - w);
    else if (line.alignment == Alignment::Center)
      start = sat_add(x, (width - w) / 2);
  }
  const std::uint32_t end = std::uint32_t{x} + width;
  std::uint16_t col = start;
  for (const auto& span : line.spans) {
    if (col >= end) break;
    col = buf.set_string(col, y, span.content, end - col, line_style.patch(span.style), start);
  }
}

}  // namespace tolvane::tui
