/*
 * Decides whether PostgreSQL may be refreshed from one binary to another by comparing the version
 * texts of the two. Each text is reduced to a major and minor number or to nothing, the installed
 * one first. Only the same major with an equal or higher minor passes: 16.2 to 16.4 does, 16.4 to
 * 16.2 and 16.4 to 17.0 do not.
 */
#include <tolvane/appliance/postgres_version.hpp>
#include <tolvane/platform/text.hpp>

namespace tolvane::appliance {
namespace {

constexpr std::string_view kMarker = "(PostgreSQL) ";

std::optional<std::uint32_t> parse_part(std::string_view digits) {
  if (digits.empty() || digits.front() == '+') return std::nullopt;  // plain digits only, no sign
  // The upper limit makes the narrowing cast below lossless.
  const auto value = platform::parse_unsigned_decimal(digits, 0xFFFFFFFFu);
  if (!value) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

}  // namespace

std::optional<PostgresVersion> parse_postgres_version(std::string_view output) {
  if (!platform::valid_utf8(output)) return std::nullopt;
  std::string_view line = output.substr(0, output.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  const auto marker = line.find(kMarker);
  if (marker == std::string_view::npos) return std::nullopt;
  std::string_view rest = platform::trim_white_space_start(line.substr(marker + kMarker.size()));
  // The version ends at the first white space, so "16.4 (Debian)" yields "16.4".
  std::size_t end = 0;
  while (end < rest.size() && platform::white_space_at(rest, end) == 0)
    ++end;
  const std::string_view word = rest.substr(0, end);
  if (word.empty()) return std::nullopt;
  // Splits at the first dot. "17beta1" has none and is refused; "16.4.1" leaves "4.1" as the minor
  // part, which is no plain number.
  const auto dot = word.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const auto major = parse_part(word.substr(0, dot));
  const auto minor = parse_part(word.substr(dot + 1));
  // Before PostgreSQL 10 a major version took two numbers, as in 9.6, so comparing the first
  // number alone would not work there.
  if (!major || !minor || *major < 10) return std::nullopt;
  return PostgresVersion{*major, *minor};
}

std::expected<void, ApplianceError> check_postgres_version_change(std::string_view installed,
                                                                  std::string_view candidate) {
  const auto from = parse_postgres_version(installed);
  if (!from)
    return std::unexpected(
        ApplianceError::invalid("PostgreSQL refresh cannot parse installed binary version"));
  const auto to = parse_postgres_version(candidate);
  if (!to)
    return std::unexpected(
        ApplianceError::invalid("PostgreSQL refresh cannot parse candidate binary version"));
  if (from->major != to->major)
    return std::unexpected(
        ApplianceError::invalid("PostgreSQL refresh does not support major version upgrades"));
  if (to->minor < from->minor)
    return std::unexpected(
        ApplianceError::invalid("PostgreSQL refresh does not support minor version downgrades"));
  return {};
}

}  // namespace tolvane::appliance
