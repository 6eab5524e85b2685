#pragma once
// Child processes: started with a chosen program, arguments and environment, standard streams bound to
// files, pipes or the null device, and nothing else inherited. Every child is owned by a `Child`, which
// waits on it through a pidfd (never `waitpid(-1)`), and kills and reaps it if it still runs when the
// owner goes away.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::platform {

struct ProcessError {
  enum class Kind {
    Spawn,  // the program could not be started (errno says why: not found, not executable, ...)
    Io,     // a system call on an existing child or its streams failed
  };
  Kind kind = Kind::Io;
  int error_number = 0;  // errno of the failing call
  std::string message;

  [[nodiscard]] std::string display() const { return message; }
};

// An owned file descriptor, closed on destruction.
class ProcessFd {
 public:
  ProcessFd() = default;
  explicit ProcessFd(int fd) : fd_(fd) {}
  ~ProcessFd() { reset(); }
  ProcessFd(ProcessFd&& other) noexcept : fd_(other.release()) {}
  ProcessFd& operator=(ProcessFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ProcessFd(const ProcessFd&) = delete;
  ProcessFd& operator=(const ProcessFd&) = delete;

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Where one standard stream of the child goes.
class Stdio {
 public:
  enum class Kind { NullDevice, Inherit, Fd, Pipe };

  // The null device (/dev/null).
  static Stdio null() { return Stdio(Kind::NullDevice, -1); }
  // The caller's own stream of the same number.
  static Stdio inherit() { return Stdio(Kind::Inherit, -1); }
  // A descriptor the caller keeps owning (an open file, one end of a pipe): the child gets a duplicate.
  static Stdio fd(int fd) { return Stdio(Kind::Fd, fd); }
  // A new pipe; the parent's end is handed out by `Child` (write end for stdin, read end otherwise).
  static Stdio pipe() { return Stdio(Kind::Pipe, -1); }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] int borrowed_fd() const { return fd_; }

 private:
  Stdio(Kind kind, int fd) : kind_(kind), fd_(fd) {}
  Kind kind_;
  int fd_;
};

struct SpawnOptions {
  // A path, or a name looked up on the caller's PATH.
  std::string program;
  // The child's arguments after argv[0]; argv[0] is `program`.
  std::vector<std::string> args;
  // "NAME=value" entries; none means the caller's environment.
  std::optional<std::vector<std::string>> environment;
  std::optional<std::filesystem::path> working_directory;
  // Put the child in a new session (its own process group, no controlling terminal), for children
  // that must outlive their starter's terminal and signals.
  bool new_session = false;
  // Kill the child (SIGKILL) when the thread that started it ends, the whole process included: for steps
  // whose effects a later run recovers from, which an orphan still working would race. The starting thread
  // must outlive the child, as a thread that waits for it does.
  bool die_with_parent = false;
  Stdio stdin_stream = Stdio::null();
  Stdio stdout_stream = Stdio::null();
  Stdio stderr_stream = Stdio::null();
};

struct ExitStatus {
  int code = 0;    // exit code when the child exited
  int signal = 0;  // the signal that ended it, 0 when it exited

  [[nodiscard]] bool success() const { return signal == 0 && code == 0; }
  // The shell's convention: the exit code, or 128 + the signal number.
  [[nodiscard]] int shell_code() const { return signal != 0 ? 128 + signal : code; }
};

class Child {
 public:
  Child() = default;
  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  [[nodiscard]] int pid() const { return pid_; }
  // The child's process file descriptor: readable once the child has exited.
  [[nodiscard]] int pidfd() const { return pidfd_.get(); }
  [[nodiscard]] bool reaped() const { return status_.has_value(); }

  // The parent's ends of the streams given as Stdio::pipe() (invalid otherwise).
  ProcessFd& stdin_pipe() { return stdin_; }
  ProcessFd& stdout_pipe() { return stdout_; }
  ProcessFd& stderr_pipe() { return stderr_; }

  // Reaps the child when it has exited; none while it runs.
  [[nodiscard]] std::expected<std::optional<ExitStatus>, ProcessError> try_wait();
  // Waits until the child exits or `deadline` passes (none then).
  [[nodiscard]] std::expected<std::optional<ExitStatus>, ProcessError> wait_until(
      std::chrono::steady_clock::time_point deadline);
  [[nodiscard]] std::expected<ExitStatus, ProcessError> wait();
  // Sends `signal`; a child already reaped is left alone.
  [[nodiscard]] std::expected<void, ProcessError> kill(int signal);
  // SIGKILL and reap; errors are ignored (the child is gone or going either way).
  void kill_and_reap();
  // Lets a running child go on by itself: the handle forgets it without waiting or killing, and the
  // system reaps it once this process has ended.
  void release();

 private:
  friend std::expected<Child, ProcessError> spawn(const SpawnOptions& options);
  int pid_ = -1;
  ProcessFd pidfd_;
  ProcessFd stdin_;
  ProcessFd stdout_;
  ProcessFd stderr_;
  std::optional<ExitStatus> status_;
};

[[nodiscard]] std::expected<Child, ProcessError> spawn(const SpawnOptions& options);

// The caller's environment as "NAME=value" entries, with `remove` taken out and then `set` added (a name
// in both ends up set; a name set twice keeps the last value).
[[nodiscard]] std::vector<std::string> environment_with(
    const std::vector<std::string>& remove, const std::vector<std::pair<std::string, std::string>>& set);

// The path of the running program's own executable file, or none when the host cannot tell it.
[[nodiscard]] std::optional<std::filesystem::path> current_executable();

}  // namespace tolvane::platform
