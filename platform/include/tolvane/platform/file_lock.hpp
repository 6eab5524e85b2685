#pragma once
// Whole-file exclusive locks that are taken without waiting. Two handles conflict even inside one
// process, and the lock goes with its handle: closing it (or the process ending) releases it.

#include <expected>
#include <filesystem>
#include <string>

namespace tolvane::platform {

struct FileLockError {
  enum class Kind {
    Held,  // another handle holds the lock
    Open,  // the file could not be opened or created
    Lock,  // the lock call failed for another reason
  };
  Kind kind = Kind::Open;
  std::filesystem::path path;
  int os_error = 0;
  [[nodiscard]] std::string display() const;
};

class FileLock {
 public:
  // Opens `path` (creating it, mode 0600, when missing) and takes the exclusive lock, or fails with Held
  // when another handle has it.
  [[nodiscard]] static std::expected<FileLock, FileLockError> try_acquire(const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // The locked file's descriptor (close-on-exec), for callers that keep content in the lock file.
  [[nodiscard]] int fd() const { return fd_; }

 private:
  FileLock(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  void release() noexcept;

  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace tolvane::platform
