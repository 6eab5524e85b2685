#include <cerrno>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <tolvane/platform/log.hpp>
#include <tolvane/platform/path.hpp>
#include <tolvane/platform/text.hpp>

namespace tolvane::platform {
namespace {

// Writes all of `data`; gives up silently on an error, since a log write must never fail its caller.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

ProcessLog& process_log() {
  static ProcessLog log;
  return log;
}

}  // namespace

std::filesystem::path log_rotation_path(const std::filesystem::path& path) {
  return std::filesystem::path(path::with_extension(path.string(), "log.1"));
}

void log_message(std::string_view message) {
  process_log().write(message);
}

void set_log_file(const std::filesystem::path& path) {
  process_log().set_file(path);
}

void ProcessLog::set_file(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  if (file_) return;
  file_ = path;
  rotated_ = log_rotation_path(path);
  // The file is there from the moment it is chosen, owner-only (its lines name operations, peers and
  // failures); one left readable by others is narrowed. When it cannot be made, the operator is told once
  // where the lines are not going, on standard error, which is all that then records them.
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int error = errno;
    write_all(stderr_fd_, fmt::format("cannot open log file {}: {}; lines go to standard error only\n",
                                      path.native(), os_error_text(error)));
    return;
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) (void)::fchmod(fd, st.st_mode & 0700);
  ::close(fd);
}

bool ProcessLog::broken() const {
  std::lock_guard lock(mutex_);
  return broken_;
}

void ProcessLog::write(std::string_view message) noexcept {
  // Standard error first, outside the lock: one write of message and line feed, so lines of different
  // threads do not interleave there either. A process without standard error simply loses this half.
  const iovec parts[2] = {{const_cast<char*>(message.data()), message.size()}, {const_cast<char*>("\n"), 1}};
  ssize_t n;
  do {
    n = ::writev(stderr_fd_, parts, 2);
  } while (n < 0 && errno == EINTR);
  if (n >= 0 && static_cast<std::size_t>(n) < message.size() + 1) {
    // A short write (a full pipe): finish it piece by piece.
    const std::size_t done = static_cast<std::size_t>(n);
    if (done < message.size()) write_all(stderr_fd_, message.substr(done));
    write_all(stderr_fd_, "\n");
  }

  std::unique_lock lock(mutex_);
  if (!file_ || broken_) return;
  try {
    append_locked(message);
  } catch (...) {
    // A holder that failed half way may have left the file in an unknown state; the file is given up
    // for the rest of the process and lines keep reaching standard error.
    broken_ = true;
  }
}

void ProcessLog::append_locked(std::string_view message) {
  const std::string& file = file_->native();
  struct stat st {};
  // Unreadable metadata (usually: no file yet) needs no rotation; the append is attempted.
  if (::stat(file.c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) >= kLogRotationBytes) {
    // The rename replaces an older rotation file. When it fails, this line is not written to the file
    // and the next line tries again.
    if (::rename(file.c_str(), rotated_->c_str()) != 0) return;
  }
  const std::int64_t ms = clock_.wall_ms();
  const std::int64_t seconds = ms < 0 ? 0 : ms / 1000;  // a clock before 1970 counts as 0
  std::string line = fmt::format("{} ", seconds);
  line.append(message);
  line.push_back('\n');

  int fd;
  do {
    fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return;
  write_all(fd, line);
  ::close(fd);
}

}  // namespace tolvane::platform
