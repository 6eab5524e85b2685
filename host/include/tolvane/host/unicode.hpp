#pragma once
// The little Unicode the host code and the agent need: lossy UTF-8 decoding, encoding, and the White_Space
// property.

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvane::host::unicode {

// One code point decoded from UTF-8 at `bytes[i]`: its value and length, or U+FFFD with the length of the
// maximal subpart of a well-formed sequence that starts there (at least 1), as the Unicode standard
// recommends for replacement.
struct Decoded {
  char32_t code_point;
  std::size_t length;
  bool valid;  // false for a replacement of ill-formed bytes
};
[[nodiscard]] Decoded decode_at(std::string_view bytes, std::size_t i);

// Decodes UTF-8, replacing each maximal invalid subsequence with U+FFFD.
[[nodiscard]] std::u32string decode_lossy(std::string_view bytes);
void append_utf8(std::string& out, char32_t c);
[[nodiscard]] std::string encode(std::u32string_view text);
[[nodiscard]] bool valid_utf8(std::string_view bytes);
// Characters with the Unicode White_Space property.
[[nodiscard]] bool is_white_space(char32_t c);
[[nodiscard]] std::u32string_view trim(std::u32string_view text);

}  // namespace tolvane::host::unicode
