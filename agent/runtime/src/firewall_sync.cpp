#include "firewall_sync.hpp"

#include <string>
#include <vector>

#include <tolvane/host/firewall_rules.hpp>

namespace tolvane::agent {

void sync_runtime_firewall(const RuntimeSettings& settings) {
  // Without an ingress section the list stays empty, which the ingress rule reads as every local address.
  std::vector<std::string> bind_addresses;
  if (settings.ingress)
    for (const IpAddress& address : settings.ingress->bind_addresses)
      bind_addresses.push_back(address.text);
  host::sync_firewall_rules(settings.allowed_ingress_ports, settings.windows_firewall, bind_addresses);
}

}  // namespace tolvane::agent
