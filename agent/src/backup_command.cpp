// The `backup` command: the configuration and the identity, then the backups module's run.
#include <tolvane/agent/backup.hpp>
#include <tolvane/agent/backups/backup_command.hpp>

#include "command_identity.hpp"

namespace tolvane::agent {

std::expected<void, CliError> backup_command(const std::filesystem::path& config_path) {
  const ReleaseThreadOpenssl release_thread_openssl;
  auto opened = open_command_identity(config_path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (auto done = back_up_installed_database(opened->config, opened->bundle.cluster_secret_key); !done)
    return std::unexpected(command_failure(done.error()));
  return {};
}

}  // namespace tolvane::agent
