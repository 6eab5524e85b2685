/*
 * Creates the target's parent directory when needed, then hands the bytes to the platform's atomic
 * write and converts its error to a HostError.
 */
#include <tolvane/host/atomic_file.hpp>
#include <tolvane/platform/durable_file.hpp>

#include "file_io.hpp"

namespace tolvane::host {

std::expected<void, HostError> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                 bool private_directory) {
  if (!path.has_filename() || path == path.root_path())
    return std::unexpected(invalid_input_error("missing parent"));
  std::filesystem::path dir = path.parent_path();
  // A bare name such as "boot.json" has an empty parent path, which here means the current
  // directory.
  if (dir.empty()) dir = ".";
  const mode_t mode = private_directory ? 0700 : 0755;
  if (auto made = make_directories(dir, mode, mode); !made) return made;
  if (auto written = platform::write_file_atomic(path, bytes); !written)
    return std::unexpected(from_file_error(written.error()));
  return {};
}

}  // namespace tolvane::host
