#pragma once
// The one IP socket address of the system (listeners, peers, upstreams, hand-off, readiness probes), with
// its one canonical text form.
//
// The text form is written and parsed here rather than by inet_ntop/inet_pton: the records need exactly one
// text per address (RFC 5952, IPv4-mapped addresses as ::ffff:a.b.c.d and nothing else in dotted form), a
// numeric scope inside the brackets, and port and scope numbers that may carry leading zeros.
//
// The IPv6 scope and flow label are both 32-bit numbers, so they are never taken side by side as
// positional arguments, where a swap would compile silently: `v6(bytes, port)` gives both as 0 and
// `with_scope_id` / `with_flowinfo` name the one they set.
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;
struct sockaddr_storage;

namespace tolvane::platform {

class SocketAddress {
 public:
  enum class Family : std::uint8_t { V4, V6 };

  // 0.0.0.0:0
  SocketAddress() = default;
  [[nodiscard]] static SocketAddress v4(std::array<std::uint8_t, 4> octets, std::uint16_t port);
  // Scope id and flow label 0.
  [[nodiscard]] static SocketAddress v6(const std::array<std::uint8_t, 16>& bytes, std::uint16_t port);
  // The same IPv6 address with another scope id (interface index) or flow label; an IPv4 address is
  // returned unchanged, as it has neither.
  [[nodiscard]] SocketAddress with_scope_id(std::uint32_t scope_id) const;
  [[nodiscard]] SocketAddress with_flowinfo(std::uint32_t flowinfo) const;

  // Parses "a.b.c.d:port" or "[v6(%scope)]:port"; nothing else (no host names, no blanks).
  [[nodiscard]] static std::optional<SocketAddress> parse(std::string_view text);
  [[nodiscard]] static std::optional<SocketAddress> from_sockaddr(const sockaddr* address, unsigned length);

  Family family() const { return family_; }
  bool is_v4() const { return family_ == Family::V4; }
  bool is_v6() const { return family_ == Family::V6; }
  // The four octets of an IPv4 address, or the sixteen bytes of an IPv6 address.
  std::array<std::uint8_t, 4> v4_octets() const { return {bytes_[0], bytes_[1], bytes_[2], bytes_[3]}; }
  const std::array<std::uint8_t, 16>& v6_bytes() const { return bytes_; }
  std::uint16_t port() const { return port_; }
  std::uint32_t scope_id() const { return scope_id_; }
  std::uint32_t flowinfo() const { return flowinfo_; }

  // 0.0.0.0 or ::
  bool is_unspecified() const;
  // 224.0.0.0/4 or ff00::/8
  bool is_multicast() const;
  // 127.0.0.0/8 or exactly ::1 (an IPv4-mapped loopback address does not count).
  bool is_loopback() const;

  // The canonical text: dotted IPv4, or the RFC 5952 IPv6 text in brackets with a non-zero scope, then
  // ":" and the port.
  std::string to_string() const;
  // Only the address part, without brackets or port (IPv6 with "%scope" when the scope is not zero).
  std::string address_text() const;
  // Fills a sockaddr_in or sockaddr_in6 and returns its length.
  unsigned to_sockaddr(sockaddr_storage& out) const;

  auto operator<=>(const SocketAddress&) const = default;
  bool operator==(const SocketAddress&) const = default;

 private:
  Family family_ = Family::V4;
  std::array<std::uint8_t, 16> bytes_{};
  std::uint16_t port_ = 0;
  std::uint32_t scope_id_ = 0;
  std::uint32_t flowinfo_ = 0;
};

// The address part of an IP literal without port: "a.b.c.d" or a bare IPv6 text (no brackets, no scope).
// Returns the bytes in network order: four for IPv4, sixteen for IPv6.
[[nodiscard]] std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text);
[[nodiscard]] std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view text);
// RFC 5952 text of sixteen bytes.
std::string format_ipv6(const std::array<std::uint8_t, 16>& bytes);

}  // namespace tolvane::platform
