#pragma once
#include <cstddef>
#include <cstdint>

namespace tolvane::zor_proto::detail {

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
[[nodiscard]] bool valid_utf8(const std::uint8_t* p, std::size_t n);

}  // namespace tolvane::zor_proto::detail
