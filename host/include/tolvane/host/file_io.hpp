#pragma once
// Whole-file reads for the host code and the agent.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <tolvane/host/error.hpp>

namespace tolvane::host {

// The whole file; none when it does not exist; any other failure is the operating system's error.
[[nodiscard]] std::expected<std::optional<std::string>, HostError> read_file_if_exists(
    const std::filesystem::path& path);

}  // namespace tolvane::host
