/*
 * Draws blocks, paragraphs, tables, tabs and sparklines into a cell buffer. The widgets that hold
 * an optional block begin with render_frame, which clips the area, draws the block and returns the
 * rectangle left for content; they place their content relative to that rectangle. Block::render
 * and Block::inner must agree on which rows and columns the borders and titles take. For a
 * wrapping paragraph, wrap_lines turns text into glyphs, breaks them into rows and rebuilds lines,
 * which are then drawn like unwrapped ones.
 */
#include "tolvane/tui/widgets.hpp"

#include <algorithm>

#include "tolvane/platform/text.hpp"

namespace tolvane::tui {

// ---------------------------------------------------------------------------------------------- Block

Rect Block::inner(Rect area) const {
  std::uint16_t l = (borders & kLeft) ? 1 : 0, r = (borders & kRight) ? 1 : 0;
  // Titles claim the top row even without a top border, because render draws them there. A 10x5
  // area with four borders and a left padding of 2 leaves a content area of 6x3 that starts 3
  // columns in and 1 row down.
  std::uint16_t t = ((borders & kTop) || !titles.empty()) ? 1 : 0, b = (borders & kBottom) ? 1 : 0;
  l = sat_add(l, padding.left);
  r = sat_add(r, padding.right);
  t = sat_add(t, padding.top);
  b = sat_add(b, padding.bottom);
  Rect in;
  // The origin is held at the area's far edge, so borders and padding larger than the area give an
  // empty rectangle at that edge, not one beyond it.
  in.x = std::min(sat_add(area.x, l), area.right());
  in.y = std::min(sat_add(area.y, t), area.bottom());
  in.width = sat_sub(sat_sub(area.width, l), r);
  in.height = sat_sub(sat_sub(area.height, t), b);
  return in;
}

void Block::render(Rect area, Buffer& buf) const {
  // Borders follow the clipped rectangle, so a block that reaches past the buffer still shows its
  // far side on the last visible column or row.
  area = area.intersection(buf.area());
  if (area.empty()) return;
  buf.set_style(area, style);
  const std::uint16_t left = area.left(), top = area.top();
  // The area is not empty here, so taking one off cannot go below the first column. It also keeps
  // the inclusive loops below from wrapping their 16-bit counters.
  const std::uint16_t right = static_cast<std::uint16_t>(area.right() - 1);
  const std::uint16_t bottom = static_cast<std::uint16_t>(area.bottom() - 1);
  if (borders & kLeft)
    for (std::uint16_t y = top; y <= bottom; ++y)
      buf.put(left, y, border_set.vertical, 1, border_style);
  if (borders & kRight)
    for (std::uint16_t y = top; y <= bottom; ++y)
      buf.put(right, y, border_set.vertical, 1, border_style);
  if (borders & kTop)
    for (std::uint16_t x = left; x <= right; ++x)
      buf.put(x, top, border_set.horizontal, 1, border_style);
  if (borders & kBottom)
    for (std::uint16_t x = left; x <= right; ++x)
      buf.put(x, bottom, border_set.horizontal, 1, border_style);
  // Corners overwrite the ends of the edges, so they come last. One is drawn only where both its
  // sides exist; otherwise the straight edge runs to the end.
  if ((borders & (kTop | kLeft)) == (kTop | kLeft)) buf.put(left, top, border_set.top_left, 1, border_style);
  if ((borders & (kTop | kRight)) == (kTop | kRight))
    buf.put(right, top, border_set.top_right, 1, border_style);
  if ((borders & (kBottom | kLeft)) == (kBottom | kLeft))
    buf.put(left, bottom, border_set.bottom_left, 1, border_style);
  if ((borders & (kBottom | kRight)) == (kBottom | kRight))
    buf.put(right, bottom, border_set.bottom_right, 1, border_style);

  // Titles sit on the top row between the corners: left ones from the left, one space apart, right
  // ones from the right.
  std::uint16_t tx = sat_add(left, (borders & kLeft) ? 1 : 0);
  std::uint16_t tend = sat_sub(area.right(), (borders & kRight) ? 1 : 0);
  if (tend <= tx) return;
  // The free columns are lx up to but not including rx, and both passes shrink that range. With
  // columns 1 to 8 free, a left title of 2 moves lx to 4, and a right title of 3 then starts at 6
  // and moves rx to 5.
  std::uint16_t lx = tx, rx = tend;
  for (const auto& title : titles) {
    // Centred titles are placed with the left ones.
    if (title.alignment == Alignment::Right) continue;
    if (lx >= rx) break;
    std::uint16_t w = static_cast<std::uint16_t>(std::min<std::size_t>(title.width(), rx - lx));
    render_line(buf, title.aligned(Alignment::Left), lx, top, w, {});
    lx = sat_add(lx, w + 1u);
  }
  // Walking backwards puts the last right title at the far right, so they read in the order given.
  for (auto it = titles.rbegin(); it != titles.rend(); ++it) {
    if (it->alignment != Alignment::Right) continue;
    // Right titles take what the left ones leave.
    std::uint16_t avail = rx > lx ? static_cast<std::uint16_t>(rx - lx) : 0;
    std::uint16_t w = static_cast<std::uint16_t>(std::min<std::size_t>(it->width(), avail));
    if (w == 0) break;
    std::uint16_t start = static_cast<std::uint16_t>(rx - w);
    render_line(buf, it->aligned(Alignment::Left), start, top, w, {});
    rx = sat_sub(start, 1);
  }
}

namespace {

// What every widget does first: clip the area to the buffer, give it the widget's style (when it has one)
// and draw its block. The area left inside for the content, empty when nothing is to be drawn.
Rect render_frame(Rect area, Buffer& buf, const Style* style, const std::optional<Block>& block) {
  area = area.intersection(buf.area());
  if (area.empty()) return area;
  // The widget's style goes on first, so the block's own style and borders are applied over it.
  if (style != nullptr) buf.set_style(area, *style);
  if (!block) return area;
  block->render(area, buf);
  // The inner area comes from the same clipped rectangle the block was drawn in, so content stays
  // within the visible borders.
  return block->inner(area);
}

}  // namespace

// ------------------------------------------------------------------------------------------ Paragraph

namespace {

// One unit that wrapping moves whole: a character with the marks joined to it, its width in
// columns and its full style. Keeping marks in the symbol means a row break cannot part them from
// their character. A glyph with space set is where a row may break.
struct Glyph {
  std::string symbol;
  std::uint16_t width = 1;
  Style style;
  bool space = false;
};

// The line as drawable glyphs: tabs become the spaces they stand for, control characters U+FFFD and
// marks join the glyph before them, as the buffer would draw them.
std::vector<Glyph> glyphs_of(const Line& line) {
  std::vector<Glyph> out;
  std::size_t col = 0;
  for (const auto& span : line.spans) {
    Style st = line.style.patch(span.style);
    for (std::size_t i = 0; i < span.content.size();) {
      const platform::DecodedCodePoint decoded = platform::decode_utf8_at(span.content, i);
      i += decoded.length;
      char32_t cp = decoded.code_point;
      if (cp == '\t') {
        // Tab stops count from the start of the source line, not of the wrapped row. At column 3 a
        // tab becomes 5 spaces, at column 8 it becomes 8.
        std::size_t stop = (col / 8 + 1) * 8;
        for (; col < stop; ++col)
          out.push_back(Glyph{" ", 1, st, true});
        continue;
      }
      // Replaced before measuring, so the width is that of the character really drawn.
      if (platform::is_control(cp)) cp = 0xFFFD;
      int w = char_width(cp);
      if (w == 0) {
        // A mark is dropped when no glyph comes before it or when it would push the symbol past
        // kMaxCellBytes.
        if (!out.empty() && out.back().symbol.size() + decoded.length <= kMaxCellBytes)
          platform::append_utf8(out.back().symbol, cp);
        continue;
      }
      Glyph g;
      g.symbol.clear();
      platform::append_utf8(g.symbol, cp);
      g.width = static_cast<std::uint16_t>(w);
      g.style = st;
      // The two-column space U+3000 also allows a break. A no-break space does not count, so it
      // stays inside its word.
      g.space = cp == ' ' || cp == 0x3000;
      out.push_back(std::move(g));
      col += static_cast<std::size_t>(w);
    }
  }
  return out;
}

// Joins neighbouring glyphs of equal style into one span. Alignment is copied, so each wrapped row
// is aligned by itself.
Line line_of(const std::vector<Glyph>& row, const Line& source) {
  Line l;
  l.style = source.style;
  l.alignment = source.alignment;
  for (const auto& g : row) {
    // Glyphs carry the line's style already patched in; the line style is kept for the row's fill.
    if (!l.spans.empty() && l.spans.back().style == g.style)
      l.spans.back().content += g.symbol;
    else
      l.spans.emplace_back(g.symbol, g.style);
  }
  return l;
}

}  // namespace

// Fills rows greedily, taking runs of white space and words in turn. Each source line gives at
// least one row, so empty lines survive, while a width of zero gives no rows at all. With width 5
// and trim, "ab cd  ef" becomes "ab cd" and "ef": the first space that does not fit ends the row
// and the rest of its run is skipped.
std::vector<Line> wrap_lines(const Text& text, std::uint16_t width, bool trim) {
  std::vector<Line> out;
  if (width == 0) return out;
  for (const auto& line : text.lines) {
    auto glyphs = glyphs_of(line);
    std::vector<Glyph> row;
    std::uint32_t row_w = 0;
    bool first_row = true;
    auto flush = [&] {
      out.push_back(line_of(row, line));
      row.clear();
      row_w = 0;
      first_row = false;
    };
    std::size_t i = 0;
    // Trimming drops white space at the start of the line and at row breaks; what fits between
    // words is kept.
    if (trim)
      while (i < glyphs.size() && glyphs[i].space)
        ++i;
    while (i < glyphs.size()) {
      if (glyphs[i].space) {
        // White space fills the row as far as it fits; the rest starts the next row unless trimmed.
        std::size_t j = i;
        while (j < glyphs.size() && glyphs[j].space)
          ++j;
        for (; i < j; ++i) {
          if (row_w + glyphs[i].width > width) {
            flush();
            if (trim) {
              i = j;
              break;
            }
          }
          row.push_back(glyphs[i]);
          row_w += glyphs[i].width;
        }
        continue;
      }
      std::size_t j = i;
      std::uint32_t word_w = 0;
      while (j < glyphs.size() && !glyphs[j].space)
        word_w += glyphs[j++].width;
      // A word that does not fit moves to the next row whole. In an empty row there is nothing to
      // gain by moving, so the loop below breaks it instead.
      if (row_w + word_w > width && row_w > 0) {
        // Carried white space that would push the word off the next row is dropped.
        bool only_space = std::all_of(row.begin(), row.end(), [](const Glyph& g) { return g.space; });
        // On the line's first row the white space is its indentation and is kept as a row of its
        // own.
        if (only_space && !first_row) {
          row.clear();
          row_w = 0;
        } else {
          flush();
        }
      }
      for (; i < j; ++i) {
        // A word longer than the row is broken where the row ends.
        if (row_w + glyphs[i].width > width) {
          if (row_w == 0) {
            ++i;  // a wide character in a one-column row cannot be drawn at all
            continue;
          }
          flush();
        }
        row.push_back(glyphs[i]);
        row_w += glyphs[i].width;
      }
    }
    // A line that ended in trimmed white space has an empty row here but has already given one, so
    // no blank row is added.
    if (!row.empty() || first_row) out.push_back(line_of(row, line));
  }
  return out;
}

void Paragraph::render(Rect area, Buffer& buf) const {
  const Rect in = render_frame(area, buf, &style, block);
  if (in.empty()) return;
  buf.set_style(in, text.style);
  // Points at the text's own lines or at the wrapped ones, so wrapped is declared outside the
  // branch to outlive the loop.
  const std::vector<Line>* rows = &text.lines;
  std::vector<Line> wrapped;
  if (wrap) {
    wrapped = wrap_lines(text, in.width, wrap->trim);
    rows = &wrapped;
  }
  std::uint16_t y = in.y;
  // scroll_y counts rows after wrapping, not source lines. A value past the end leaves only the
  // styled background.
  for (std::size_t i = scroll_y; i < rows->size() && y < in.bottom(); ++i, ++y)
    render_line(buf, (*rows)[i], in.x, y, in.width, {});
}

// ---------------------------------------------------------------------------------------------- Table

std::vector<std::pair<std::uint16_t, std::uint16_t>> Table::columns(std::uint16_t width) const {
  std::vector<std::pair<std::uint16_t, std::uint16_t>> out;
  if (widths.empty()) return out;
  // The gaps are taken off before the widths are solved. Three columns with a spacing of 1 in a
  // width of 20 share 18; if each gets 6, they start at 0, 7 and 14.
  std::uint32_t gaps = std::uint32_t{column_spacing} * static_cast<std::uint32_t>(widths.size() - 1);
  auto sizes = solve_lengths(sat_sub(width, gaps), widths);
  std::uint32_t x = 0;
  for (auto s : sizes) {
    // A column that runs past the width is cut, and one that starts beyond it gets width 0, which
    // render_line skips. It keeps its entry, so column and cell indexes still match.
    std::uint32_t w = x >= width ? 0 : std::min<std::uint32_t>(s, width - x);
    out.emplace_back(static_cast<std::uint16_t>(std::min<std::uint32_t>(x, width)),
                     static_cast<std::uint16_t>(w));
    x += s + column_spacing;
  }
  return out;
}

void Table::render(Rect area, Buffer& buf) const {
  const Rect in = render_frame(area, buf, &style, block);
  if (in.empty()) return;
  auto cols = columns(in.width);
  // Held in 32 bits so that a large bottom margin cannot wrap y back into the area.
  std::uint32_t y = in.y;
  auto draw_row = [&](const Row& row) {
    if (y >= in.bottom()) return;
    auto yy = static_cast<std::uint16_t>(y);
    buf.set_style(Rect{in.x, yy, in.width, 1}, row.style);
    // Cells beyond the last column are not drawn, and columns without a cell show only the row's
    // style.
    for (std::size_t c = 0; c < cols.size() && c < row.cells.size(); ++c)
      render_line(buf, row.cells[c], static_cast<std::uint16_t>(in.x + cols[c].first), yy, cols[c].second,
                  {});
    y += 1u + row.bottom_margin;
  };
  // The header moves the same y as the rows, so its margin pushes them down.
  if (header) draw_row(*header);
  for (const auto& row : rows) {
    if (y >= in.bottom()) break;
    draw_row(row);
  }
}

// ----------------------------------------------------------------------------------------------- Tabs

void Tabs::render(Rect area, Buffer& buf) const {
  const Rect in = render_frame(area, buf, &style, block);
  if (in.empty()) return;
  const std::uint16_t y = in.y, end = in.right();
  std::uint16_t x = in.x;
  // Draws a line cut to the columns left, moves x past it and returns where it began, so the
  // caller can style just that stretch.
  auto put = [&](const Line& line) {
    if (x >= end) return x;
    std::uint16_t w = static_cast<std::uint16_t>(std::min<std::size_t>(line.width(), end - x));
    std::uint16_t at = x;
    render_line(buf, line, x, y, w, {});
    x = sat_add(x, w);
    return at;
  };
  for (std::size_t i = 0; i < titles.size() && x < end; ++i) {
    put(Line(padding_left));
    std::uint16_t at = put(titles[i]);
    // The highlight follows the title so that it is applied over the title's own style, and it
    // leaves the padding alone. A selected index past the last title highlights nothing.
    if (i == selected) buf.set_style(Rect{at, y, static_cast<std::uint16_t>(x - at), 1}, highlight_style);
    put(Line(padding_right));
    if (i + 1 < titles.size()) put(Line(divider));
  }
}

// ------------------------------------------------------------------------------------------ Sparkline

void Sparkline::render(Rect area, Buffer& buf) const {
  const Rect in = render_frame(area, buf, nullptr, block);
  if (in.empty()) return;
  static constexpr const char* kLevels[9] = {" ", "▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
  // Without a fixed maximum the largest value fills the full height. It is sought in all the data,
  // even values too far right to be drawn.
  std::uint64_t top = max ? *max : (data.empty() ? 0 : *std::max_element(data.begin(), data.end()));
  std::size_t n = std::min<std::size_t>(in.width, data.size());
  std::vector<unsigned __int128> eighths(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    // With a top of zero the bars stay blank, which also avoids dividing by zero.
    if (top == 0) continue;
    unsigned __int128 v = std::min<std::uint64_t>(data[i], top);
    // The bar's height in eighths of a cell: 5 of 10 at height 2 gives 8, one full cell. The
    // product can exceed 64 bits for large values, hence the 128-bit type.
    eighths[i] = v * in.height * 8 / top;
  }
  // Goes from the bottom row up; each row takes up to 8 eighths and leaves the rest to the row
  // above. A bar of 12 draws a full cell and then a half one.
  for (std::uint16_t row = 0; row < in.height; ++row) {
    auto y = static_cast<std::uint16_t>(in.bottom() - 1 - row);
    for (std::size_t i = 0; i < n; ++i) {
      auto& e = eighths[i];
      auto level = static_cast<std::size_t>(std::min<unsigned __int128>(e, 8));
      buf.put(static_cast<std::uint16_t>(in.x + i), y, kLevels[level], 1, style);
      e = e > 8 ? e - 8 : 0;
    }
  }
}

}  // namespace tolvane::tui
