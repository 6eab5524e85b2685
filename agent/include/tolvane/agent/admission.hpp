#pragma once
// Release admission as the program runs it: the checks of the ingress and backup modules handed to the
// release validation below them, and the `admit` command.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include <tolvane/agent/cli.hpp>
#include <tolvane/agent/lib/release.hpp>

namespace tolvane::agent {

// The route and certificate check and the backup settings reader, for every caller of release validation.
[[nodiscard]] const ReleaseChecks& release_checks();

// The `admit CONFIG COMMAND.pb CORRELATION` command: admits the envelope stored in `command_file` under
// the appliance lock and returns the operation id.
[[nodiscard]] std::expected<std::int64_t, CliError> admit_command_file(
    const std::filesystem::path& config, const std::filesystem::path& command_file,
    std::string_view correlation);

}  // namespace tolvane::agent
