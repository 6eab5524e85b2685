#include "file_io.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include <tolvane/platform/process.hpp>

namespace tolvane::host {

std::expected<std::optional<std::string>, HostError> read_file_if_exists(const std::filesystem::path& path) {
  platform::ProcessFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(HostError::from_errno(errno));
  }
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(HostError::from_errno(errno));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  return std::optional<std::string>(std::move(content));
}

}  // namespace tolvane::host
