#include <cerrno>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tolvane/host/atomic_file.hpp>
#include <tolvane/platform/process.hpp>

#include "file_io.hpp"
#include "temp_name.hpp"

namespace tolvane::host {

std::expected<void, HostError> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                 bool private_directory) {
  if (!path.has_filename() || path == path.root_path())
    return std::unexpected(invalid_input_error("missing parent"));
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  const mode_t mode = private_directory ? 0700 : 0755;
  if (auto made = make_directories(dir, mode, mode); !made) return made;

  auto temp = create_temporary_file(dir);
  if (!temp) return std::unexpected(temp.error());
  TemporaryFile file = std::move(*temp);

  if (auto written = write_all(file.fd.get(), bytes); !written) return written;
  if (::fsync(file.fd.get()) != 0) return std::unexpected(HostError::from_errno(errno));
  if (::rename(file.path.c_str(), path.c_str()) != 0) return std::unexpected(HostError::from_errno(errno));
  file.path.clear();  // renamed: nothing left to delete

  // Without this the rename may be lost in a crash and the old file come back.
  platform::ProcessFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid() || ::fsync(dir_fd.get()) != 0) return std::unexpected(HostError::from_errno(errno));
  return {};
}

}  // namespace tolvane::host
