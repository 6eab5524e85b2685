#pragma once
// The body of `import-secrets CONFIG SECRETS.json`: the PostgreSQL and Valkey passwords of an existing
// installation, read from a file and stored as sealed secrets under the appliance lock.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>

#include <tolvane/agent/lib/command_error.hpp>
#include <tolvane/agent/lib/config.hpp>

namespace tolvane::agent {

// Blocking: the appliance lock (held to the end), then the two passwords of SECRETS.json
// ({"postgres_password": …, "redis_password": …}, nothing else) stored as the sealed secrets `postgres` and
// `redis` with the associated data of `cluster_uuid`, each in its own transaction. Never replaces a stored
// or reserved secret. No error carries any of the file's text.
[[nodiscard]] std::expected<void, CommandError> import_database_secrets(
    const Config& config, std::string_view cluster_uuid, std::span<const std::uint8_t> cluster_secret_key,
    const std::filesystem::path& secrets_file);

}  // namespace tolvane::agent
