#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tolvane/platform/secret_text.hpp>
#include <tolvane/platform/text.hpp>

namespace tolvane::platform {

std::string os_error_text(int error_number) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not be in `buffer`.
  const char* text = ::strerror_r(error_number, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(error_number) + ")";
}

std::expected<std::string, int> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return std::unexpected(error);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

void wipe_bytes(void* data, std::size_t size) noexcept {
  if (size != 0) ::explicit_bzero(data, size);
}

void wipe_string(std::string& text) noexcept {
  // The whole buffer, also what lies past the size from an earlier, longer content.
  wipe_bytes(text.data(), text.capacity());
}

void append_secret(std::string& text, std::string_view bytes) {
  if (text.size() + bytes.size() > text.capacity()) {
    std::string bigger;
    bigger.reserve((text.size() + bytes.size()) * 2);
    bigger.append(text);
    wipe_string(text);
    text.swap(bigger);
  }
  text.append(bytes);
}

std::expected<std::string, int> read_secret_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string content;
  struct stat st {};
  // Room for the whole file up front, so that the usual read never moves the bytes.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) content.reserve(static_cast<std::size_t>(st.st_size) + 1);
  char buffer[4096];
  int error = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    if (n == 0) break;
    append_secret(content, std::string_view(buffer, static_cast<std::size_t>(n)));
  }
  ::close(fd);
  wipe_bytes(buffer, sizeof buffer);
  if (error != 0) {
    wipe_string(content);
    return std::unexpected(error);
  }
  return content;
}

}  // namespace tolvane::platform
