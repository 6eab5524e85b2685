#include "tolvane/tui/buffer.hpp"

#include <unicode/uchar.h>

#include "tolvane/platform/text.hpp"

namespace tolvane::tui {

int char_width(char32_t cp) {
  if (cp < 0x7F) return 1;
  auto c = static_cast<UChar32>(cp);
  auto category = u_charType(c);
  // Soft hyphen is a format character that terminals show as a hyphen.
  if ((category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK || category == U_FORMAT_CHAR) &&
      cp != 0xAD)
    return 0;
  // Hangul medial vowels and final consonants join the initial consonant before them.
  if (cp >= 0x1160 && cp <= 0x11FF) return 0;
  auto eaw = u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH);
  if (eaw == U_EA_WIDE || eaw == U_EA_FULLWIDTH) return 2;
  return 1;
}

std::size_t text_width(std::string_view text) {
  std::size_t col = 0;
  for (std::size_t i = 0; i < text.size();) {
    const platform::DecodedCodePoint decoded = platform::decode_utf8_at(text, i);
    i += decoded.length;
    const char32_t cp = decoded.code_point;
    if (cp == '\t')
      col = (col / 8 + 1) * 8;
    else if (platform::is_control(cp))
      col += 1;
    else
      col += static_cast<std::size_t>(char_width(cp));
  }
  return col;
}

Buffer::Buffer(Rect area) {
  resize(area);
}

void Buffer::resize(Rect area) {
  area_ = area;
  cells_.assign(area.area(), Cell{});
}

void Buffer::reset() {
  for (auto& c : cells_)
    c = Cell{};
}

void Buffer::set_style(Rect rect, const Style& style) {
  Rect r = rect.intersection(area_);
  for (std::uint16_t y = r.top(); y < r.bottom(); ++y)
    for (std::uint16_t x = r.left(); x < r.right(); ++x)
      at(x, y).apply(style);
}

void Buffer::blank_half(std::uint16_t x, std::uint16_t y) {
  at(x, y).symbol = " ";
}

void Buffer::put(std::uint16_t x, std::uint16_t y, std::string_view symbol, int width, const Style& style) {
  if (!area_.contains(x, y)) return;
  Cell& cell = at(x, y);
  // Overwriting the right half of a wide character leaves its left half a blank.
  if (cell.continuation() && x > area_.left()) blank_half(static_cast<std::uint16_t>(x - 1), y);
  std::uint16_t next = static_cast<std::uint16_t>(x + 1);
  bool has_next = next < area_.right();
  if (width == 2) {
    if (!has_next) return;
    Cell& right = at(next, y);
    // A wide character starting where our right half goes loses its own right half.
    if (!right.continuation() && next + 1 < area_.right() &&
        at(static_cast<std::uint16_t>(next + 1), y).continuation())
      blank_half(static_cast<std::uint16_t>(next + 1), y);
    cell.symbol.assign(symbol);
    cell.apply(style);
    right.symbol.clear();
    right.apply(style);
    return;
  }
  // A narrow character over the left half of a wide one leaves its right half a blank.
  if (has_next && at(next, y).continuation()) blank_half(next, y);
  cell.symbol.assign(symbol);
  cell.apply(style);
}

std::uint16_t Buffer::set_string(std::uint16_t x, std::uint16_t y, std::string_view text,
                                 std::size_t max_width, const Style& style, std::uint16_t tab_origin) {
  if (y < area_.top() || y >= area_.bottom() || x >= area_.right() || x < area_.left()) return x;
  const std::uint32_t limit = std::min<std::uint32_t>(area_.right(), std::uint32_t{x} + max_width);
  std::uint32_t col = x;
  std::string symbol;
  for (std::size_t i = 0; col < limit && i < text.size();) {
    const platform::DecodedCodePoint decoded = platform::decode_utf8_at(text, i);
    i += decoded.length;
    char32_t cp = decoded.code_point;
    if (cp == '\t') {
      std::uint32_t rel = col >= tab_origin ? col - tab_origin : 0;
      std::uint32_t stop = std::min(limit, col + (8 - rel % 8));
      for (; col < stop; ++col)
        put(static_cast<std::uint16_t>(col), y, " ", 1, style);
      continue;
    }
    if (platform::is_control(cp)) cp = 0xFFFD;
    int w = char_width(cp);
    if (w == 0) {
      // A mark joins the character before it; one with nothing before it in the row is dropped.
      if (col == area_.left()) continue;
      std::uint16_t px = static_cast<std::uint16_t>(col - 1);
      if (at(px, y).continuation() && px > area_.left()) --px;
      Cell& prev = at(px, y);
      if (prev.symbol.size() + decoded.length <= kMaxCellBytes) platform::append_utf8(prev.symbol, cp);
      continue;
    }
    if (col + static_cast<std::uint32_t>(w) > limit) {
      col = limit;  // so that text drawn after this cut does not fill the gap
      break;
    }
    symbol.clear();
    platform::append_utf8(symbol, cp);
    put(static_cast<std::uint16_t>(col), y, symbol, w, style);
    col += static_cast<std::uint32_t>(w);
  }
  return static_cast<std::uint16_t>(col);
}

std::vector<std::string> Buffer::lines() const {
  std::vector<std::string> out;
  for (std::uint16_t y = area_.top(); y < area_.bottom(); ++y) {
    std::string line;
    for (std::uint16_t x = area_.left(); x < area_.right(); ++x)
      line += at(x, y).symbol;
    out.push_back(std::move(line));
  }
  return out;
}

}  // namespace tolvane::tui
