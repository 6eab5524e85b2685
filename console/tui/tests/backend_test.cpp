/*
 * Checks the bytes a Terminal writes to an in-memory output. One test feeds them to a virtual
 * terminal and compares its screen with the frame, over random content and sizes; the others look
 * for exact escape sequences in out.last. What a draw writes depends on the frame drawn before it,
 * so the order of draws within a test matters.
 */
#include <random>

#include <gtest/gtest.h>

#include "memory_output.hpp"
#include "tolvane/harness/vterm.hpp"
#include "tolvane/tui/terminal.hpp"
#include "tolvane/tui/text.hpp"

namespace tolvane::tui::backend_tests {
namespace {

using harness::VirtualTerminal;
using testing::MemoryOutput;

// An empty result stands for the terminal's default colour, which keeps it distinct from black.
std::optional<harness::VtermRgb> rgb_of(const Color& c) {
  if (c.terminal_default) return std::nullopt;
  return harness::VtermRgb{c.r, c.g, c.b};
}

// Every cell of the buffer as the independent terminal shows it.
void expect_screen_matches(const VirtualTerminal& vt, const Buffer& buf, const std::string& context) {
  const Rect a = buf.area();
  // A failed ASSERT leaves only this function, not the test that called it; the caller looks at
  // HasFailure to stop. With differing sizes the cell by cell comparison would make no sense.
  ASSERT_EQ(vt.columns(), a.width);
  ASSERT_EQ(vt.rows(), a.height);
  // Stops after five mismatches, so one broken frame does not flood the log.
  int mismatches = 0;
  for (std::uint16_t y = 0; y < a.height && mismatches < 5; ++y) {
    for (std::uint16_t x = 0; x < a.width && mismatches < 5; ++x) {
      const Cell& want = buf.at(x, y);
      auto got = vt.cell(x, y);
      bool ok;
      // The right half of a wide character has no text of its own to compare. The terminal must
      // report width 0 there and width 2 in the cell to its left.
      if (want.continuation()) {
        ok = got.width == 0 && x > 0 && vt.cell(static_cast<std::uint16_t>(x - 1), y).width == 2;
      } else {
        ok = got.text == want.symbol && got.bold == want.bold && got.fg == rgb_of(want.fg) &&
             got.bg == rgb_of(want.bg);
      }
      if (!ok) {
        ++mismatches;
        ADD_FAILURE() << context << ": cell " << x << "," << y << " wants '" << want.symbol << "' bold "
                      << want.bold << " but the terminal shows '" << got.text << "' width " << got.width
                      << " bold " << got.bold;
      }
    }
  }
}

// Mixes narrow and wide characters, combining marks, control sequences and malformed UTF-8, so
// that random joins of them reach the edge cases.
const std::vector<std::string>& pieces() {
  static const std::vector<std::string> p = {
      "a",
      "Z",
      "0",
      " ",
      "─",
      "│",
      "╭",
      "●",
      "é",
      "漢",
      "字",
      "日本",
      "Ａ",
      "e\xcc\x81",
      "a\xcc\x88\xcc\x81",
      "漢\xcc\x81",
      "\x1b]0;title\x07",
      "\x1b]52;c;eA==\x07",
      "\x1b[2J",
      "\t",
      "\n",
      "\r",
      "\x7f",
      "\xc2\x9b",
      "\xff",
      "—",
      "·",
  };
  return p;
}

Color random_color(std::mt19937& rng) {
  if (rng() % 4 == 0) return Color::reset();
  // A few colours, so runs of one style happen.
  static constexpr std::uint8_t kLevels[] = {0x00, 0x28, 0x94, 0xFF};
  return Color::rgb(kLevels[rng() % 4], kLevels[rng() % 4], kLevels[rng() % 4]);
}

// Draws up to 39 texts over one another at random places and widths, so wide characters get cut at
// edges and half overwritten.
void random_frame(std::mt19937& rng, Frame& f) {
  Buffer& b = f.buffer();
  const Rect a = b.area();
  // Must come before the draws below, which take remainders by the width and height.
  if (a.empty()) return;
  if (rng() % 2) b.set_style(Rect{0, 0, a.width, a.height}, Style{}.with_bg(random_color(rng)));
  for (int i = 0, n = static_cast<int>(rng() % 40); i < n; ++i) {
    std::string text;
    for (int j = 0, m = 1 + static_cast<int>(rng() % 12); j < m; ++j)
      text += pieces()[rng() % pieces().size()];
    Style st;
    if (rng() % 2) st.fg = random_color(rng);
    if (rng() % 3 == 0) st.bg = random_color(rng);
    st.bold = rng() % 4 == 0;
    auto x = static_cast<std::uint16_t>(rng() % a.width), y = static_cast<std::uint16_t>(rng() % a.height);
    // The added one lets the limit reach the full width; zero is possible too.
    b.set_string(x, y, text, rng() % (a.width + 1u), st);
  }
  if (rng() % 3 == 0)
    f.set_cursor(static_cast<std::uint16_t>(rng() % a.width), static_cast<std::uint16_t>(rng() % a.height));
}

// The backend's bytes, fed to libvterm, give exactly the cells of each frame, over random frames and
// resizes; and no byte of the drawn texts acts on the terminal (no title, no bell).
TEST(TuiBackend, RandomFramesAndResizesMatchAnIndependentTerminal) {
  // The fixed seed makes a failing frame come up again on the next run.
  std::mt19937 rng(1055);
  Size size{40, 12};
  MemoryOutput out(size);
  VirtualTerminal vt(size.width, size.height);
  auto term = Terminal::create(out);
  ASSERT_TRUE(term);
  for (int frame = 0; frame < 400; ++frame) {
    // Resizes at frames 36, 73, 110 and so on. The output and the virtual terminal change together
    // before the draw, so both have the size the frame is drawn for.
    if (frame % 37 == 36) {
      static constexpr Size kSizes[] = {{40, 12}, {1, 1}, {3, 2}, {80, 3}, {17, 30}, {2, 5}};
      size = kSizes[rng() % std::size(kSizes)];
      out.set_size(size);
      vt.resize(size.width, size.height);
    }
    std::optional<std::pair<std::uint16_t, std::uint16_t>> cursor;
    out.last.clear();
    ASSERT_TRUE(term->draw([&](Frame& f) {
      random_frame(rng, f);
      cursor = f.cursor();
    }));
    // The virtual terminal keeps its screen between frames, so a cell the backend wrongly takes as
    // unchanged shows up as a mismatch.
    vt.feed(out.last);
    expect_screen_matches(vt, term->last_frame(), "frame " + std::to_string(frame));
    EXPECT_EQ(vt.cursor_visible(), cursor.has_value()) << "frame " << frame;
    if (cursor) {
      EXPECT_EQ(vt.cursor(), (std::pair<int, int>{cursor->first, cursor->second})) << "frame " << frame;
    }
    // Later frames build on this screen and would only repeat the failure.
    if (HasFailure()) break;
  }
  EXPECT_EQ(vt.titles_set(), 0);
  EXPECT_EQ(vt.bells(), 0);
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. The output must
// outlive the terminal, which writes to it again when destroyed.
Terminal make(MemoryOutput& out) {
  auto t = Terminal::create(out);
  EXPECT_TRUE(t);
  return std::move(*t);
}

TEST(TuiBackend, AnUnchangedFrameWritesNothingAndAOneLineChangeOnlyThatLine) {
  MemoryOutput out(Size{80, 24});
  auto term = make(out);
  // The inner lambda holds a view of the text, which is fine for the string literals passed here.
  auto page = [](std::string_view changing) {
    return [changing](Frame& f) {
      f.buffer().set_style(
          f.area(), Style{}.with_bg(Color::rgb(0x28, 0x16, 0x22)).with_fg(Color::rgb(0xFF, 0xEF, 0xF8)));
      for (std::uint16_t y = 0; y < 24; ++y)
        f.buffer().set_string(0, y, "line of text number " + std::to_string(y), 80, {});
      f.buffer().set_string(0, 10, changing, 80, Style{}.with_fg(Color::rgb(0x83, 0xD6, 0xB5)));
    };
  };
  ASSERT_TRUE(term.draw(page("abcde")));
  EXPECT_TRUE(out.last.starts_with("\x1b[0m\x1b[2J"));
  ASSERT_TRUE(term.draw(page("abcde")));
  EXPECT_EQ(out.last, "");
  ASSERT_TRUE(term.draw(page("aXcYe")));
  // One move, the colour once, the changed letters, and the unchanged one between them written again
  // (cheaper than a move).
  EXPECT_EQ(out.last, "\x1b[11;2H\x1b[38;2;131;214;181mXcY");
}

TEST(TuiBackend, AfterAWideCharacterOrMarksTheCursorIsPlacedAgain) {
  MemoryOutput out(Size{10, 1});
  auto term = make(out);
  ASSERT_TRUE(term.draw([](Frame& f) { f.buffer().set_string(0, 0, "漢a e\xcc\x81z", 10, {}); }));
  // A terminal counting 漢 as one column, or the mark as one, still puts a and z where they belong.
  EXPECT_NE(out.last.find("漢\x1b[1;3Ha"), std::string::npos) << out.last;
  // 漢 takes columns 0 and 1, a is at 2, the space at 3 and the marked e at 4, so z belongs at 5,
  // which the terminal counts as 6.
  EXPECT_NE(out.last.find("e\xcc\x81\x1b[1;6Hz"), std::string::npos) << out.last;
}

TEST(TuiBackend, ResizeRedrawsEverythingAndAFailedWriteToo) {
  MemoryOutput out(Size{10, 2});
  auto term = make(out);
  auto draw = [](Frame& f) { f.buffer().set_string(0, 0, "abc", 10, {}); };
  ASSERT_TRUE(term.draw(draw));
  out.set_size(Size{6, 3});
  // The new size is picked up by the draw itself; nothing else tells the terminal about it.
  ASSERT_TRUE(term.draw(draw));
  EXPECT_TRUE(out.last.starts_with("\x1b[0m\x1b[2J")) << out.last;
  EXPECT_EQ(term.size(), (Size{6, 3}));
  // Only the next write fails. The draw after it has the same content, yet must send the whole
  // screen and not an empty difference.
  out.fail_next_write = true;
  EXPECT_FALSE(term.draw(draw));
  ASSERT_TRUE(term.draw(draw));
  EXPECT_TRUE(out.last.starts_with("\x1b[0m\x1b[2J")) << "what reached the screen is unknown";
}

TEST(TuiBackend, CursorShownWhereAFramePutsItAndHiddenOtherwise) {
  MemoryOutput out(Size{10, 3});
  {
    // The inner scope destroys the terminal while the output lives on, so what its destructor
    // writes can be checked.
    auto term = make(out);
    ASSERT_TRUE(term.draw([](Frame& f) { f.set_cursor(4, 2); }));
    EXPECT_TRUE(out.last.ends_with("\x1b[3;5H\x1b[?25h")) << out.last;
    ASSERT_TRUE(term.draw([](Frame&) {}));
    EXPECT_EQ(out.last, "\x1b[?25l");
    // A cursor outside the frame is not placed.
    ASSERT_TRUE(term.draw([](Frame& f) { f.set_cursor(10, 0); }));
    EXPECT_EQ(out.last, "");
    // Cleared so that the last check sees only the destructor's bytes.
    out.last.clear();
  }
  EXPECT_EQ(out.last, "\x1b[?25h") << "the terminal object shows the cursor it hid";
}

TEST(TuiBackend, ZeroSizedTerminalDrawsNothingButTheClear) {
  MemoryOutput out(Size{0, 0});
  auto term = make(out);
  ASSERT_TRUE(term.draw([](Frame& f) {
    f.buffer().set_string(0, 0, "x", 5, {});
    f.set_cursor(0, 0);
  }));
  // The cursor asked for at 0,0 lies outside an empty frame, so it is hidden.
  EXPECT_EQ(out.last, "\x1b[0m\x1b[2J\x1b[?25l");
}

}  // namespace
}  // namespace tolvane::tui::backend_tests

namespace tolvane::tui::backend_tests {
namespace {

// The dashboard's colours are the theme's, always 24-bit: what the environment says of colour changes
// nothing.
TEST(TuiBackend, ColoursStay24BitWhateverTheEnvironmentSays) {
  ::setenv("NO_COLOR", "1", 1);
  ::setenv("TERM", "dumb", 1);
  ::setenv("COLORTERM", "", 1);
  // The variables are set before the terminal is created, so creation and drawing both run under
  // them. They stay set for the rest of the process.
  MemoryOutput out(Size{4, 1});
  auto term = make(out);
  ASSERT_TRUE(term.draw([](Frame& f) {
    f.buffer().set_string(
        0, 0, "ok", 4, Style{}.with_fg(Color::rgb(0xFF, 0x79, 0xC9)).with_bg(Color::rgb(0x28, 0x16, 0x22)));
  }));
  EXPECT_NE(out.last.find("\x1b[38;2;255;121;201;48;2;40;22;34mok"), std::string::npos) << out.last;
}

}  // namespace
}  // namespace tolvane::tui::backend_tests
