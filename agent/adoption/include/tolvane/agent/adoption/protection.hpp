#pragma once
// The proof, left by the cold backup in the rollback directory, that the legacy writers were stopped
// and every writable storage was archived before the adoption touches anything.

#include <expected>
#include <filesystem>

#include <tolvane/agent/adoption/error.hpp>
#include <tolvane/agent/runtime/adoption_records.hpp>

namespace tolvane::agent {

// Reads protection.json of the rollback directory and checks it against the manifest: its fingerprint,
// every container stopped, an archive for every writable mount, and each such archive a regular file
// inside the rollback directory (neither a link nor reached through one that leads out of it) whose
// SHA-256 is the recorded one.
[[nodiscard]] std::expected<void, AdoptionError> verify_cold_protection(
    const Manifest& manifest, const std::filesystem::path& rollback);

}  // namespace tolvane::agent
