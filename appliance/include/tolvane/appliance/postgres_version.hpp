#pragma once
// The PostgreSQL versions an image refresh may move between: the same major version, and a minor version
// that does not go down. Both are read from the first line of the binaries' "--version" output.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include <tolvane/appliance/error.hpp>

namespace tolvane::appliance {

struct PostgresVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;

  friend bool operator==(const PostgresVersion&, const PostgresVersion&) = default;
};

// The version after "(PostgreSQL) " on the first line: "major.minor", both plain ASCII digits fitting 32
// bits, the major at least 10. None for anything else (not UTF-8, no marker, the three-part numbering of
// releases before 10, a pre-release such as "17beta1").
[[nodiscard]] std::optional<PostgresVersion> parse_postgres_version(std::string_view output);

// Refuses, as `Invalid`, an installed or candidate output that does not parse, a change of the major version
// and a lower minor version; an equal version is allowed.
[[nodiscard]] std::expected<void, ApplianceError> check_postgres_version_change(std::string_view installed,
                                                                                std::string_view candidate);

}  // namespace tolvane::appliance
