#pragma once
// The `backup CONFIG` command: a backup of the installed appliance's PostgreSQL, as the operator or the
// scheduler (which starts this command as a child process) asks for it.

#include <expected>
#include <filesystem>

#include <tolvane/agent/cli.hpp>

namespace tolvane::agent {

// Loads the installed intent's backup settings and runs one backup. Blocking: the dispatcher runs it on the
// blocking pool. It takes no appliance lock (backups serialise on their own lock), so it runs beside the
// agent.
[[nodiscard]] std::expected<void, CliError> backup_command(const std::filesystem::path& config_path);

}  // namespace tolvane::agent
