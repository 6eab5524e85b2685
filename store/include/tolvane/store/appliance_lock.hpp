#pragma once
// The appliance lock: an exclusive, non-blocking lock on the file beside the state database whose name
// is the database's canonical path with its extension set to `agent.lock` (`state.agent.lock` for
// `state.db`). Whoever holds it owns the appliance; the lock belongs to the open handle, so a second
// handle in the same process is refused, a child process never inherits it, and the end of the holder
// (also by SIGKILL) frees it. The database itself does not check it.

#include <expected>
#include <filesystem>
#include <string>

#include <tolvane/platform/file_lock.hpp>

namespace tolvane::store {

struct ApplianceLockError {
  enum class Kind {
    ParentRequired,  // the database path has no parent directory
    NameRequired,    // the database path has no file name
    Io,              // canonicalising the parent or opening the lock file failed
    Owned,           // another handle holds the lock, or the lock request failed
  };
  Kind kind = Kind::Io;
  int os_error = 0;  // errno, for Io
  [[nodiscard]] std::string display() const;
};

class ApplianceLock {
 public:
  // The lock file this handle holds.
  [[nodiscard]] const std::filesystem::path& path() const { return lock_.path(); }

 private:
  friend std::expected<ApplianceLock, ApplianceLockError> acquire_appliance_lock(
      const std::filesystem::path&);
  explicit ApplianceLock(platform::FileLock lock) : lock_(std::move(lock)) {}
  platform::FileLock lock_;
};

// The lock file that guards the database at `database` (the configuration's `database` value).
[[nodiscard]] std::expected<std::filesystem::path, ApplianceLockError> appliance_lock_path(
    const std::filesystem::path& database);

// Takes the appliance lock without waiting. Keep the result for as long as the guarded work runs;
// destroying it releases the lock. The lock file is created when missing and never removed.
[[nodiscard]] std::expected<ApplianceLock, ApplianceLockError> acquire_appliance_lock(
    const std::filesystem::path& database);

}  // namespace tolvane::store
