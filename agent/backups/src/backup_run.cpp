#include <chrono>

#include <tolvane/agent/backups/backup_run.hpp>

namespace tolvane::agent {

using appliance::ApplianceError;

std::expected<void, ApplianceError> backup_program_outcome(
    const std::expected<host::CommandOutput, host::HostError>& outcome) {
  if (!outcome) return std::unexpected(ApplianceError::invalid(std::string(kBackupExecutionFailed)));
  if (!outcome->success) return std::unexpected(ApplianceError::invalid(std::string(kBackupCommandFailed)));
  return {};
}

std::expected<void, ApplianceError> check_aws_cli(const host::CommandRunner& runner, const BackupSettings& settings,
                                                  std::chrono::nanoseconds deadline) {
  if (!settings.s3) return {};
  return backup_program_outcome(runner.run_command("aws", {"--version"}, deadline));
}

}  // namespace tolvane::agent
