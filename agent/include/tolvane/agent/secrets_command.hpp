#pragma once
// The `import-secrets CONFIG SECRETS.json` command.

#include <filesystem>

#include <tolvane/agent/cli.hpp>

namespace tolvane::agent {

// Blocking: configuration, credential bundle, appliance lock (held to the end), then the two passwords of
// SECRETS.json ({"postgres_password": …, "redis_password": …}, nothing else) stored as the sealed secrets
// `postgres` and `redis`, each in its own transaction. Never replaces a stored or reserved secret. Prints
// nothing; no error carries any of the file's text.
[[nodiscard]] CliResult import_secrets_command(const std::filesystem::path& config,
                                               const std::filesystem::path& secrets_file);

}  // namespace tolvane::agent
