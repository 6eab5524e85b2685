/*
 * Checks how the output of a PostgreSQL version query is read, and which moves from an installed
 * to a candidate version are let through. The first table feeds raw output to
 * parse_postgres_version and expects a major and minor pair or nullopt. The second hands two such
 * outputs to check_postgres_version_change and expects success or an error with an exact message.
 * Both tests loop over rows, so a new rule is covered by adding a row.
 */
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include <tolvane/appliance/postgres_version.hpp>

namespace tolvane::appliance {
namespace {

using namespace std::string_view_literals;

// The minor number must fit 32 bits: 4294967295 is kept, while 4294967296 is refused instead of
// wrapping to 0. The last row has its bad byte after the line feed, which shows that the whole
// output must be valid UTF-8 even though the version comes from the first line.
TEST(PostgresVersion, ReadsTheFirstLine) {
  struct Case {
    std::string_view output;
    // nullopt means that the output has to be refused.
    std::optional<PostgresVersion> version;
  };
  const Case cases[] = {
      {"postgres (PostgreSQL) 16.4\n"sv, PostgresVersion{16, 4}},
      {"postgres (PostgreSQL) 16.4 (Debian 16.4-1.pgdg120+2)\nmore\n"sv, PostgresVersion{16, 4}},
      {"postgres (PostgreSQL) 15.14"sv, PostgresVersion{15, 14}},    // no line feed at all
      {"postgres (PostgreSQL) 16.4\r\n"sv, PostgresVersion{16, 4}},  // CRLF first line
      {"postgres (PostgreSQL) 10.0\n"sv, PostgresVersion{10, 0}},
      {"postgres (PostgreSQL)  17.2\n"sv, PostgresVersion{17, 2}},  // words split at any white space
      {"postgres (PostgreSQL) 17.2\tbuilt\n"sv, PostgresVersion{17, 2}},
      {"postgres (PostgreSQL) 16.4294967295\n"sv, PostgresVersion{16, 4294967295u}},
      {"postgres (PostgreSQL) 16.4294967296\n"sv, std::nullopt},  // minor of 2^32
      {"postgres (PostgreSQL) 16\n"sv, std::nullopt},             // no minor
      {"postgres (PostgreSQL) 16.\n"sv, std::nullopt},
      {"postgres (PostgreSQL) .4\n"sv, std::nullopt},
      {"postgres (PostgreSQL) 16.4.1\n"sv, std::nullopt},
      {"postgres (PostgreSQL) +16.4\n"sv, std::nullopt},  // a leading '+'
      {"postgres (PostgreSQL) 16.+4\n"sv, std::nullopt},
      {"postgres (PostgreSQL) -16.4\n"sv, std::nullopt},
      {"postgres (PostgreSQL) 9.6.24\n"sv, std::nullopt},  // the three-part numbering
      {"postgres (PostgreSQL) 9.6\n"sv, std::nullopt},     // below 10
      {"postgres (PostgreSQL) 17beta1\n"sv, std::nullopt},
      {"postgres (PostgreSQL) 16.4beta\n"sv, std::nullopt},
      {"postgres (PostgreSQL) \n"sv, std::nullopt},            // no word
      {"postgres (PostgreSQL)16.4\n"sv, std::nullopt},         // the marker ends with its space
      {"postgres 16.4\n(PostgreSQL) 16.4\n"sv, std::nullopt},  // the marker on a later line only
      {""sv, std::nullopt},
      {"postgres (PostgreSQL) 16.4 \xff\n"sv, std::nullopt},  // not UTF-8 anywhere
      {"postgres (PostgreSQL) 16.4\n\xff"sv, std::nullopt},
  };
  // The rows have no names, so the quoted input is what identifies a failing one.
  for (const auto& c : cases)
    EXPECT_EQ(parse_postgres_version(c.output), c.version) << debug_quoted(c.output);
}

// A change passes when the major is equal and the candidate's minor is not lower. The major is
// compared before the minor: 15.8 to 16.1 lowers the minor from 8 to 1, yet the major message is
// expected. A differing major gets that same message in both directions.
TEST(PostgresVersion, AllowedChanges) {
  // Returns a new string each time, so the rows own their text; a view of it would dangle.
  auto out = [](std::string_view version) { return "postgres (PostgreSQL) " + std::string(version) + "\n"; };
  struct Case {
    std::string installed;
    std::string candidate;
    std::string_view refusal;  // empty: allowed
  };
  const Case cases[] = {
      {out("16.4"), out("16.6"), ""},
      {out("16.4"), out("16.4"), ""},
      {out("16.4"), out("16.2"), "PostgreSQL refresh does not support minor version downgrades"},
      {out("15.8"), out("16.1"), "PostgreSQL refresh does not support major version upgrades"},
      {out("16.1"), out("15.8"), "PostgreSQL refresh does not support major version upgrades"},
      // The installed output decides first; the candidate is not examined.
      {"", "garbage", "PostgreSQL refresh cannot parse installed binary version"},
      {"\xff\xfe", out("16.1"), "PostgreSQL refresh cannot parse installed binary version"},
      {"postgres 16.4\n", out("16.1"), "PostgreSQL refresh cannot parse installed binary version"},
      {out("9.6"), out("16.1"), "PostgreSQL refresh cannot parse installed binary version"},
      {out("16.4"), "", "PostgreSQL refresh cannot parse candidate binary version"},
      {out("16.4"), out("17beta1"), "PostgreSQL refresh cannot parse candidate binary version"},
  };
  for (const auto& c : cases) {
    auto result = check_postgres_version_change(c.installed, c.candidate);
    if (c.refusal.empty()) {
      EXPECT_TRUE(result.has_value()) << c.installed << " -> " << c.candidate;
    } else {
      // ASSERT leaves the test here, since error() may only be read when there is no value.
      ASSERT_FALSE(result.has_value()) << c.installed << " -> " << c.candidate;
      // Unreadable output and forbidden changes share one kind, so only the message tells them
      // apart.
      EXPECT_EQ(result.error().kind(), ApplianceError::Kind::Invalid);
      EXPECT_EQ(result.error().message(), c.refusal);
    }
  }
}

}  // namespace
}  // namespace tolvane::appliance
