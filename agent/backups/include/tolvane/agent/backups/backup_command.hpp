#pragma once
// The body of `backup CONFIG`: a backup of the installed appliance's PostgreSQL, as the operator or the
// scheduler (which starts the command as a child process) asks for it.

#include <cstdint>
#include <expected>
#include <span>

#include <tolvane/agent/lib/command_error.hpp>
#include <tolvane/agent/lib/config.hpp>

namespace tolvane::agent {

// Opens the intent of the last completed operation with the cluster key, reads its PostgreSQL backup
// settings and runs one backup. Blocking. It takes no appliance lock (backups serialise on their own lock),
// so it runs beside the agent.
[[nodiscard]] std::expected<void, CommandError> back_up_installed_database(
    const Config& config, std::span<const std::uint8_t> cluster_secret_key);

}  // namespace tolvane::agent
