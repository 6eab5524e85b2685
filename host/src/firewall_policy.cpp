#include <algorithm>

#include <arpa/inet.h>

#include <tolvane/host/firewall_policy.hpp>
#include <tolvane/platform/text.hpp>

namespace tolvane::host {
namespace {

enum class Family { None, V4, V6 };

// The family of an address in standard text form: dotted decimal (four octets, no leading zeros) or the
// IPv6 text forms with "::" compression and an embedded IPv4 tail. No zone, brackets or blanks.
Family address_family(std::string_view text) {
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return Family::None;
  const std::string s(text);
  unsigned char buf[16];
  if (::inet_pton(AF_INET, s.c_str(), buf) == 1) return Family::V4;
  if (::inet_pton(AF_INET6, s.c_str(), buf) == 1) return Family::V6;
  return Family::None;
}

// An optional '+', then decimal digits only, of a value that fits one byte.
std::optional<unsigned> prefix_length(std::string_view text) {
  const auto value = platform::parse_unsigned_decimal(text, 255);
  if (!value) return std::nullopt;
  return static_cast<unsigned>(*value);
}

}  // namespace

FirewallPolicy default_firewall_policy() {
  return {{"Domain", "Private"}, {"Any"}};
}

bool is_firewall_address(std::string_view text) {
  const std::size_t slash = text.find('/');
  const Family family = address_family(text.substr(0, slash));
  if (family == Family::None) return false;
  if (slash == std::string_view::npos) return true;
  const auto length = prefix_length(text.substr(slash + 1));
  return length && *length <= (family == Family::V4 ? 32u : 128u);
}

std::optional<std::string_view> validate_firewall_policy(const FirewallPolicy& policy) {
  const auto known_profile = [](const std::string& p) {
    return p == "Domain" || p == "Private" || p == "Public";
  };
  if (policy.profiles.empty() ||
      !std::all_of(policy.profiles.begin(), policy.profiles.end(), known_profile)) {
    return "windows_firewall profiles must explicitly select Domain, Private or Public";
  }
  const auto known_source = [](const std::string& a) {
    return a == "LocalSubnet" || a == "Any" || is_firewall_address(a);
  };
  if (policy.remote_addresses.empty() ||
      !std::all_of(policy.remote_addresses.begin(), policy.remote_addresses.end(), known_source)) {
    return "windows_firewall remote_addresses must be IP addresses, CIDR ranges, LocalSubnet or Any";
  }
  if (policy.remote_addresses.size() > 1 && policy.remote_addresses.contains("Any")) {
    return "Any cannot be combined with restricted firewall sources";
  }
  return std::nullopt;
}

}  // namespace tolvane::host
