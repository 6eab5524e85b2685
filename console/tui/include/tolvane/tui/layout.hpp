#pragma once
// The layout solver: an area cut along one direction into bands by constraints.
//
// Rules, in order:
// 1. Length(n) and the n of Min(n) are fixed; Percentage(p) wants p% of the whole and Ratio(a, b) wants
//    a/b of it, each rounded to the nearest cell, halves up.
// 2. When the fixed parts and the wanted shares fit, every band gets what it asked for, and the cells
//    left over go to the Min bands (evenly, the first ones taking one more when it does not divide);
//    with no Min band they stay unused after the last band.
// 3. When the shares do not fit beside the fixed parts, the shares get what is left, shared in
//    proportion to what they wanted, by cumulative rounding down, so they never add up to more.
// 4. When the fixed parts alone do not fit, the shares get nothing and the fixed parts are cut from the
//    last band back to the first until they fit.
// Bands are packed from the start of the area, with no margin or spacing; none leaves the area.

#include <cstdint>
#include <span>
#include <vector>

#include "tolvane/tui/geometry.hpp"

namespace tolvane::tui {

enum class Direction : std::uint8_t { Horizontal, Vertical };

struct Constraint {
  enum class Kind : std::uint8_t { Length, Min, Percentage, Ratio };
  Kind kind = Kind::Length;
  std::uint32_t a = 0;
  std::uint32_t b = 1;

  friend bool operator==(const Constraint&, const Constraint&) = default;
};

[[nodiscard]] constexpr Constraint Length(std::uint32_t n) {
  return {Constraint::Kind::Length, n, 1};
}
[[nodiscard]] constexpr Constraint Min(std::uint32_t n) {
  return {Constraint::Kind::Min, n, 1};
}
[[nodiscard]] constexpr Constraint Percentage(std::uint32_t p) {
  return {Constraint::Kind::Percentage, p, 100};
}
[[nodiscard]] constexpr Constraint Ratio(std::uint32_t a, std::uint32_t b) {
  return {Constraint::Kind::Ratio, a, b};
}

// The band sizes along a length of `total` cells.
[[nodiscard]] std::vector<std::uint16_t> solve_lengths(std::uint16_t total,
                                                       std::span<const Constraint> constraints);

// One rectangle per constraint, in order.
[[nodiscard]] std::vector<Rect> split(Rect area, Direction direction,
                                      std::span<const Constraint> constraints);
[[nodiscard]] inline std::vector<Rect> split(Rect area, Direction direction,
                                             std::initializer_list<Constraint> c) {
  return split(area, direction, std::span<const Constraint>(c.begin(), c.size()));
}

}  // namespace tolvane::tui
