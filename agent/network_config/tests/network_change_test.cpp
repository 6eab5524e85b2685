// The network settings change the operator hands to the agent: its reading and its diagnostics.
#include <gtest/gtest.h>

#include <tolvane/agent/network_config/network_change.hpp>
#include <tolvane/harness/read_cases.hpp>

namespace tolvane::agent {
namespace {

using harness::expect_read_cases;
using harness::ReadCase;

TEST(NetworkChange, Reading) {
  // The text is 83 characters long and leaves out `listen_enabled`. The last row builds on that
  // length: a space at column 84, then `x` at 85.
  const std::string minimal =
      R"({"revision":"r1","bind_addresses":["::1","0.0.0.0","fe80::1"],"mdns_interfaces":[]})";
  // An empty second string stands for input that is accepted. Columns count from 1 and name the
  // last character taken, so `{"revision":1` ends at 13. In the array form the reported length is
  // the index of the first absent element that has no default: `["r"]` gives 2 rather than 1,
  // because `listen_enabled` at index 1 may be left out.
  expect_read_cases(
      parse_change,
      {
          {minimal, ""},
          {R"({"revision":"","listen_enabled":false,"bind_addresses":[],"mdns_interfaces":[]})", ""},
          {R"({"revision":1,"bind_addresses":[],"mdns_interfaces":[]})",
           "invalid type: integer `1`, expected a string at line 1 column 13"},
          {R"({"revision":"r","listen_enabled":null,"bind_addresses":[],"mdns_interfaces":[]})",
           "invalid type: null, expected a boolean at line 1 column 37"},
          {R"({"revision":"r","bind_addresses":["[::1]"],"mdns_interfaces":[]})",
           "invalid IP address syntax at line 1 column 41"},
          {R"({"revision":"r","bind_addresses":["fe80::1%eth0"],"mdns_interfaces":[]})",
           "invalid IP address syntax at line 1 column 48"},
          {R"({"revision":"r","bind_addresses":["localhost"],"mdns_interfaces":[]})",
           "invalid IP address syntax at line 1 column 45"},
          {R"({"revision":"r","bind_addresses":["1.2.3"],"mdns_interfaces":[]})",
           "invalid IP address syntax at line 1 column 41"},
          {R"({"Revision":"r"})",
           "unknown field `Revision`, expected one of `revision`, `listen_enabled`, `bind_addresses`, "
           "`mdns_interfaces` at line 1 column 11"},
          {R"({"revision":"r","mdns_interfaces":[]})", "missing field `bind_addresses` at line 1 column 37"},
          {R"([])", "invalid length 0, expected struct Change with 4 elements at line 1 column 2"},
          {R"(["r"])", "invalid length 2, expected struct Change with 4 elements at line 1 column 5"},
          {R"(["r",true])", "invalid length 2, expected struct Change with 4 elements at line 1 column 10"},
          {R"(["r",true,[]])",
           "invalid length 3, expected struct Change with 4 elements at line 1 column 13"},
          {minimal + " \t\r\n", ""},
          {minimal + " x", "trailing characters at line 1 column 85"},
      });
  // An absent `listen_enabled` has to come back as true, whereas the table above shows that an
  // explicit null is refused.
  auto c = parse_change(minimal);
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(c->listen_enabled);
  // The size is asserted before indexing, since reading element 2 of a shorter vector is
  // undefined.
  ASSERT_EQ(c->bind_addresses.size(), 3u);
  EXPECT_EQ(c->bind_addresses[2].text, "fe80::1");
}

}  // namespace
}  // namespace tolvane::agent
