/*
 * Builds host paths under the directory named by the environment variable, or under the default
 * root when that is unset or empty.
 */
#include <cstdlib>
#include <string>

#include <tolvane/platform/host_root.hpp>

namespace tolvane::platform {

std::filesystem::path host_root() {
  const char* value = std::getenv(std::string(kHostRootVariable).c_str());
  if (value == nullptr || *value == '\0') return std::filesystem::path(kDefaultHostRoot);
  return std::filesystem::path(value);
}

std::filesystem::path host_path(std::string_view relative) {
  // An absolute `relative` replaces the root instead of extending it.
  return host_root() / relative;
}

}  // namespace tolvane::platform
