#pragma once

#include <filesystem>

namespace tolvane::agent {

// `<state_dir>/backups`.
[[nodiscard]] std::filesystem::path backup_directory(const std::filesystem::path& state_dir);

// Creates the backup directory and its missing parents, each new one private to the agent's account (a
// dump holds the whole database); an existing backup directory is made private again. False on failure.
[[nodiscard]] bool create_backup_directory(const std::filesystem::path& state_dir);

}  // namespace tolvane::agent
