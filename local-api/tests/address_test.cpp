#include <gtest/gtest.h>

#include <tolvane/local-api/address.hpp>

namespace {

using tolvane::local_api::invalid_dns_ip_message;
using tolvane::local_api::unreachable_dns_ip_message;
using tolvane::local_api::validate_dns_ip;

TEST(ValidateDnsIp, CanonicalTextOrTheMessage) {
  struct Case {
    std::string input;
    std::string canonical;  // empty when refused
    std::string_view error;
  };
  const Case cases[] = {
      {" 192.168.1.10\t", "192.168.1.10", {}},
      {"10.0.0.1", "10.0.0.1", {}},
      {"\u00a010.0.0.2\u3000\n", "10.0.0.2", {}},
      {"0.1.2.3", "", unreachable_dns_ip_message},
      {"127.0.0.1", "", unreachable_dns_ip_message},
      {"169.254.1.1", "", unreachable_dns_ip_message},
      {"224.0.0.251", "", unreachable_dns_ip_message},
      {"240.0.0.1", "", unreachable_dns_ip_message},
      {"255.255.255.255", "", unreachable_dns_ip_message},
      {"1.2.3", "", invalid_dns_ip_message},
      {"01.2.3.4", "", invalid_dns_ip_message},
      {"1.2.3.256", "", invalid_dns_ip_message},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1", {}},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", {}},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1", {}},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", {}},
      {"fd00::0a", "fd00::a", {}},
      {"64:ff9b::10.0.0.1", "64:ff9b::a00:1", {}},
      {"::1", "", unreachable_dns_ip_message},
      {"::", "", unreachable_dns_ip_message},
      {"fe80::1", "", unreachable_dns_ip_message},
      {"febf::1", "", unreachable_dns_ip_message},
      {"ff02::fb", "", unreachable_dns_ip_message},
      {"::ffff:10.0.0.1", "", unreachable_dns_ip_message},
      {"fec0::1", "fec0::1", {}},
      {"[2001:db8::1]", "", invalid_dns_ip_message},
      {"fe80::1%eth0", "", invalid_dns_ip_message},
      {"10.0.0.1:53", "", invalid_dns_ip_message},
      {"", "", invalid_dns_ip_message},
      {" \t ", "", invalid_dns_ip_message},
      {std::string("10.0.0.1\0", 9), "", invalid_dns_ip_message},
      {"10.0.0.1\xff", "", invalid_dns_ip_message},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto got = validate_dns_ip(c.input);
    if (c.canonical.empty()) {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error(), c.error);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, c.canonical);
    }
  }
}

}  // namespace
