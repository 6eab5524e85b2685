#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <tolvane/platform/file_lock.hpp>

namespace tolvane::platform {

std::string FileLockError::display() const {
  switch (kind) {
    case Kind::Held:
      return fmt::format("{} is locked by another holder", path.string());
    case Kind::Open:
      return fmt::format("cannot open lock file {}: {}", path.string(), std::strerror(os_error));
    case Kind::Lock:
      return fmt::format("cannot lock {}: {}", path.string(), std::strerror(os_error));
  }
  return {};
}

std::expected<FileLock, FileLockError> FileLock::try_acquire(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(FileLockError{FileLockError::Kind::Open, path, errno});
  // flock locks belong to the open file description, so a second open() of the same file in this process
  // conflicts with the first, as a whole-file lock must.
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    const auto kind = err == EWOULDBLOCK ? FileLockError::Kind::Held : FileLockError::Kind::Lock;
    return std::unexpected(FileLockError{kind, path, err});
  }
  return FileLock(fd, path);
}

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

FileLock::~FileLock() {
  release();
}

void FileLock::release() noexcept {
  // Closing the only descriptor of the open file description drops the lock.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

}  // namespace tolvane::platform
