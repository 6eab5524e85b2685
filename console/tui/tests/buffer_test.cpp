#include "tolvane/tui/buffer.hpp"

#include <gtest/gtest.h>

#include "tolvane/tui/text.hpp"

namespace tolvane::tui::buffer_tests {
namespace {

std::string row(const Buffer& b, std::uint16_t y) {
  return b.lines()[y];
}

TEST(TuiBuffer, WidthsFollowEastAsianWidthAndMarksJoin) {
  EXPECT_EQ(char_width(U'a'), 1);
  EXPECT_EQ(char_width(U'漢'), 2);      // W
  EXPECT_EQ(char_width(U'Ａ'), 2);      // F
  EXPECT_EQ(char_width(U'\u0301'), 0);  // combining acute
  EXPECT_EQ(char_width(U'\u200B'), 0);  // zero width space (Cf)
  EXPECT_EQ(char_width(U'\u00AD'), 1);  // soft hyphen shows
  EXPECT_EQ(char_width(U'─'), 1);       // ambiguous counts narrow
  EXPECT_EQ(text_width("a\tb"), 9u);
  EXPECT_EQ(text_width("漢e\xcc\x81"), 3u);
}

// Outside texts (log lines, metric labels, container and error texts) are drawn as they come: no byte of
// them may reach the terminal as a control.
TEST(TuiBuffer, ControlCharactersNeverReachACell) {
  struct Case {
    const char* name;
    std::string text;
    std::string row;
  };
  const std::vector<Case> cases = {
      {"OSC 0 title change", "a\x1b]0;x\x07z", "a\uFFFD]0;x\uFFFDz"},
      {"OSC 52 clipboard", "\x1b]52;c;eA==\x07", "\uFFFD]52;c;eA==\uFFFD"},
      {"CSI cursor move", "\x1b[2J!", "\uFFFD[2J!"},
      {"line feed from an exposition escape", "a\nb",
       "a\uFFFD"
       "b"},
      {"carriage return, DEL and NUL", std::string("\r\x7f\0x", 4), "\uFFFD\uFFFD\uFFFDx"},
      {"C1 CSI as UTF-8",
       "\xc2\x9b"
       "31m",
       "\uFFFD"
       "31m"},
      {"tab to the next multiple of eight", "ab\tc", "ab      c"},
      {"tab at a stop moves a whole stop", "abcdefgh\tX", "abcdefgh"},
      {"malformed UTF-8", "\xff\xc3(", "\uFFFD\uFFFD("},
  };
  for (const auto& c : cases) {
    Buffer b(Rect{0, 0, 16, 1});
    b.set_string(0, 0, c.text, 16, {});
    EXPECT_EQ(row(b, 0), c.row + std::string(16 - text_width(c.row), ' ')) << c.name;
    for (const auto& cell : b.cells())
      for (unsigned char ch : cell.symbol)
        EXPECT_FALSE(ch < 0x20 || ch == 0x7f) << c.name;
  }
}

TEST(TuiBuffer, LinesAreCutAtTheEdgeAndWideCharactersNeverHalfDrawn) {
  Buffer b(Rect{0, 0, 5, 2});
  b.set_string(0, 0, "abcdefgh", 99, {});
  EXPECT_EQ(row(b, 0), "abcde");
  // Four columns of room, the wide character would need the fifth and sixth.
  EXPECT_EQ(b.set_string(0, 1, "ab漢漢", 5, {}), 5);
  EXPECT_EQ(row(b, 1), "ab漢 ");
  EXPECT_TRUE(b.at(3, 1).continuation());
  // Writing from outside the buffer draws nothing.
  EXPECT_EQ(b.set_string(9, 9, "x", 5, {}), 9);
  // A tab stops at the edge too.
  b.set_string(2, 0, "\tq", 99, {});
  EXPECT_EQ(row(b, 0), "ab   ");
}

TEST(TuiBuffer, OverwritingHalfAWideCharacterBlanksTheOtherHalf) {
  Buffer b(Rect{0, 0, 6, 1});
  b.set_string(0, 0, "漢字", 6, {});
  EXPECT_EQ(row(b, 0), "漢字  ");
  b.set_string(1, 0, "x", 1, {});  // right half of 漢
  EXPECT_EQ(row(b, 0), " x字  ");
  b.set_string(2, 0, "y", 1, {});  // left half of 字
  EXPECT_EQ(row(b, 0), " xy   ");
  b.set_string(3, 0, "漢", 2, {});
  b.set_string(2, 0, "字", 2, {});  // its right half lands on the left half of 漢
  EXPECT_EQ(row(b, 0), " x字  ");
  EXPECT_FALSE(b.at(4, 0).continuation());
}

TEST(TuiBuffer, MarksJoinTheCellBeforeAndAreBounded) {
  Buffer b(Rect{0, 0, 4, 1});
  b.set_string(0, 0, "e\xcc\x81漢\xcc\x81", 4, {});
  EXPECT_EQ(b.at(0, 0).symbol, "e\xcc\x81");
  EXPECT_EQ(b.at(1, 0).symbol, "漢\xcc\x81");
  std::string many = "a";
  for (int i = 0; i < 1000; ++i)
    many += "\xcc\x81";
  b.set_string(0, 0, many, 4, {});
  EXPECT_LE(b.at(0, 0).symbol.size(), kMaxCellBytes);
  // A mark with nothing before it in the row is dropped.
  Buffer c(Rect{0, 0, 2, 1});
  c.set_string(0, 0, "\xcc\x81z", 2, {});
  EXPECT_EQ(row(c, 0), "z ");
}

TEST(TuiBuffer, StylesPatch) {
  Buffer b(Rect{0, 0, 3, 1});
  Color red = Color::rgb(255, 0, 0), blue = Color::rgb(0, 0, 255);
  b.set_style(Rect{0, 0, 3, 1}, Style{}.with_bg(blue));
  b.set_string(0, 0, "ab", 3, Style{}.with_fg(red).with_bold());
  EXPECT_EQ(b.at(0, 0).fg, red);
  EXPECT_EQ(b.at(0, 0).bg, blue);
  EXPECT_TRUE(b.at(1, 0).bold);
  EXPECT_FALSE(b.at(2, 0).bold);
  EXPECT_TRUE(b.at(2, 0).fg.terminal_default);
  // A style on a rectangle partly outside touches only what lies inside.
  b.set_style(Rect{2, 0, 50, 50}, Style{}.with_fg(red));
  EXPECT_EQ(b.at(2, 0).fg, red);
}

TEST(TuiBuffer, TinyAndEmptyBuffersDrawWhatFits) {
  Buffer zero(Rect{0, 0, 0, 0});
  zero.set_string(0, 0, "abc", 3, {});
  zero.set_style(Rect{0, 0, 9, 9}, Style{}.with_bold());
  EXPECT_TRUE(zero.cells().empty());
  Buffer one(Rect{0, 0, 1, 1});
  one.set_string(0, 0, "漢", 2, {});
  EXPECT_EQ(row(one, 0), " ");
  one.set_string(0, 0, "xy", 2, {});
  EXPECT_EQ(row(one, 0), "x");
}

}  // namespace
}  // namespace tolvane::tui::buffer_tests
