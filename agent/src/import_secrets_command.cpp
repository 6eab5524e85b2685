// The `import-secrets` command: the configuration and the identity, then the import of the base module.
#include <tolvane/agent/import_secrets.hpp>
#include <tolvane/agent/secrets_command.hpp>

#include "command_identity.hpp"

namespace tolvane::agent {

CliResult import_secrets_command(const std::filesystem::path& config_path,
                                 const std::filesystem::path& secrets_file) {
  const ReleaseThreadOpenssl release_thread_openssl;
  auto opened = open_command_identity(config_path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (auto imported = import_database_secrets(opened->config, opened->bundle.cluster_uuid,
                                              opened->bundle.cluster_secret_key, secrets_file);
      !imported)
    return std::unexpected(command_failure(imported.error()));
  return {};
}

}  // namespace tolvane::agent
