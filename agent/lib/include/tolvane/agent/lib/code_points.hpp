#pragma once
// A walk over the code points of UTF-8 text, for the checks that refuse a text by the characters in it.

#include <cstdint>
#include <string_view>

#include <unicode/utf8.h>

namespace tolvane::agent {

// Calls `visit` with each code point of the UTF-8 text until it returns true; a byte that does not start a
// well-formed sequence is passed as a negative value. True when `visit` stopped the walk.
template <typename Visit>
bool any_code_point(std::string_view text, Visit visit) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (visit(c)) return true;
  }
  return false;
}

}  // namespace tolvane::agent
