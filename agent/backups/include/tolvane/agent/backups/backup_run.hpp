#pragma once
// The PostgreSQL backup run and what it needs of the host: the check that the `aws` program is there when
// backups are uploaded.

#include <chrono>
#include <expected>

#include <tolvane/agent/backups/backup_settings.hpp>
#include <tolvane/appliance/error.hpp>
#include <tolvane/host/command.hpp>

namespace tolvane::agent {

// The two messages of every outside program of a backup. Neither carries the program's output.
inline constexpr std::string_view kBackupExecutionFailed = "backup command execution failed";
inline constexpr std::string_view kBackupCommandFailed = "backup command failed; process output withheld";

// The outcome of one backup program as the backup reports it: a program that did not start, could not be
// waited for or was killed at its deadline is kBackupExecutionFailed, one that exited without success
// kBackupCommandFailed.
[[nodiscard]] std::expected<void, appliance::ApplianceError> backup_program_outcome(
    const std::expected<host::CommandOutput, host::HostError>& outcome);

// Without an S3 target nothing runs. Otherwise `aws --version` must succeed within 10 s.
[[nodiscard]] std::expected<void, appliance::ApplianceError> check_aws_cli(const host::CommandRunner& runner,
                                                                           const BackupSettings& settings);

}  // namespace tolvane::agent
