#pragma once
// The agent configuration for an adopted host, written from the legacy source manifest.

#include <expected>
#include <filesystem>
#include <string>

#include <tolvane/agent/adoption/error.hpp>
#include <tolvane/agent/lib/release.hpp>

namespace tolvane::agent {

// The configuration object as pretty JSON (keys in ascending order, no final line break).
[[nodiscard]] std::expected<std::string, AdoptionError> adopted_config_text(
    const std::filesystem::path& source, const ReleaseChecks& checks);

// Creates `config` with that text. The file is put in place by a rename that never replaces, so an
// existing file, a link among them, stays as it is: "refusing to overwrite existing agent configuration".
[[nodiscard]] std::expected<void, AdoptionError> write_adopted_config(const std::filesystem::path& source,
                                                                      const std::filesystem::path& config,
                                                                      const ReleaseChecks& checks);

}  // namespace tolvane::agent
