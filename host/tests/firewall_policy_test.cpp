#include <gtest/gtest.h>

#include <tolvane/host/firewall_policy.hpp>

namespace tolvane::host {
namespace {

constexpr std::string_view profiles_message =
    "windows_firewall profiles must explicitly select Domain, Private or Public";
constexpr std::string_view sources_message =
    "windows_firewall remote_addresses must be IP addresses, CIDR ranges, LocalSubnet or Any";
constexpr std::string_view any_message = "Any cannot be combined with restricted firewall sources";

TEST(FirewallPolicy, Validation) {
  struct Case {
    std::set<std::string> profiles;
    std::set<std::string> remote;
    std::optional<std::string_view> message;
  };
  const Case cases[] = {
      {{"Domain", "Private"}, {"Any"}, std::nullopt},
      {{"Public"}, {"LocalSubnet"}, std::nullopt},
      {{"domain"}, {"Any"}, profiles_message},
      {{}, {"Any"}, profiles_message},
      {{"Domain", "Other"}, {"Any"}, profiles_message},
      {{"domain"}, {"bogus"}, profiles_message},  // profiles are judged first
      {{"Domain"}, {}, sources_message},
      {{"Domain"}, {"10.0.0.0/33"}, sources_message},
      {{"Domain"}, {"10.0.0.0/"}, sources_message},
      {{"Domain"}, {"10.0.0.0/+"}, sources_message},
      {{"Domain"}, {"::/129"}, sources_message},
      {{"Domain"}, {"10.0.0.0/256"}, sources_message},
      {{"Domain"}, {"10.0.0.0/8/8"}, sources_message},
      {{"Domain"}, {"10.0.0.0/-8"}, sources_message},
      {{"Domain"}, {" 10.0.0.1"}, sources_message},  // nothing is trimmed
      {{"Domain"}, {"010.0.0.1"}, sources_message},  // leading zeros are not standard form
      {{"Domain"}, {"10.0.0"}, sources_message},
      {{"Domain"}, {"fe80::1%3"}, sources_message},
      {{"Domain"}, {"[::1]"}, sources_message},
      {{"Domain"}, {"any"}, sources_message},
      {{"Domain"}, {"example.com"}, sources_message},
      {{"Domain"},
       {"10.0.0.0/+8", "fe80::/10", "192.168.1.7", "10.0.0.1/8", "::ffff:1.2.3.4/128"},
       std::nullopt},
      {{"Domain"}, {"10.0.0.0/0008"}, std::nullopt},  // digits only, value at most 32
      {{"Domain"}, {"Any", "LocalSubnet"}, any_message},
      {{"Domain"}, {"Any", "10.0.0.1"}, any_message},
  };
  for (const auto& c : cases) {
    const FirewallPolicy policy{c.profiles, c.remote};
    EXPECT_EQ(validate_firewall_policy(policy), c.message)
        << (c.remote.empty() ? std::string("(none)") : *c.remote.begin());
  }
  EXPECT_EQ(default_firewall_policy(), (FirewallPolicy{{"Domain", "Private"}, {"Any"}}));
  EXPECT_EQ(validate_firewall_policy(default_firewall_policy()), std::nullopt);
}

}  // namespace
}  // namespace tolvane::host
