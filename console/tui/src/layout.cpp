/*
 * Divides a length among constraints and cuts a rectangle into adjoining pieces along one axis.
 * Fixed and minimum sizes are served first, proportional ones share what is left, and any spare
 * goes to the minimums. The sizes never add up to more than the total, so the final narrowing to
 * 16 bits loses nothing.
 */
#include "tolvane/tui/layout.hpp"

#include <numeric>

namespace tolvane::tui {

std::vector<std::uint16_t> solve_lengths(std::uint16_t total, std::span<const Constraint> constraints) {
  const std::size_t n = constraints.size();
  std::vector<std::uint64_t> fixed(n, 0), wanted(n, 0);
  std::uint64_t fixed_sum = 0, wanted_sum = 0;
  std::size_t mins = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Constraint& c = constraints[i];
    switch (c.kind) {
      case Constraint::Kind::Length:
        fixed[i] = c.a;
        break;
      case Constraint::Kind::Min:
        fixed[i] = c.a;
        ++mins;
        break;
      case Constraint::Kind::Percentage:
      case Constraint::Kind::Ratio: {
        // The share is capped at the whole and rounded to nearest, halves up: 1/3 of 10 gives 3,
        // 1/2 of 5 gives 3. A zero denominator gives 0.
        std::uint64_t num = std::uint64_t{total} * std::min<std::uint64_t>(c.a, c.b == 0 ? 0 : c.b);
        wanted[i] = c.b == 0 ? 0 : (2 * num + c.b) / (2 * std::uint64_t{c.b});
        break;
      }
    }
    fixed_sum += fixed[i];
    wanted_sum += wanted[i];
  }

  std::vector<std::uint64_t> size(n, 0);
  if (fixed_sum >= total) {
    std::uint64_t over = fixed_sum - total;
    size = fixed;
    // Too little room: cut from the last backwards, so 6, 4, 3 in 10 become 6, 4, 0.
    for (std::size_t i = n; i-- > 0 && over > 0;) {
      std::uint64_t cut = std::min(size[i], over);
      size[i] -= cut;
      over -= cut;
    }
  } else {
    std::uint64_t room = total - fixed_sum;
    size = fixed;
    if (wanted_sum <= room) {
      for (std::size_t i = 0; i < n; ++i)
        size[i] += wanted[i];
      std::uint64_t spare = room - wanted_sum;
      if (mins > 0) {
        // A spare of 7 over two minimums gives 4 and 3.
        std::uint64_t each = spare / mins, extra = spare % mins;
        for (std::size_t i = 0; i < n; ++i) {
          if (constraints[i].kind != Constraint::Kind::Min) continue;
          size[i] += each + (extra > 0 ? 1 : 0);
          if (extra > 0) --extra;
        }
      }
    } else {
      std::uint64_t cum = 0, given = 0;
      for (std::size_t i = 0; i < n; ++i) {
        if (wanted[i] == 0) continue;
        cum += wanted[i];
        // Rounding the running total instead of each share makes the shares fill the room exactly:
        // three wishes of 5 in 10 get 3, 3 and 4.
        std::uint64_t upto = room * cum / wanted_sum;
        size[i] += upto - given;
        given = upto;
      }
    }
  }
  std::vector<std::uint16_t> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::uint16_t>(size[i]);
  return out;
}

std::vector<Rect> split(Rect area, Direction direction, std::span<const Constraint> constraints) {
  const bool horizontal = direction == Direction::Horizontal;
  auto sizes = solve_lengths(horizontal ? area.width : area.height, constraints);
  std::vector<Rect> out;
  out.reserve(sizes.size());
  std::uint16_t pos = horizontal ? area.x : area.y;
  for (auto s : sizes) {
    if (horizontal)
      out.push_back(Rect{pos, area.y, s, area.height});
    else
      out.push_back(Rect{area.x, pos, area.width, s});
    pos = sat_add(pos, s);
  }
  return out;
}

}  // namespace tolvane::tui
