/*
 * Runs a table of firewall policies through the validator and compares the exact message, or its
 * absence, for each. A policy is a set of network profiles and a set of remote sources, and the
 * cases fix the accepted spelling, the prefix limits and which complaint wins when both sets are
 * wrong. The default policy is checked last, against its literal value and against the validator.
 */
#include <gtest/gtest.h>

#include <tolvane/host/firewall_policy.hpp>

namespace tolvane::host {
namespace {

constexpr std::string_view kProfilesMessage =
    "windows_firewall profiles must explicitly select Domain, Private or Public";
constexpr std::string_view kSourcesMessage =
    "windows_firewall remote_addresses must be IP addresses, CIDR ranges, LocalSubnet or Any";
constexpr std::string_view kAnyMessage = "Any cannot be combined with restricted firewall sources";

TEST(FirewallPolicy, Validation) {
  struct Case {
    std::set<std::string> profiles;
    std::set<std::string> remote;
    std::optional<std::string_view> message;
  };
  const Case cases[] = {
      {{"Domain", "Private"}, {"Any"}, std::nullopt},
      {{"Public"}, {"LocalSubnet"}, std::nullopt},
      {{"domain"}, {"Any"}, kProfilesMessage},
      {{}, {"Any"}, kProfilesMessage},
      {{"Domain", "Other"}, {"Any"}, kProfilesMessage},
      {{"domain"}, {"bogus"}, kProfilesMessage},  // profiles are judged first
      {{"Domain"}, {}, kSourcesMessage},
      {{"Domain"}, {"10.0.0.0/33"}, kSourcesMessage},
      {{"Domain"}, {"10.0.0.0/"}, kSourcesMessage},
      {{"Domain"}, {"10.0.0.0/+"}, kSourcesMessage},
      {{"Domain"}, {"::/129"}, kSourcesMessage},
      {{"Domain"}, {"10.0.0.0/256"}, kSourcesMessage},
      {{"Domain"}, {"10.0.0.0/8/8"}, kSourcesMessage},
      {{"Domain"}, {"10.0.0.0/-8"}, kSourcesMessage},
      {{"Domain"}, {" 10.0.0.1"}, kSourcesMessage},  // nothing is trimmed
      {{"Domain"}, {"010.0.0.1"}, kSourcesMessage},  // leading zeros are not standard form
      {{"Domain"}, {"10.0.0"}, kSourcesMessage},
      {{"Domain"}, {"fe80::1%3"}, kSourcesMessage},
      {{"Domain"}, {"[::1]"}, kSourcesMessage},
      {{"Domain"}, {"any"}, kSourcesMessage},
      {{"Domain"}, {"example.com"}, kSourcesMessage},
      {{"Domain"},
       {"10.0.0.0/+8", "fe80::/10", "192.168.1.7", "10.0.0.1/8", "::ffff:1.2.3.4/128"},
       std::nullopt},
      {{"Domain"}, {"10.0.0.0/0008"}, std::nullopt},  // digits only, value at most 32
      {{"Domain"}, {"Any", "LocalSubnet"}, kAnyMessage},
      {{"Domain"}, {"Any", "10.0.0.1"}, kAnyMessage},
  };
  for (const auto& c : cases) {
    const FirewallPolicy policy{c.profiles, c.remote};
    // An empty set has no first element to print, hence the substitute text.
    EXPECT_EQ(validate_firewall_policy(policy), c.message)
        << (c.remote.empty() ? std::string("(none)") : *c.remote.begin());
  }
  EXPECT_EQ(default_firewall_policy(), (FirewallPolicy{{"Domain", "Private"}, {"Any"}}));
  // The default has to pass the same rules as a configured policy.
  EXPECT_EQ(validate_firewall_policy(default_firewall_policy()), std::nullopt);
}

}  // namespace
}  // namespace tolvane::host
