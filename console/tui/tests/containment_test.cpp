// Whatever a widget is given to draw, it draws only inside its area.

#include <random>

#include <gtest/gtest.h>

#include "tolvane/tui/widgets.hpp"

namespace tolvane::tui::containment_tests {
namespace {

// Joins up to 11 pieces and may return an empty string. Line feeds can end up inside a single
// Line, which then has to draw them as it does other control characters.
std::string random_text(std::mt19937& rng) {
  static const std::vector<std::string> pieces = {
      "a",  " ", "  ",  "word", "漢字", "e\xcc\x81", "\t", "\x1b]0;x\x07", "longerwordthanmost",
      "\n", "—", "\xff"};
  std::string s;
  for (int i = 0, n = static_cast<int>(rng() % 12); i < n; ++i)
    s += pieces[rng() % pieces.size()];
  return s;
}

Block random_block(std::mt19937& rng) {
  Block b;
  // Values 0 to 15 give each combination of the low four bits, from no border to all of them.
  b.borders = static_cast<std::uint8_t>(rng() % 16);
  b.border_set = rng() % 2 ? kRoundedBorders : kPlainBorders;
  if (rng() % 2) b.titles.emplace_back(random_text(rng));
  if (rng() % 2) b.titles.push_back(Line(random_text(rng)).aligned(Alignment::Right));
  // Together with borders, this padding can be larger than a small area, which leaves no room for
  // content.
  b.padding = Padding{static_cast<std::uint16_t>(rng() % 3), static_cast<std::uint16_t>(rng() % 3),
                      static_cast<std::uint16_t>(rng() % 2), static_cast<std::uint16_t>(rng() % 2)};
  b.style = Style{}.with_bg(Color::rgb(1, 2, 3));
  return b;
}

// Draws one of the five widgets with random content, most of them with a block half of the time.
void render_random(std::mt19937& rng, Rect area, Buffer& buf) {
  switch (rng() % 5) {
    case 0:
      random_block(rng).render(area, buf);
      break;
    case 1: {
      Paragraph p;
      // The newline in the middle guarantees at least two lines, so taking the last one below is
      // valid.
      p.text = Text::raw(random_text(rng) + "\n" + random_text(rng));
      if (rng() % 2) p.wrap = Wrap{rng() % 2 == 0};
      if (rng() % 2) p.block = random_block(rng);
      p.scroll_y = static_cast<std::uint16_t>(rng() % 3);
      p.text.lines.back().alignment = static_cast<Alignment>(rng() % 3);
      p.render(area, buf);
      break;
    }
    case 2: {
      Table t;
      // Mixes three kinds of width whose sum may be more or less than the table has room for.
      t.widths = {Length(rng() % 10), Min(rng() % 5), Percentage(rng() % 60)};
      t.header = Row({Line(random_text(rng)), Line("B"), Line("C")});
      t.header->bottom_margin = static_cast<std::uint16_t>(rng() % 2);
      for (int i = 0; i < 5; ++i)
        t.rows.push_back(Row({Line(random_text(rng)), Line(random_text(rng)), Line(random_text(rng))}));
      if (rng() % 2) t.block = random_block(rng);
      t.render(area, buf);
      break;
    }
    case 3: {
      Tabs tabs;
      tabs.titles = {Line(random_text(rng)), Line("Logs"), Line(random_text(rng))};
      // There are three titles, so the value 3 tests a selection that matches none of them.
      tabs.selected = rng() % 4;
      tabs.highlight_style = Style{}.with_bold();
      if (rng() % 2) tabs.block = random_block(rng);
      tabs.render(area, buf);
      break;
    }
    default: {
      Sparkline s;
      // Up to 29 values can outnumber the buffer's 24 columns, and none at all is possible. About
      // a third are the largest 64-bit value, which stresses the scaling of the bars.
      for (int i = 0, n = static_cast<int>(rng() % 30); i < n; ++i)
        s.data.push_back(rng() % 3 ? rng() % 100 : UINT64_MAX);
      if (rng() % 2) s.block = random_block(rng);
      s.render(area, buf);
      break;
    }
  }
}

TEST(TuiWidgets, NothingIsDrawnOutsideTheArea) {
  std::mt19937 rng(17103);
  // No random text contains this symbol and the blocks use another background, so a stray
  // character or fill changes the cell and is noticed.
  const Cell marker{"#", Color::rgb(9, 9, 9), Color::rgb(9, 9, 9), false};
  for (int round = 0; round < 4000; ++round) {
    Buffer buf(Rect{0, 0, 24, 8});
    for (std::uint16_t y = 0; y < 8; ++y)
      for (std::uint16_t x = 0; x < 24; ++x)
        buf.at(x, y) = marker;
    // The area starts inside the buffer but may reach past its edges or have no width or height,
    // so clipping and empty areas are both tried.
    Rect area{static_cast<std::uint16_t>(rng() % 24), static_cast<std::uint16_t>(rng() % 8),
              static_cast<std::uint16_t>(rng() % 30), static_cast<std::uint16_t>(rng() % 10)};
    render_random(rng, area, buf);
    // Only the part of the area that lies in the buffer may change; each cell outside it must
    // still equal the marker, colours included.
    Rect inside = area.intersection(buf.area());
    for (std::uint16_t y = 0; y < 8; ++y)
      for (std::uint16_t x = 0; x < 24; ++x)
        if (!inside.contains(x, y)) {
          ASSERT_EQ(buf.at(x, y), marker)
              << "round " << round << ": cell " << x << "," << y << " outside " << area.x << "," << area.y
              << " " << area.width << "x" << area.height;
        }
  }
}

}  // namespace
}  // namespace tolvane::tui::containment_tests
