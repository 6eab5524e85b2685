#pragma once
// Whether a newer release has been published: one HTTPS GET of the release number at the update host,
// read as a semantic version, and the header line that compares it with the agent's version.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::console::updates {

// A SemVer 2.0 version: three numbers, then the pre-release and build identifiers.
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;
  std::vector<std::string> build;

  // major.minor.patch, "-" and the pre-release, "+" and the build metadata.
  [[nodiscard]] std::string text() const;
  bool operator==(const SemVer&) const = default;
};

// The SemVer 2.0 grammar, nothing before or after.
[[nodiscard]] std::optional<SemVer> parse_semver(std::string_view text);
// Precedence, with the build metadata deciding between versions otherwise equal (none lowest):
// negative, zero or positive.
[[nodiscard]] int compare_semver(const SemVer& a, const SemVer& b);

inline constexpr std::string_view kUpdateUnavailable = "Update check unavailable";
inline constexpr std::string_view kUpdatePath = "/tolvane/latest.txt";

// The published version, or the one text every failure gives.
using UpdateOutcome = std::expected<SemVer, std::string>;

struct UpdateCheckOptions {
  // The update host's base address (scheme and authority); the path is added.
  std::string base_url;
  // The whole request: connection, handshake, headers and the complete body.
  std::chrono::milliseconds total{5000};
  std::size_t max_body = 256;
  long max_redirects = 10;
};

// The options the console was built with.
[[nodiscard]] UpdateCheckOptions default_update_options();

// A body as published: UTF-8, white space around it, at most one lower-case "v" before the version.
[[nodiscard]] UpdateOutcome parse_update_body(std::string_view body);

[[nodiscard]] UpdateOutcome check_for_update(const UpdateCheckOptions& options = default_update_options());

// The header's text for the agent's version and the latest outcome (none before the first check ends).
[[nodiscard]] std::string update_text(std::string_view agent_version,
                                      const std::optional<UpdateOutcome>& update);

}  // namespace tolvane::console::updates
