#pragma once
// Unsigned decimal numbers in the form the host's tools print and accept: an optional leading '+', then
// digits only.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tolvane::host {

// The value of `text`; none when it has no digits, anything but digits after the sign, or a value above
// `max`.
[[nodiscard]] inline std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text,
                                                                         std::uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace tolvane::host
