#pragma once
// Release admission as the program runs it: the `admit` command, with the checks of
// <tolvane/agent/bootstrap/release_checks.hpp>.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include <tolvane/agent/cli.hpp>

namespace tolvane::agent {

// The `admit CONFIG COMMAND.pb CORRELATION` command: admits the envelope stored in `command_file` under
// the appliance lock and returns the operation id.
[[nodiscard]] std::expected<std::int64_t, CliError> admit_command_file(
    const std::filesystem::path& config, const std::filesystem::path& command_file,
    std::string_view correlation);

}  // namespace tolvane::agent
