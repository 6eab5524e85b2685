/*
 * Checks how a length is shared among constraints and how the resulting bands are laid over a
 * rectangle. A table fixes exact sizes from solve_lengths, and small cases pin down where split
 * puts its bands and how rectangle arithmetic behaves at its limits. A random run then checks
 * general properties of split; it compares no exact share sizes, so the table is the place to read
 * the sharing rules.
 */
#include "tolvane/tui/layout.hpp"

#include <random>

#include <gtest/gtest.h>

namespace tolvane::tui::layout_tests {
namespace {

struct Case {
  const char* name;
  std::uint16_t total;
  std::vector<Constraint> constraints;
  std::vector<std::uint16_t> sizes;
};

TEST(TuiLayout, SolverTable) {
  // Percentages are of the whole total: 50% of 20 is 10 although Length(2) comes first. A third of
  // 71 rounds to 24; three of them make 72, and the expected 23, 24, 24 brings that back to 71.
  // Min bands get what is left, so two Min(1) on 5 split the 3 spare cells 2 and 1.
  const std::vector<Case> cases = {
      {"dashboard bands with room: Min takes the rest",
       10,
       {Length(2), Length(3), Min(1), Length(2)},
       {2, 3, 3, 2}},
      {"dashboard bands on 5 rows: cut from the last band back",
       5,
       {Length(2), Length(3), Min(1), Length(2)},
       {2, 3, 0, 0}},
      {"nothing to share", 0, {Length(2), Min(1), Percentage(50)}, {0, 0, 0}},
      {"percentages that add up", 100, {Percentage(34), Percentage(33), Percentage(33)}, {34, 33, 33}},
      {"thirds round down and leave a cell unused",
       70,
       {Ratio(1, 3), Ratio(1, 3), Ratio(1, 3)},
       {23, 23, 23}},
      {"thirds rounding up past the total share by cumulative rounding",
       71,
       {Ratio(1, 3), Ratio(1, 3), Ratio(1, 3)},
       {23, 24, 24}},
      {"halves round up: 2.5 wants 3", 5, {Percentage(50), Length(2)}, {3, 2}},
      {"two halves of an odd total", 5, {Percentage(50), Percentage(50)}, {2, 3}},
      {"title and state word", 40, {Min(0), Length(17)}, {23, 17}},
      {"state word wider than the line", 10, {Min(0), Length(17)}, {0, 10}},
      {"Min minimum is kept before it grows", 3, {Length(3), Min(3)}, {3, 0}},
      {"spare cells shared by the Min bands, first ones first", 5, {Min(1), Min(1)}, {3, 2}},
      {"length, share and Min", 20, {Length(2), Percentage(50), Min(1)}, {2, 10, 8}},
      {"series table widths", 100, {Percentage(43), Length(14), Length(12), Min(10)}, {43, 14, 12, 31}},
      {"a ratio over zero wants nothing", 10, {Ratio(1, 0), Min(0)}, {0, 10}},
      {"a percentage over 100 wants the whole", 10, {Percentage(150)}, {10}},
      {"shares squeezed by lengths", 10, {Length(6), Percentage(50), Percentage(50)}, {6, 2, 2}},
      {"enrol form header", 1, {Length(1), Min(0)}, {1, 0}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(solve_lengths(c.total, c.constraints), c.sizes) << c.name;
}

TEST(TuiLayout, SplitPlacesBandsFromTheStartAlongTheDirection) {
  auto v = split(Rect{2, 3, 10, 10}, Direction::Vertical, {Length(2), Min(1), Length(2)});
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0], (Rect{2, 3, 10, 2}));
  // 10 rows less the two lengths of 2 leave 6 for Min, and each y is the previous y plus its
  // height: 3, 5, 11.
  EXPECT_EQ(v[1], (Rect{2, 5, 10, 6}));
  EXPECT_EQ(v[2], (Rect{2, 11, 10, 2}));
  // Lengths do not stretch: 6 of the 10 columns are used and the last 4 belong to no band.
  auto h = split(Rect{2, 3, 10, 4}, Direction::Horizontal, {Length(3), Length(3)});
  EXPECT_EQ(h[0], (Rect{2, 3, 3, 4}));
  EXPECT_EQ(h[1], (Rect{5, 3, 3, 4}));
}

TEST(TuiLayout, RectangleArithmeticSaturates) {
  EXPECT_EQ((Rect{0, 0, 1, 1}.inner(Margin{1, 1})), (Rect{0, 0, 0, 0}));
  // A margin of 1 takes two cells from each dimension: 3×2 becomes 1×0 with its corner moved to
  // 5,5.
  EXPECT_EQ((Rect{4, 4, 3, 2}.inner(Margin{1, 1})), (Rect{5, 5, 1, 0}));
  // 65530 + 100 is 65630, which 16 bits would wrap to 94.
  EXPECT_EQ((Rect{65530, 65530, 100, 100}.right()), 65535);
  EXPECT_TRUE((Rect{0, 0, 5, 5}.intersection(Rect{10, 10, 5, 5})).empty());
  EXPECT_EQ((Rect{0, 0, 5, 5}.intersection(Rect{3, 3, 5, 5})), (Rect{3, 3, 2, 2}));
  EXPECT_EQ(sat_sub(2, 5), 0);
  EXPECT_EQ(sat_add(65000, 1000), 65535);
}

// Whatever the constraints, the bands are in order, touch, and never leave the area.
TEST(TuiLayout, RandomConstraintsNeverLeaveTheArea) {
  // The fixed seed repeats the same rounds on each run of a build, so a failure can be reproduced.
  std::mt19937 rng(55);
  for (int round = 0; round < 3000; ++round) {
    Rect area{static_cast<std::uint16_t>(rng() % 50), static_cast<std::uint16_t>(rng() % 50),
              static_cast<std::uint16_t>(rng() % 120), static_cast<std::uint16_t>(rng() % 40)};
    std::vector<Constraint> cs;
    for (int i = 0, n = 1 + static_cast<int>(rng() % 6); i < n; ++i) {
      switch (rng() % 4) {
        case 0:
          cs.push_back(Length(rng() % 80));
          break;
        case 1:
          cs.push_back(Min(rng() % 30));
          break;
        case 2:
          cs.push_back(Percentage(rng() % 120));
          break;
        default:
          cs.push_back(Ratio(rng() % 5, rng() % 5));
          break;
      }
    }
    auto dir = rng() % 2 ? Direction::Horizontal : Direction::Vertical;
    auto rects = split(area, dir, cs);
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < rects.size(); ++i) {
      const Rect& r = rects[i];
      // An empty band is not tested for containment, but it still has to touch its neighbours
      // below.
      if (!r.empty()) {
        EXPECT_EQ(r.intersection(area), r);
      }
      // Summed in 32 bits, so sizes that overrun the area cannot wrap back to a small total.
      sum += dir == Direction::Horizontal ? r.width : r.height;
      if (i > 0) {
        const Rect& p = rects[i - 1];
        EXPECT_EQ(dir == Direction::Horizontal ? r.x : r.y,
                  dir == Direction::Horizontal ? p.right() : p.bottom());
      }
    }
    // Lengths (and the minimum of Min) are honoured whenever the fixed parts fit.
    std::uint32_t fixed = 0, total = dir == Direction::Horizontal ? area.width : area.height;
    for (const auto& c : cs)
      if (c.kind == Constraint::Kind::Length || c.kind == Constraint::Kind::Min) fixed += c.a;
    // When the fixed parts do not fit, bands are cut and these sizes no longer hold: Length(3) and
    // Min(3) on 3 give 3 and 0.
    if (fixed <= total)
      for (std::size_t i = 0; i < cs.size(); ++i) {
        auto got = dir == Direction::Horizontal ? rects[i].width : rects[i].height;
        if (cs[i].kind == Constraint::Kind::Length) {
          EXPECT_EQ(got, cs[i].a);
        }
        if (cs[i].kind == Constraint::Kind::Min) {
          EXPECT_GE(got, cs[i].a);
        }
      }
    // Less than the whole is allowed, as with three thirds of 70, which use 69.
    EXPECT_LE(sum, dir == Direction::Horizontal ? area.width : area.height);
  }
}

}  // namespace
}  // namespace tolvane::tui::layout_tests
