#include <array>
#include <cstdint>

#include <arpa/inet.h>

#include <tolvane/local-api/address.hpp>
#include <tolvane/platform/socket_address.hpp>
#include <tolvane/platform/text.hpp>

namespace tolvane::local_api {
namespace {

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
  // Ill-formed UTF-8 (an overlong space too) is not white space and stays, so the address check refuses it.
  const std::string address(platform::trim_white_space(text));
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
