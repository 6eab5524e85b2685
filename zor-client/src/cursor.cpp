/*
 * Turns an event cursor into eight bytes, most significant first, and back; the two functions undo
 * each other.
 */
#include <tolvane/zor-client/cursor.hpp>

namespace tolvane::zor_client {

std::string encode_cursor(std::int64_t cursor) {
  std::string bytes(8, '\0');
  // The shifts run on the unsigned value, so negative cursors survive too: 258 gives six zero
  // bytes, then 1 and 2, and -1 gives eight 0xff bytes.
  auto value = static_cast<std::uint64_t>(cursor);
  for (int i = 7; i >= 0; --i) {
    bytes[static_cast<std::size_t>(i)] = static_cast<char>(value & 0xff);
    value >>= 8;
  }
  return bytes;
}

std::optional<std::int64_t> decode_cursor(std::string_view bytes) {
  if (bytes.size() != 8) return std::nullopt;
  std::uint64_t value = 0;
  for (unsigned char c : bytes)
    value = (value << 8) | c;
  return static_cast<std::int64_t>(value);
}

}  // namespace tolvane::zor_client
