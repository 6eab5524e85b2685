#include <cstdlib>
#include <string>

#include <tolvane/platform/host_root.hpp>

namespace tolvane::platform {

std::filesystem::path host_root() {
  const char* value = std::getenv(std::string(host_root_variable).c_str());
  if (value == nullptr || *value == '\0') return std::filesystem::path(default_host_root);
  return std::filesystem::path(value);
}

std::filesystem::path host_path(std::string_view relative) {
  return host_root() / relative;
}

}  // namespace tolvane::platform
