#include <tolvane/harness/harness.hpp>
#include <tolvane/harness/stand_in.hpp>

namespace tolvane::harness {

namespace fs = std::filesystem;

void write_stand_in_file(const fs::path& root, const fs::path& relative, std::string_view content) {
  const fs::path path = root / relative;
  fs::create_directories(path.parent_path());
  write_file(path, content);
}

std::string read_stand_in_file(const fs::path& root, const fs::path& relative) {
  const fs::path path = root / relative;
  return fs::exists(path) ? read_file(path) : std::string();
}

}  // namespace tolvane::harness
