/*
 * Draws widgets into fresh buffers and compares the described result with golden files.
 * expect_sizes is the usual path: it draws a widget at a given size and at three tiny ones through
 * draw, joins the descriptions and hands them over as one text. Results that need no drawing, such
 * as inner areas, wrapped rows and table columns, are compared with literal values.
 */
#include "tolvane/tui/widgets.hpp"

#include <gtest/gtest.h>

#include "golden.hpp"

namespace tolvane::tui::widget_tests {
namespace {

const Color kRed = Color::rgb(0xFF, 0x00, 0x00);
const Color kBlue = Color::rgb(0x00, 0x00, 0xFF);
const Color kGrey = Color::rgb(0x80, 0x80, 0x80);

template <typename W>
std::string draw(const W& widget, Size size, Rect area) {
  Buffer b(Rect{0, 0, size.width, size.height});
  // Clipping first means the widget is not handed an area that reaches outside the buffer.
  widget.render(area.intersection(b.area()), b);
  return golden::describe(b);
}
template <typename W>
std::string draw(const W& widget, Size size) {
  return draw(widget, size, Rect{0, 0, size.width, size.height});
}

// Each golden holds several drawings, the widget at a useful size and then squeezed to 3×2, 1×1, 0×0.
template <typename W>
void expect_sizes(const std::string& name, const W& widget, Size size) {
  std::string all = draw(widget, size);
  for (Size s : {Size{3, 2}, Size{1, 1}, Size{0, 0}})
    all += "\n" + draw(widget, s);
  // The four drawings share one file, so a change at a tiny size fails the same golden as one at
  // full size.
  golden::expect_golden("console/tui/tests/golden/" + name + ".txt", all);
}

Block titled(BorderSet set) {
  Block b;
  b.borders = kAllBorders;
  b.border_set = set;
  b.border_style = Style{}.with_fg(kGrey);
  b.style = Style{}.with_bg(kBlue);
  b.titles.emplace_back(" Left ", Style{}.with_fg(kRed));
  b.titles.push_back(Line(" right ").aligned(Alignment::Right));
  return b;
}

TEST(TuiWidgets, BlockPlainAndRoundedWithTitles) {
  expect_sizes("block_plain", titled(kPlainBorders), Size{20, 4});
  expect_sizes("block_rounded", titled(kRoundedBorders), Size{20, 4});
  // Titles longer than the border: the left one keeps the room, the right one gets what is left.
  expect_sizes("block_long_titles", titled(kRoundedBorders), Size{12, 3});
  Block bottom_only;
  bottom_only.borders = kBottom;
  expect_sizes("block_bottom_only", bottom_only, Size{6, 2});
}

TEST(TuiWidgets, BlockInnerAreaLessBordersAndPadding) {
  Block b = titled(kRoundedBorders);
  b.padding = Padding{1, 1, 0, 0};
  // Border and padding take 2 columns on either side, so 20 becomes 16 starting at x 2; the rows
  // lose only the borders, 3 to 1.
  EXPECT_EQ(b.inner(Rect{0, 0, 20, 3}), (Rect{2, 1, 16, 1}));
  // 3 columns are fewer than the 4 needed, so the width stops at 0 instead of wrapping round.
  EXPECT_EQ(b.inner(Rect{0, 0, 3, 2}), (Rect{2, 1, 0, 0}));
  EXPECT_EQ(b.inner(Rect{0, 0, 0, 0}), (Rect{0, 0, 0, 0}));
  Block plain;
  EXPECT_EQ(plain.inner(Rect{1, 1, 5, 5}), (Rect{1, 1, 5, 5}));
  // Titles without a top border still take the first row.
  plain.titles.emplace_back("t");
  EXPECT_EQ(plain.inner(Rect{1, 1, 5, 5}), (Rect{1, 2, 5, 4}));
}

Paragraph wrapped(bool trim) {
  Paragraph p;
  p.text = Text::raw("  Confirm restart?\n\nA long-wordthatbreaks here   and\tthere", Style{}.with_fg(kRed));
  p.text.lines.push_back(Line({Span("bold ", Style{}.with_bold()), Span("plain")}));
  p.wrap = Wrap{trim};
  p.style = Style{}.with_bg(kBlue);
  return p;
}

TEST(TuiWidgets, ParagraphWrapsWithAndWithoutTrimming) {
  expect_sizes("paragraph_wrap_keep", wrapped(false), Size{10, 9});
  expect_sizes("paragraph_wrap_trim", wrapped(true), Size{10, 9});
  Paragraph unwrapped = wrapped(false);
  unwrapped.wrap.reset();
  expect_sizes("paragraph_cut", unwrapped, Size{10, 5});
  Paragraph scrolled = wrapped(false);
  scrolled.scroll_y = 3;
  Block b;
  b.borders = kAllBorders;
  // The borders leave 10 of the 12 columns, so the text wraps at the same width as in
  // paragraph_wrap_keep.
  scrolled.block = b;
  expect_sizes("paragraph_scroll_block", scrolled, Size{12, 6});
}

TEST(TuiWidgets, WrapRowsTable) {
  struct Case {
    const char* text;
    std::uint16_t width;
    bool trim;
    std::vector<std::string> rows;
  };
  // The space between hello and world is dropped at width 5 and kept at 6, where it still fits.
  // Two spaces and the 8 letters of indented need 10 columns, so at 8 the spaces form a row of
  // their own unless trimmed. A wide character needs 2 columns, so width 3 holds one and width 1
  // gives a single empty row. The tab after a fills up to column 4.
  const std::vector<Case> cases = {
      {"hello world", 5, false, {"hello", "world"}},
      {"hello world", 5, true, {"hello", "world"}},
      {"hello world", 6, false, {"hello ", "world"}},
      {"  indented text", 8, false, {"  ", "indented", " text"}},
      {"  indented text", 8, true, {"indented", "text"}},
      {"abcdefghij", 4, false, {"abcd", "efgh", "ij"}},
      {"漢字漢字", 3, false, {"漢", "字", "漢", "字"}},
      {"漢", 1, false, {""}},
      {"", 4, false, {""}},
      {"a\tb", 4, false, {"a   ", "b"}},
  };
  for (const auto& c : cases) {
    auto rows = wrap_lines(Text::raw(c.text), c.width, c.trim);
    std::vector<std::string> got;
    for (const auto& r : rows) {
      std::string s;
      // A row can hold several spans; only their joined text is compared, not their styles.
      for (const auto& sp : r.spans)
        s += sp.content;
      got.push_back(s);
    }
    EXPECT_EQ(got, c.rows) << c.text << " at " << c.width << (c.trim ? " trimmed" : "");
  }
}

TEST(TuiWidgets, TableColumnsHeaderAndCutCells) {
  Table t;
  t.header = Row({Line("UNIT"), Line("STATE"), Line("IMAGE")}, Style{}.with_fg(kGrey));
  // The header is optional and has to be set before its margin can be reached through it.
  t.header->bottom_margin = 1;
  t.widths = {Length(6), Length(8), Min(4)};
  t.rows.push_back(Row({Line("› app-a"), Line("running"), Line("registry.example/app:1.2.5")}));
  t.rows.push_back(Row({Line("postgres"), Line("stopped"), Line("\x1b]0;pwned\x07")}));
  t.rows.push_back(Row({Line("redis"), Line("漢字漢字漢"), Line("x")}, Style{}.with_fg(kRed)));
  Block b;
  b.borders = kAllBorders;
  b.border_set = kRoundedBorders;
  t.block = b;
  expect_sizes("table", t, Size{30, 7});
  // One column separates neighbours: 6 wide at 0, 8 at 7, then 30 - 16 = 14 for Min. The width is
  // used as passed, without taking off the block's borders. At 10 the two gaps leave 8 columns, 6
  // for the first and 2 for the second.
  EXPECT_EQ(t.columns(30), (std::vector<std::pair<std::uint16_t, std::uint16_t>>{{0, 6}, {7, 8}, {16, 14}}));
  // Narrower than the fixed widths: columns are cut from the last one back, never past the area.
  EXPECT_EQ(t.columns(10), (std::vector<std::pair<std::uint16_t, std::uint16_t>>{{0, 6}, {7, 2}, {10, 0}}));
}

TEST(TuiWidgets, TabsHighlightTheSelectedTitleOnly) {
  Tabs tabs;
  tabs.titles = {Line("Overview"), Line("Containers"), Line("Logs")};
  tabs.selected = 1;
  tabs.style = Style{}.with_fg(kGrey);
  tabs.highlight_style = Style{}.with_fg(kRed).with_bg(kBlue).with_bold();
  tabs.divider = Span("  ");
  Block b;
  b.borders = kBottom;
  b.border_style = Style{}.with_fg(kRed);
  tabs.block = b;
  expect_sizes("tabs", tabs, Size{34, 2});
  // Overview, the divider and Containers need at least 20 columns, so a width of 16 cuts the row
  // before the titles end.
  expect_sizes("tabs_cut", tabs, Size{16, 2});
}

TEST(TuiWidgets, SparklineNineLevels) {
  Sparkline s;
  s.data = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  s.style = Style{}.with_fg(kRed);
  expect_sizes("sparkline_one_row", s, Size{17, 1});
  // Twelve columns cannot show all 17 values, so this also covers data longer than the area is
  // wide.
  expect_sizes("sparkline_two_rows", s, Size{12, 2});
  Sparkline huge;
  // Multiplying UINT64_MAX by a number of levels would overflow 64 bits, so this drawing covers
  // scaling at the top of the range.
  huge.data = {UINT64_MAX, UINT64_MAX / 2, 0, 1};
  expect_sizes("sparkline_saturated", huge, Size{4, 1});
  Sparkline zeros;
  // The largest value is 0 here, which a scale based on the maximum must not divide by. The third
  // column has no value at all.
  zeros.data = {0, 0};
  expect_sizes("sparkline_zeros", zeros, Size{3, 1});
}

}  // namespace
}  // namespace tolvane::tui::widget_tests
