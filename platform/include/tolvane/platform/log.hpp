#pragma once
// The process log: every diagnostic line goes to standard error and, once the process has chosen a log
// file, is appended to that file with its time in Unix seconds. The file is rotated to "<stem>.log.1" when
// it has reached 1 MiB. Logging never fails its caller.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include <tolvane/platform/clock.hpp>

namespace tolvane::platform {

// A file this large or larger is rotated before the next line is appended.
inline constexpr std::uintmax_t kLogRotationBytes = 1024 * 1024;

// Writes `message` and a line feed to standard error, and to the log file when one is set.
void log_message(std::string_view message);

// Chooses the process's log file. Only the first call takes effect; it creates the file owner-only, or says
// on standard error that it cannot.
void set_log_file(const std::filesystem::path& path);

// The machinery behind the two functions above, one instance per process there; tests make their own
// with their own clock and standard-error descriptor.
class ProcessLog {
 public:
  explicit ProcessLog(const Clock& clock = system_clock(), int stderr_fd = 2)
      : clock_(clock), stderr_fd_(stderr_fd) {}
  ProcessLog(const ProcessLog&) = delete;
  ProcessLog& operator=(const ProcessLog&) = delete;

  void write(std::string_view message) noexcept;
  void set_file(const std::filesystem::path& path);

  // Whether an earlier append failed abnormally; from then on lines reach standard error only.
  [[nodiscard]] bool broken() const;

 private:
  void append_locked(std::string_view message);

  const Clock& clock_;
  int stderr_fd_;
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> file_;     // guarded by mutex_, set once
  std::optional<std::filesystem::path> rotated_;  // the rotation name of file_
  bool broken_ = false;                           // guarded by mutex_
};

// The rotation name of a log file: its extension replaced by "log.1" (agent.log -> agent.log.1).
[[nodiscard]] std::filesystem::path log_rotation_path(const std::filesystem::path& path);

}  // namespace tolvane::platform
