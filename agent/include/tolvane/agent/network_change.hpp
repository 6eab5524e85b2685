#pragma once
// The operator's request to change the ingress network settings, as the console's network editor sends it.

#include <string>
#include <string_view>
#include <vector>

#include <tolvane/json/json.hpp>
#include <tolvane/proxy/socket_address.hpp>

namespace tolvane::agent {

// An IP address without port, as the network settings name bind addresses.
struct IpAddress {
  proxy::SocketAddress address;  // port 0
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

struct Change {
  std::string revision;
  bool listen_enabled = true;
  std::vector<IpAddress> bind_addresses;
  std::vector<std::string> mdns_interfaces;
};

// The record followed by nothing but white space; unknown keys, duplicates and nulls are refused.
[[nodiscard]] json::Result<Change> parse_change(std::string_view bytes);

}  // namespace tolvane::agent
