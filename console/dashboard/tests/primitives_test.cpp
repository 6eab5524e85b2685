/*
 * Checks the text and drawing helpers that pages are put together from. The text helpers run
 * against tables of good, missing and mistyped JSON. The drawing helpers go through draw(), which
 * renders into a buffer in memory and hands back the cells with the cursor, and mostly through
 * draw_sizes(), which adds sizes too small for any layout and joins the results for one golden
 * file. The theme can be set just once in a process, so its test does that in a child process and
 * leaves the built-in colours to the other cases.
 */
#include "tolvane/dashboard/primitives.hpp"

#include <gtest/gtest.h>

#include "golden.hpp"
#include "tolvane/dashboard/colours.hpp"

namespace tolvane::dashboard::primitives_tests {
namespace {

using json::Value;

Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

// A wall clock standing on the last millisecond of a second, as the examples of ages count from.
constexpr std::int64_t kNow = 1'700'000'000'999;

// Ages are rounded down and hours are the largest unit, so two days read 48h. A time in the future
// counts as 0s. Zero is a valid time: 1700000000 / 3600 gives 472222 hours. Strings, fractions,
// negative numbers, null and arrays are not times.
TEST(Primitives, FormatAgeTable) {
  platform::FakeClock clock(kNow);
  struct Case {
    Value member;
    const char* text;
  };
  const std::vector<Case> cases = {
      {Value(kNow - 59'999), "59s ago"},
      {Value(kNow - 60'000), "1m ago"},
      {Value(kNow - 3'599'999), "59m ago"},
      {Value(kNow - 3'600'000), "1h ago"},
      {Value(kNow - 2 * 86'400'000), "48h ago"},
      {Value(kNow + 50'000), "0s ago"},
      {Value(kNow), "0s ago"},
      {Value(0), "472222h ago"},
      {Value("1700000000000"), "Not recorded"},
      {Value(-5), "Not recorded"},
      {Value(1.5), "Not recorded"},
      {Value(), "Not recorded"},
      {parse("[1]"), "Not recorded"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_age(c.member, clock), c.text) << json::write_compact(c.member);
}

TEST(Primitives, FormatAgeCountsWholeSecondsOfTheClock) {
  // On a whole second, 59 999 ms ago began in the second a minute back.
  platform::FakeClock whole(1'700'000'000'000);
  // The age is the difference of whole seconds, not of milliseconds: 1699999940001 falls in second
  // 1699999940, and 1700000000 less that is 60, which is a minute. Dividing the 59999 ms instead
  // would give 59s.
  EXPECT_EQ(format_age(Value(std::int64_t{1'700'000'000'000} - 59'999), whole), "1m ago");
  // With the clock before 1970 a member at 1000 ms is still in the future, so the age stays at 0s
  // instead of going negative.
  platform::FakeClock before_1970(-5'000);
  EXPECT_EQ(format_age(Value(1'000), before_1970), "0s ago");
}

// The prefix depends on journal.stalled being an object, and an empty one is enough, while true is
// not. The phase is looked up apart from that, so a stalled entry without a phase shows the prefix
// and a dash. An entry that is no object gives the dash alone.
TEST(Primitives, PhaseTextTable) {
  struct Case {
    const char* entry;
    const char* text;
  };
  const std::vector<Case> cases = {
      {R"({"phase":"waiting-ready","journal":{"stalled":{}}})", "Stalled · waiting-ready"},
      {R"({"phase":"waiting-ready","journal":{"stalled":{"since_unix_ms":5}}})", "Stalled · waiting-ready"},
      {R"({"phase":"waiting-ready","journal":{"stalled":true}})", "waiting-ready"},
      {R"({"phase":"waiting-ready","journal":null})", "waiting-ready"},
      {R"({"phase":"waiting-ready"})", "waiting-ready"},
      {R"({"journal":{"stalled":{}}})", "Stalled · —"},
      {R"({"journal":{"stalled":true}})", "—"},
      {R"({"phase":7})", "—"},
      {R"(null)", "—"},
      {R"(["phase"])", "—"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(phase_text(parse(c.entry)), c.text) << c.entry;
}

TEST(Primitives, TextOrDashAndMemberChains) {
  Value doc = parse(R"({"name":"app","empty":"","n":3,"nested":{"a":{"b":"deep"}}})");
  EXPECT_EQ(text_or_dash(doc, "name"), "app");
  // An empty string is a string and is shown as it is; the dash is for members that are missing or
  // of another type.
  EXPECT_EQ(text_or_dash(doc, "empty"), "");
  EXPECT_EQ(text_or_dash(doc, "n"), "—");
  EXPECT_EQ(text_or_dash(doc, "missing"), "—");
  // The value here is a string, not an object with a member called name, so the lookup finds
  // nothing.
  EXPECT_EQ(text_or_dash(Value("name"), "name"), "—");
  EXPECT_EQ(text_or_dash(member(member(doc, "nested"), "a"), "b"), "deep");
  // A lookup in something that is no object gives null, and a lookup in null gives null again.
  // Callers can therefore chain member() without checking each step.
  EXPECT_TRUE(member(member(member(doc, "n"), "x"), "y").is_null());
}

struct Drawn {
  tui::Buffer buf;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> cursor;
};

// The buffer is made before the frame, which draws into it. The cursor is read after f has run,
// because drawing is what sets it, and it is kept beside the cells since the frame ends with this
// function.
template <typename F>
Drawn draw(tui::Size size, F&& f) {
  Drawn d{tui::Buffer(tui::Rect{0, 0, size.width, size.height}), std::nullopt};
  tui::Frame frame(d.buf);
  f(frame, frame.area());
  d.cursor = frame.cursor();
  return d;
}

// Puts the wanted size first, then 3x2, 1x1 and 0x0, so one golden file holds the normal look and
// the cut-down ones. f is called four times and must not depend on state left by an earlier call.
template <typename F>
std::string draw_sizes(tui::Size size, F&& f) {
  std::string all;
  for (tui::Size s : {size, tui::Size{3, 2}, tui::Size{1, 1}, tui::Size{0, 0}}) {
    auto d = draw(s, f);
    if (!all.empty()) all += "\n";
    all += tui::golden::describe(d.buf, d.cursor);
  }
  return all;
}

TEST(Primitives, PanelGolden) {
  auto all = draw_sizes(tui::Size{16, 4}, [](tui::Frame& f, tui::Rect a) { f.render(panel("Routes"), a); });
  tui::golden::expect_golden("console/dashboard/tests/golden/panel.txt", all);
  // The border takes one cell on each side: 10x5 leaves 8x3, starting at 1,1.
  EXPECT_EQ(panel("x").inner(tui::Rect{0, 0, 10, 5}), (tui::Rect{1, 1, 8, 3}));
}

TEST(Primitives, StatCardGolden) {
  auto all = draw_sizes(tui::Size{18, 4}, [](tui::Frame& f, tui::Rect a) {
    stat_card(f, a, "Operations", "3 pending", "", colours().warning);
  });
  // The frames above have an empty last text; this one fills it and uses another colour, so the
  // file covers the card with and without that line.
  auto both = draw(tui::Size{18, 4}, [](tui::Frame& f, tui::Rect a) {
    stat_card(f, a, "Operations", "3 pending", "last 5s ago", colours().success);
  });
  all += "\n" + tui::golden::describe(both.buf);
  tui::golden::expect_golden("console/dashboard/tests/golden/stat_card.txt", all);
}

TEST(Primitives, InputFieldKeepsTheEndInViewAndPlacesTheCursor) {
  const std::string value = "abcdefghijklmnopqrstuvwxyz0123";  // 30 characters
  // Inner width 10: borders and one cell of padding on each side take 4 of 14.
  auto focused = draw(tui::Size{14, 3},
                      [&](tui::Frame& f, tui::Rect a) { input_field(f, a, "Token", value, "30", true); });
  // Nine of the ten inner cells hold the end of the value, and the tenth stays free for the
  // cursor. The second blank before the border is the padding.
  EXPECT_EQ(focused.buf.lines()[1], "│ v" + std::string("wxyz0123") + "  │");
  ASSERT_TRUE(focused.cursor);
  // One border cell, one of padding and nine characters put the cursor at column 11.
  EXPECT_EQ(*focused.cursor, (std::pair<std::uint16_t, std::uint16_t>{11, 1}));
  auto unfocused = draw(tui::Size{14, 3},
                        [&](tui::Frame& f, tui::Rect a) { input_field(f, a, "Token", value, "30", false); });
  EXPECT_FALSE(unfocused.cursor);
  // A short value: the cursor goes just behind it.
  auto shortv = draw(tui::Size{14, 3}, [&](tui::Frame& f, tui::Rect a) {
    // Eight characters but nine bytes, since é takes two in UTF-8. The cursor belongs at 2 + 8 =
    // 10; counting bytes would put it at 11.
    input_field(f, a, "DNS", "10.0.0.é", std::nullopt, true);
  });
  EXPECT_EQ(*shortv.cursor, (std::pair<std::uint16_t, std::uint16_t>{10, 1}));
  // Too small for an inner line: only what fits of the border, and no cursor.
  for (tui::Size s : {tui::Size{4, 3}, tui::Size{14, 2}, tui::Size{3, 2}, tui::Size{1, 1}, tui::Size{0, 0}}) {
    auto tiny = draw(s, [&](tui::Frame& f, tui::Rect a) { input_field(f, a, "Token", value, "30", true); });
    EXPECT_FALSE(tiny.cursor) << s.width << "x" << s.height;
  }
  // Inner width 1: nothing of the value fits beside the free cell, the cursor sits in that cell.
  auto one = draw(tui::Size{5, 3},
                  [&](tui::Frame& f, tui::Rect a) { input_field(f, a, "T", value, std::nullopt, true); });
  EXPECT_EQ(*one.cursor, (std::pair<std::uint16_t, std::uint16_t>{2, 1}));

  std::string all = tui::golden::describe(focused.buf, focused.cursor) + "\n" +
                    tui::golden::describe(unfocused.buf, unfocused.cursor) + "\n" +
                    draw_sizes(tui::Size{20, 3}, [&](tui::Frame& f, tui::Rect a) {
                      input_field(f, a, "Control plane", "https://zor.example", "default", true);
                    });
  tui::golden::expect_golden("console/dashboard/tests/golden/input_field.txt", all);
}

TEST(Primitives, SplitAreaIsTheToolkitSolver) {
  // The fixed bands take 2 + 3 + 2 = 7 of the 40 rows and the Min band gets the other 33, starting
  // at row 5.
  auto bands = split_area(tui::Rect{0, 0, 120, 40}, tui::Direction::Vertical,
                          {tui::Length(2), tui::Length(3), tui::Min(1), tui::Length(2)});
  ASSERT_EQ(bands.size(), 4u);
  EXPECT_EQ(bands[2], (tui::Rect{0, 5, 120, 33}));
  // These bands ask for at least 8 rows and there are 6. Which band gives way is left open here;
  // none may reach below the area.
  auto tiny = split_area(tui::Rect{0, 0, 120, 6}, tui::Direction::Vertical,
                         {tui::Length(2), tui::Length(3), tui::Min(1), tui::Length(2)});
  for (const auto& r : tiny)
    EXPECT_LE(r.bottom(), 6);
}

// Each exit code names the step that failed: 2 the first install, 3 a second install that was
// accepted or gave another message, 4 the theme or colours read back, 5 the colour in a drawn
// panel. Zero means that all of them held.
[[noreturn]] void install_twice_and_exit() {
  theme::Theme t = theme::default_theme();
  t.app_name = "Harbour";
  t.palette[static_cast<std::size_t>(theme::Role::Accent)] = theme::Rgb{1, 2, 3};
  if (!install_console_theme(t)) std::exit(2);
  auto again = install_console_theme(theme::default_theme());
  if (again || again.error() != "theme has already been initialized") std::exit(3);
  if (console_theme().app_name != "Harbour" || colours().accent != tui::Color::rgb(1, 2, 3)) std::exit(4);
  if (panel("x").titles.at(0).spans.at(0).style.fg != tui::Color::rgb(1, 2, 3)) std::exit(5);
  std::exit(0);
}

TEST(Primitives, ThemeCellIsSetOnce) {
  // In a child process: the cell is process-wide and the other cases draw in the built-in colours.
  EXPECT_EXIT(install_twice_and_exit(), ::testing::ExitedWithCode(0), "");
  // Checked in the parent: the theme installed by the child must not show up here.
  EXPECT_EQ(console_theme().app_name, "Merlow");
  EXPECT_EQ(colours().surface, tui::Color::rgb(0x4D, 0x2B, 0x41));
}

}  // namespace
}  // namespace tolvane::dashboard::primitives_tests
