#pragma once
// UTF-8 validity and Unicode white-space trimming for the join token.

#include <string_view>

namespace tolvane::zor_client::text {

[[nodiscard]] bool valid_utf8(std::string_view bytes) noexcept;
// Strips characters with the Unicode White_Space property from both ends of valid UTF-8.
[[nodiscard]] std::string_view trim_white_space(std::string_view text) noexcept;

}  // namespace tolvane::zor_client::text
