// The DNS address proposed by the setup form, in network namespaces whose interfaces and routes the test
// makes: the source address towards a documentation address when clients can reach it, else nothing.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tolvane/agent/control/dns_suggestion.hpp>
#include <tolvane/harness/netns.hpp>

namespace {

namespace harness = tolvane::harness;

struct DnsCase {
  std::string name;
  std::vector<std::vector<std::string>> setup;  // `ip` commands inside the namespace
  std::string expected;
};

TEST(SuggestDnsIp, SourceAddressOfTheDefaultRoute) {
  const std::vector<std::string> link_up = {"link", "set", "d0", "up"};
  const std::vector<DnsCase> cases = {
      {"no route at all", {}, ""},
      {"only a link-local address",
       {link_up, {"addr", "add", "169.254.1.2/16", "dev", "d0"}, {"route", "add", "default", "dev", "d0"}},
       ""},
      {"an address with a default route",
       {link_up, {"addr", "add", "10.9.0.7/24", "dev", "d0"}, {"route", "add", "default", "via", "10.9.0.1"}},
       "10.9.0.7"},
      {"IPv6 only",
       {link_up,
        {"-6", "addr", "add", "2001:db8:5::7/64", "dev", "d0", "nodad"},
        {"-6", "route", "add", "default", "via", "2001:db8:5::1"}},
       "2001:db8:5::7"},
  };
  for (const DnsCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    auto ns = harness::NetworkNamespace::create("tv-dns", why);
    if (!ns) TOLVANE_NAMESPACE_UNAVAILABLE(why);
    // An interface of its own: one end of a pair inside the namespace, its peer beside it.
    if (!c.setup.empty()) {
      auto paired = harness::add_veth(*ns, "d0", *ns, "d1");
      ASSERT_FALSE(paired) << *paired;
      ASSERT_FALSE(ns->ip({"link", "set", "d1", "up"}));
    }
    for (const auto& command : c.setup) {
      auto failed = ns->ip(command);
      ASSERT_FALSE(failed) << *failed;
    }
    harness::EnterNamespace inside(*ns);
    ASSERT_TRUE(inside.entered());
    EXPECT_EQ(tolvane::agent::suggest_dns_ip(), c.expected);
  }
}

}  // namespace
