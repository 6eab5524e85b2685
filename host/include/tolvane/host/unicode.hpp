#pragma once
// The former home of the host's Unicode routines, kept only until its last users move to
// <tolvane/platform/text.hpp>, where the routines live now.

#include <tolvane/platform/text.hpp>

namespace tolvane::host::unicode {

using Decoded = platform::DecodedCodePoint;
using platform::append_utf8;
using platform::is_white_space;
using platform::valid_utf8;
[[nodiscard]] inline Decoded decode_at(std::string_view bytes, std::size_t i) {
  return platform::decode_utf8_at(bytes, i);
}

}  // namespace tolvane::host::unicode
