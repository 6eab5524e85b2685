// The small records the operator and the control plane hand to the agent: the enrollment file and the
// network settings change.
#include <gtest/gtest.h>

#include <tolvane/agent/lib/enrollment_config.hpp>
#include <tolvane/agent/lib/network_change.hpp>

namespace tolvane::agent {
namespace {

// One input text and the answer its reader must give, shared by the tests of both record types.
struct Case {
  std::string text;
  std::string error;  // empty: accepted
};

// A template because the two readers return different record types; it needs only a result that
// tests as a bool and offers has_value() and error().display(). The checks are EXPECT, so one
// failing case does not hide those after it.
template <class Read>
void run_cases(Read read, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto r = read(c.text);
    // The text streamed after an EXPECT is evaluated only when the check fails, so r.error() is
    // not touched on a successful read.
    if (c.error.empty())
      EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error().display();
    else
      EXPECT_EQ(r ? std::string("accepted") : r.error().display(), c.error) << c.text;
  }
}

// Left without its closing brace so that each case can append further fields or end the object. It
// is 112 characters long, which the expected columns build on: in the text followed by "} x" the
// brace is 113, the space 114 and the x 115.
const std::string kEnrollment =
    R"({"endpoint":"https://cp.example.com","tls_domain":"cp.example.com","token_file":"/etc/token",)"
    R"("dns_ip":"10.0.0.2")";

TEST(EnrollmentFile, Reading) {
  // Columns count from 1 and point at the last character read: the closing quote of an unknown or
  // repeated key, the end of a wrong value, or the closing brace when a field is missing. A
  // leading byte order mark is not skipped. The array form may leave out the trailing ca_file, but
  // not dns_ip before it.
  run_cases(
      deserialize_enrollment_config,
      {
          {kEnrollment + "}", ""},
          {kEnrollment + R"(,"ca_file":null})", ""},
          {kEnrollment + R"(,"ca_file":"/etc/ca.pem"})", ""},
          {kEnrollment + R"(,"cluster_id":"c"})",
           "unknown field `cluster_id`, expected one of `endpoint`, `tls_domain`, `token_file`, `dns_ip`, "
           "`ca_file` at line 1 column 125"},
          {"\xEF\xBB\xBF" + kEnrollment + "}", "expected value at line 1 column 1"},
          {R"({"endpoint":"https://x","tls_domain":"x","token_file":"/t"})",
           "missing field `dns_ip` at line 1 column 59"},
          {R"({"endpoint":null})", "invalid type: null, expected a string at line 1 column 16"},
          {R"({"endpoint":"e","tls_domain":"t","token_file":null})",
           "invalid type: null, expected path string at line 1 column 50"},
          {R"({"endpoint":"e","endpoint":"f"})", "duplicate field `endpoint` at line 1 column 26"},
          {R"(["https://x","x","/t","10.0.0.2"])", ""},
          {R"(["https://x","x","/t"])",
           "invalid length 3, expected struct EnrollmentConfig with 5 elements at line 1 column 22"},
          {kEnrollment + "} x", "trailing characters at line 1 column 115"},
      });
  // A null ca_file must read as absent, not as an empty path.
  auto e = deserialize_enrollment_config(kEnrollment + R"(,"ca_file":null})");
  ASSERT_TRUE(e.has_value());
  EXPECT_FALSE(e->ca_file.has_value());
  EXPECT_EQ(e->token_file, "/etc/token");
}

TEST(NetworkChange, Reading) {
  // Leaves out listen_enabled, the one field with a default, and mixes IPv6 and IPv4 addresses.
  const std::string minimal =
      R"({"revision":"r1","bind_addresses":["::1","0.0.0.0","fe80::1"],"mdns_interfaces":[]})";
  // Addresses must be bare: brackets, a zone such as %eth0, host names and shortened IPv4 are
  // refused. In the array form ["r"] is reported as length 2, just like ["r",true], because the
  // defaulted second field is passed over and the first real gap is bind_addresses.
  run_cases(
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
  auto c = parse_change(minimal);
  ASSERT_TRUE(c.has_value());
  // The omitted field reads as true, though an explicit null is refused.
  EXPECT_TRUE(c->listen_enabled);
  ASSERT_EQ(c->bind_addresses.size(), 3u);
  // The last entry shows that the addresses keep their order and spelling.
  EXPECT_EQ(c->bind_addresses[2].text, "fe80::1");
}

}  // namespace
}  // namespace tolvane::agent
