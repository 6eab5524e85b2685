#pragma once
// The operator's request to change the ingress network settings, as the console's network editor sends it.

#include <string>
#include <string_view>
#include <vector>

#include <tolvane/agent/lib/config.hpp>
#include <tolvane/json/json.hpp>

namespace tolvane::agent {

struct Change {
  std::string revision;
  bool listen_enabled = true;
  std::vector<IpAddress> bind_addresses;
  std::vector<std::string> mdns_interfaces;
};

// The record followed by nothing but white space; unknown keys, duplicates and nulls are refused.
[[nodiscard]] json::Result<Change> parse_change(std::string_view bytes);

}  // namespace tolvane::agent
