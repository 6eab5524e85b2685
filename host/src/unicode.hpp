#pragma once
// The little Unicode the host code needs: lossy UTF-8 decoding, encoding, and the White_Space property.

#include <string>
#include <string_view>

namespace tolvane::host::unicode {

// Decodes UTF-8, replacing each maximal invalid subsequence with U+FFFD.
[[nodiscard]] std::u32string decode_lossy(std::string_view bytes);
[[nodiscard]] std::string encode(std::u32string_view text);
[[nodiscard]] bool valid_utf8(std::string_view bytes);
// Characters with the Unicode White_Space property.
[[nodiscard]] bool is_white_space(char32_t c);
[[nodiscard]] std::u32string_view trim(std::u32string_view text);

}  // namespace tolvane::host::unicode
