#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <tolvane/platform/host_root.hpp>
#include <tolvane/platform/trust_roots.hpp>

namespace tolvane::platform {

std::string TrustRootsError::display() const {
  return fmt::format("cannot load the system trust roots from {}: {} (os error {})", path.string(),
                     std::strerror(os_error), os_error);
}

std::filesystem::path trust_roots_path() {
  std::filesystem::path provided = host_path("trust/roots.pem");
  std::error_code ec;
  if (std::filesystem::exists(provided, ec)) return provided;
  return std::filesystem::path(kSystemTrustBundle);
}

std::expected<std::string, TrustRootsError> load_trust_roots_pem() {
  const std::filesystem::path path = trust_roots_path();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(TrustRootsError{path, errno});
  std::string text;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      ::close(fd);
      return std::unexpected(TrustRootsError{path, error});
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace tolvane::platform
