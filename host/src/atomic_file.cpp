#include <cerrno>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tolvane/host/atomic_file.hpp>
#include <tolvane/platform/process.hpp>

#include "temp_name.hpp"

namespace tolvane::host {

namespace {

std::expected<void, HostError> create_directories(const std::filesystem::path& dir, bool private_directory) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    auto parent = create_directories(dir.parent_path(), private_directory);
    if (!parent) return parent;
  }
  if (::mkdir(dir.c_str(), private_directory ? 0700 : 0755) != 0 && errno != EEXIST)
    return std::unexpected(HostError::from_errno(errno));
  return {};
}

std::expected<void, HostError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(HostError::from_errno(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

std::expected<void, HostError> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                 bool private_directory) {
  if (!path.has_filename() || path == path.root_path())
    return std::unexpected(invalid_input_error("missing parent"));
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  if (auto made = create_directories(dir, private_directory); !made) return made;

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
