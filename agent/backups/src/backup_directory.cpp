/*
 * Names the directory for backups under the state directory and creates it with access for its
 * owner alone.
 */
#include "backup_directory.hpp"

#include <cerrno>
#include <vector>

#include <sys/stat.h>

namespace tolvane::agent {

namespace fs = std::filesystem;

fs::path backup_directory(const fs::path& state_dir) {
  return state_dir / "backups";
}

bool create_backup_directory(const fs::path& state_dir) {
  const fs::path directory = backup_directory(state_dir);
  std::vector<fs::path> missing;
  for (fs::path p = directory; !p.empty(); p = p.parent_path()) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(p, ec))) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  // The climb collected the deepest path first, so the reverse order makes each parent before its
  // child. EEXIST is accepted because another process may have made the directory since the check.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return false;
  std::error_code ec;
  if (!fs::is_directory(directory, ec)) return false;
  return ::chmod(directory.c_str(), 0700) == 0;
}

}  // namespace tolvane::agent
