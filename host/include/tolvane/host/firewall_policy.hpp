#pragma once
// The Windows Firewall policy of the agent's inbound rules (the configuration's `windows_firewall`): which
// network profiles the rules apply to and which remote addresses they admit.

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tolvane::host {

struct FirewallPolicy {
  // Ordered by byte value, without duplicates, as the rules and the written configuration list them.
  // Each defaults on its own: profiles Domain and Private, remote address Any.
  std::set<std::string> profiles = {"Domain", "Private"};
  std::set<std::string> remote_addresses = {"Any"};
  bool operator==(const FirewallPolicy&) const = default;
};

// Profiles Domain and Private, remote address Any.
[[nodiscard]] FirewallPolicy default_firewall_policy();

// None when the policy is valid, else the one fixed message of the first rule it breaks.
[[nodiscard]] std::optional<std::string_view> validate_firewall_policy(const FirewallPolicy& policy);

// An IP address, or an IP address, '/' and a prefix length that fits it (host bits may be set).
[[nodiscard]] bool is_firewall_address(std::string_view text);

}  // namespace tolvane::host
