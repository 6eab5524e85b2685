/*
 * Refuses to go on where an adoption record or a legacy database file exists, judging by presence
 * alone and reading no contents. The adoption record is tested first, so an adoption already begun
 * is reported as one to resume even if a database is there too.
 */
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <sys/stat.h>

#include <tolvane/agent/adoption/legacy_state.hpp>

namespace tolvane::agent {
namespace {

// Present, absent, or the error that keeps us from telling.
std::expected<bool, LegacyStateError> present(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  // Only ENOENT means absent. A denied directory, for instance, becomes an error, so that it is
  // not mistaken for a host without legacy state.
  if (errno == ENOENT) return false;
  return std::unexpected(LegacyStateError{LegacyStateError::Kind::Io,
                                          fmt::format("{} (os error {})", std::strerror(errno), errno)});
}

}  // namespace

std::expected<void, LegacyStateError> detect_legacy_state(const Config& config) {
  auto adoption = present(config.state_dir / "adoption.json");
  if (!adoption) return std::unexpected(adoption.error());
  if (*adoption)
    return std::unexpected(
        LegacyStateError{LegacyStateError::Kind::AdoptionStarted, std::string(kAdoptionMustResume)});
  for (const std::filesystem::path& database :
       {std::filesystem::path(kLegacyDatabasePath), config.state_dir / "crdt.db"}) {
    auto found = present(database);
    if (!found) return std::unexpected(found.error());
    if (*found)
      return std::unexpected(
          LegacyStateError{LegacyStateError::Kind::LegacyState, std::string(kLegacyStateRequiresAdoption)});
  }
  return {};
}

}  // namespace tolvane::agent
