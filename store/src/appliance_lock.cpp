#include <system_error>

#include <tolvane/platform/text.hpp>
#include <tolvane/store/appliance_lock.hpp>

namespace tolvane::store {

std::string ApplianceLockError::display() const {
  switch (kind) {
    case Kind::ParentRequired:
      return "database parent required";
    case Kind::NameRequired:
      return "database name required";
    case Kind::Io:
      return platform::os_error_text(os_error);
    case Kind::Owned:
      return "another agent or admission command owns this appliance";
  }
  return "another agent or admission command owns this appliance";
}

std::expected<std::filesystem::path, ApplianceLockError> appliance_lock_path(
    const std::filesystem::path& database) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::path resolved = fs::canonical(database, error);
  if (error) {
    // The database does not exist yet (first start): resolve its directory and keep the configured name,
    // so that every spelling of the same place still meets at one lock file.
    if (!database.has_relative_path()) {
      return std::unexpected(ApplianceLockError{ApplianceLockError::Kind::ParentRequired});
    }
    const fs::path name = database.filename();
    fs::path parent = database.parent_path();
    // A bare file name lives in the current directory.
    if (parent.empty()) parent = ".";
    const fs::path directory = fs::canonical(parent, error);
    if (error) return std::unexpected(ApplianceLockError{ApplianceLockError::Kind::Io, error.value()});
    if (name.empty() || name == "." || name == "..") {
      return std::unexpected(ApplianceLockError{ApplianceLockError::Kind::NameRequired});
    }
    resolved = directory / name;
  }
  // The root directory names no database file to set beside.
  if (!resolved.has_filename())
    return std::unexpected(ApplianceLockError{ApplianceLockError::Kind::NameRequired});
  return resolved.replace_extension(".agent.lock");
}

std::expected<ApplianceLock, ApplianceLockError> acquire_appliance_lock(
    const std::filesystem::path& database) {
  auto path = appliance_lock_path(database);
  if (!path) return std::unexpected(path.error());
  auto lock = platform::FileLock::try_acquire(*path);
  if (!lock) {
    if (lock.error().kind == platform::FileLockError::Kind::Open) {
      return std::unexpected(ApplianceLockError{ApplianceLockError::Kind::Io, lock.error().os_error});
    }
    return std::unexpected(ApplianceLockError{ApplianceLockError::Kind::Owned});
  }
  return ApplianceLock(std::move(*lock));
}

}  // namespace tolvane::store
