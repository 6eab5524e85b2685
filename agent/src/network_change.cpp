/*
 * Reads a Change from JSON bytes and checks IP addresses during the read, so malformed address
 * text fails the parse instead of reaching the caller. parse_change starts the reader, which
 * follows the record for Change and uses IpAddressKind for IpAddress values.
 */
#include <tolvane/agent/network_change.hpp>
#include <tolvane/json/record.hpp>

namespace tolvane::agent {

namespace {

// An IP address given as text: dotted IPv4, or IPv6 without brackets or zone.
struct IpAddressKind {
  [[nodiscard]] std::string expecting() const { return "IP address"; }

  [[nodiscard]] json::Result<void> read(json::Input& in, IpAddress& out) const {
    auto token = in.peek();
    if (!token) return std::unexpected(token.error());
    // Peeking first lets a number or null fail with a type error that names the expected IP
    // address, before any text is read.
    if (*token != json::Token::string) return std::unexpected(in.invalid_type(expecting()));
    auto text = in.read_string();
    if (!text) return std::unexpected(text.error());
    if (auto v4 = proxy::parse_ipv4(*text)) {
      out.address = proxy::SocketAddress::v4(*v4, 0);
      return {};
    }
    if (auto v6 = proxy::parse_ipv6(*text)) {
      out.address = proxy::SocketAddress::v6(*v6, 0);
      return {};
    }
    return std::unexpected(in.error("invalid IP address syntax"));
  }

  [[nodiscard]] json::Result<void> write(json::Output& out, const IpAddress& ip) const {
    out.string(ip.address.address_text());
    return {};
  }
};

}  // namespace

constexpr auto json_kind(std::type_identity<IpAddress>) {
  return IpAddressKind{};
}

constexpr auto json_kind(std::type_identity<Change>) {
  using json::Presence;
  return json::record("Change", json::Unknown::refuse, json::field("revision", &Change::revision),
                      json::field("listen_enabled", &Change::listen_enabled, Presence::defaulted),
                      json::field("bind_addresses", &Change::bind_addresses),
                      json::field("mdns_interfaces", &Change::mdns_interfaces));
}

json::Result<Change> parse_change(std::string_view bytes) {
  return json::from_json<Change>(bytes);
}

}  // namespace tolvane::agent
