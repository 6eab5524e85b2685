#include <array>
#include <cstdint>
#include <optional>

#include <arpa/inet.h>

#include <tolvane/local-api/address.hpp>
#include <tolvane/platform/socket_address.hpp>

namespace tolvane::local_api {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point of a well-formed UTF-8 sequence of `length` bytes at `s`, or none.
std::optional<char32_t> decode(std::string_view s) {
  auto b0 = static_cast<unsigned char>(s[0]);
  if (s.size() == 1) return b0 < 0x80 ? std::optional<char32_t>(b0) : std::nullopt;
  char32_t cp = b0 & (0x7F >> s.size());
  for (std::size_t k = 1; k < s.size(); ++k) {
    auto c = static_cast<unsigned char>(s[k]);
    if ((c & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (c & 0x3F);
  }
  return cp;
}

std::size_t sequence_length(unsigned char b) {
  return b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
}

// Strips white space at both ends; bytes that are not white space (valid or not) stop the stripping.
std::string_view trim(std::string_view text) {
  while (!text.empty()) {
    std::size_t len = sequence_length(static_cast<unsigned char>(text[0]));
    if (len == 0 || len > text.size()) break;
    auto cp = decode(text.substr(0, len));
    if (!cp || !is_white_space(*cp)) break;
    text.remove_prefix(len);
  }
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    std::string_view last = text.substr(start);
    if (sequence_length(static_cast<unsigned char>(last[0])) != last.size()) break;
    auto cp = decode(last);
    if (!cp || !is_white_space(*cp)) break;
    text.remove_suffix(last.size());
  }
  return text;
}

bool unreachable_v4(const std::array<std::uint8_t, 4>& a) {
  return a[0] == 0 || a[0] == 127 || a[0] >= 224 || (a[0] == 169 && a[1] == 254);
}

bool unreachable_v6(const std::array<std::uint8_t, 16>& a) {
  bool all_zero_prefix = true;
  for (int i = 0; i < 15; ++i)
    if (a[i] != 0) all_zero_prefix = false;
  if (all_zero_prefix && (a[15] == 0 || a[15] == 1)) return true;  // :: and ::1
  if (a[0] == 0xFF) return true;                                   // multicast ff00::/8
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return true;          // link-local fe80::/10
  bool mapped = true;                                              // ::ffff:0:0/96
  for (int i = 0; i < 10; ++i)
    if (a[i] != 0) mapped = false;
  return mapped && a[10] == 0xFF && a[11] == 0xFF;
}

}  // namespace

std::expected<std::string, std::string> validate_dns_ip(std::string_view text) {
  const std::string address(trim(text));
  // inet_pton takes exactly four decimal parts without leading zeros for IPv4 and the RFC 4291 text
  // forms for IPv6, with no brackets, zone or port.
  if (address.find('\0') != std::string::npos) return std::unexpected(std::string(kInvalidDnsIpMessage));
  std::array<std::uint8_t, 4> v4{};
  if (::inet_pton(AF_INET, address.c_str(), v4.data()) == 1) {
    if (unreachable_v4(v4)) return std::unexpected(std::string(kUnreachableDnsIpMessage));
    return platform::SocketAddress::v4(v4, 0).address_text();
  }
  std::array<std::uint8_t, 16> v6{};
  if (::inet_pton(AF_INET6, address.c_str(), v6.data()) == 1) {
    if (unreachable_v6(v6)) return std::unexpected(std::string(kUnreachableDnsIpMessage));
    // RFC 5952 (glibc's inet_ntop would write ::102:304 as ::1.2.3.4); mapped addresses, the only ones that
    // keep a dotted tail there, are refused above.
    return platform::SocketAddress::v6(v6, 0).address_text();
  }
  return std::unexpected(std::string(kInvalidDnsIpMessage));
}

}  // namespace tolvane::local_api
