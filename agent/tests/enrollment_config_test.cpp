// The enrollment file the operator hands to the agent: its reading and its diagnostics.
#include <gtest/gtest.h>

#include <tolvane/agent/enrollment_config.hpp>
#include <tolvane/harness/read_cases.hpp>

namespace tolvane::agent {
namespace {

using harness::expect_read_cases;
using harness::ReadCase;

// The closing brace is left off so that a case can append one more field or end the object itself.
// The text is 112 bytes long, which fixes the expected columns: the brace lands on 113 and the
// stray x of "} x" on 115.
const std::string kEnrollment =
    R"({"endpoint":"https://cp.example.com","tls_domain":"cp.example.com","token_file":"/etc/token",)"
    R"("dns_ip":"10.0.0.2")";

// An empty second string means the text must be accepted; otherwise it is the whole expected
// diagnostic. For an unknown field the column is that of the key's closing quote: 112 bytes, a
// comma and the 12 bytes of "cluster_id" in quotes give 125.
TEST(EnrollmentFile, Reading) {
  expect_read_cases(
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
  // A null ca_file reads the same as an absent one, whereas null for token_file is an error.
  auto e = deserialize_enrollment_config(kEnrollment + R"(,"ca_file":null})");
  ASSERT_TRUE(e.has_value());
  EXPECT_FALSE(e->ca_file.has_value());
  EXPECT_EQ(e->token_file, "/etc/token");
}

}  // namespace
}  // namespace tolvane::agent
