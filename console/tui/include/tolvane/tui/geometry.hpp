#pragma once
// Rectangles of terminal cells. Arithmetic saturates at the edges of the 16-bit range and at zero, so an
// area that is too small shrinks to nothing instead of wrapping around.

#include <algorithm>
#include <cstdint>

namespace tolvane::tui {

struct Size {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct Margin {
  std::uint16_t horizontal = 0;
  std::uint16_t vertical = 0;
};

[[nodiscard]] constexpr std::uint16_t sat_add(std::uint16_t a, std::uint32_t b) {
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(a + b, 0xFFFF));
}
[[nodiscard]] constexpr std::uint16_t sat_sub(std::uint16_t a, std::uint32_t b) {
  return a > b ? static_cast<std::uint16_t>(a - b) : 0;
}

struct Rect {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;

  friend bool operator==(const Rect&, const Rect&) = default;

  [[nodiscard]] constexpr std::uint16_t left() const { return x; }
  [[nodiscard]] constexpr std::uint16_t top() const { return y; }
  // One past the last column and row, saturating.
  [[nodiscard]] constexpr std::uint16_t right() const { return sat_add(x, width); }
  [[nodiscard]] constexpr std::uint16_t bottom() const { return sat_add(y, height); }
  [[nodiscard]] constexpr std::uint32_t area() const { return std::uint32_t{width} * height; }
  [[nodiscard]] constexpr bool empty() const { return width == 0 || height == 0; }

  // The rectangle less `m` cells on each side; zero-sized (at the centre of what was left) when the
  // margins take everything.
  [[nodiscard]] constexpr Rect inner(Margin m) const {
    if (width < 2u * m.horizontal || height < 2u * m.vertical) return Rect{x, y, 0, 0};
    return Rect{sat_add(x, m.horizontal), sat_add(y, m.vertical),
                static_cast<std::uint16_t>(width - 2 * m.horizontal),
                static_cast<std::uint16_t>(height - 2 * m.vertical)};
  }

  [[nodiscard]] constexpr Rect intersection(const Rect& o) const {
    std::uint16_t l = std::max(left(), o.left()), t = std::max(top(), o.top());
    std::uint16_t r = std::min(right(), o.right()), b = std::min(bottom(), o.bottom());
    return Rect{l, t, static_cast<std::uint16_t>(r > l ? r - l : 0),
                static_cast<std::uint16_t>(b > t ? b - t : 0)};
  }

  [[nodiscard]] constexpr bool contains(std::uint16_t cx, std::uint16_t cy) const {
    return cx >= left() && cx < right() && cy >= top() && cy < bottom();
  }
};

}  // namespace tolvane::tui
