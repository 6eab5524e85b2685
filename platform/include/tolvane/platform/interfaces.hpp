#pragma once
// The host's network interfaces as the agent sees them: one entry per usable unicast address, with the
// interface's name (what the operator picks in the network settings) and its index.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <tolvane/platform/socket_address.hpp>

namespace tolvane::platform {

struct InterfaceAddress {
  std::string name;         // the interface's name, also its friendly name on this host
  std::uint32_t index = 0;  // the kernel's interface index (the IPv6 scope of link-local addresses)
  SocketAddress address;    // port 0 and no scope: the index above is the scope where one is needed
  bool operator==(const InterfaceAddress&) const = default;
};

struct InterfaceError {
  int error_number = 0;
  std::string message;
};

// Every preferred unicast address of every interface, in the kernel's order. Addresses that are not
// preferred (tentative, deprecated, failed duplicate detection) are left out: nothing may bind or
// announce them.
[[nodiscard]] std::expected<std::vector<InterfaceAddress>, InterfaceError> host_interfaces();

}  // namespace tolvane::platform
