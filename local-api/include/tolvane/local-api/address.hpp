#pragma once
// The DNS address an operator registers for the appliance: it must be an address that clients on the
// network can reach, so loopback, link-local, multicast and the unspecified addresses are refused.

#include <expected>
#include <string>
#include <string_view>

namespace tolvane::local_api {

inline constexpr std::string_view kInvalidDnsIpMessage = "Enter a valid DNS IP address.";
inline constexpr std::string_view kUnreachableDnsIpMessage =
    "Use an address clients can reach, not loopback, link-local or multicast.";

// The address as typed (Unicode white space around it ignored), in canonical text: dotted decimal for
// IPv4, the compressed lower-case form for IPv6. Fails with one of the two messages above.
[[nodiscard]] std::expected<std::string, std::string> validate_dns_ip(std::string_view text);

}  // namespace tolvane::local_api
