/*
 * Runs a child process under a deadline and returns its captured output. The SystemCommandRunner
 * methods differ only in the input and environment they pass to run_command_with_deadline. It
 * sends stdout and stderr to temporary files, so a child cannot stall on a full output pipe and
 * the loop has only the child's exit and its stdin to watch. The remaining functions shorten a
 * failed command's error output to one line and check unit names.
 */
#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <tolvane/host/command.hpp>
#include <tolvane/platform/process.hpp>
#include <tolvane/platform/text.hpp>

namespace tolvane::host {

namespace {

using platform::ProcessFd;
using Clock = std::chrono::steady_clock;

// Falls back to EIO when the process error carries no errno, so the HostError does not hold error
// number 0.
HostError process_error(const platform::ProcessError& error) {
  return HostError::from_errno(error.error_number != 0 ? error.error_number : EIO);
}

// An anonymous file in the system temporary directory, gone when closed.
std::expected<ProcessFd, HostError> anonymous_temporary_file() {
  const char* dir = std::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') dir = "/tmp";
  int fd = ::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return ProcessFd(fd);
  // EISDIR is what a kernel that does not know O_TMPFILE reports, because it sees a directory
  // opened for writing.
  if (errno != EOPNOTSUPP && errno != EISDIR) return std::unexpected(HostError::from_errno(errno));
  // File systems without O_TMPFILE: a named file unlinked at once.
  std::string name = std::string(dir) + "/.tmpXXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(HostError::from_errno(errno));
  ::unlink(name.c_str());
  return ProcessFd(fd);
}

// One write to a pipe whose reader may be gone: EPIPE comes back as an error instead of a SIGPIPE that would
// end the agent (when a role has not ignored it).
ssize_t write_without_sigpipe(int fd, const char* data, size_t size) {
  sigset_t pipe_set;
  sigset_t old_mask;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE that was pending before the write belongs to someone else and must stay pending, so
  // it is noted before writing.
  bool already_pending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t n = ::write(fd, data, size);
  int saved = errno;
  // Takes the signal raised by this write off the queue while it is still blocked. Otherwise
  // restoring the old mask would deliver it.
  if (n < 0 && saved == EPIPE && !already_pending) {
    timespec zero{};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  // The caller tests errno, which the signal calls above may have changed.
  errno = saved;
  return n;
}

// Reads from offset 0 with pread because the child shares the file's offset and its writes have
// moved it. Output beyond kOutputCaptureLimit is cut off without an error.
std::expected<std::string, HostError> read_captured(int fd) {
  std::string out;
  char buffer[65536];
  off_t offset = 0;
  while (out.size() < kOutputCaptureLimit) {
    size_t want = std::min(sizeof buffer, kOutputCaptureLimit - out.size());
    ssize_t n = ::pread(fd, buffer, want, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(HostError::from_errno(errno));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
    offset += n;
  }
  return out;
}

}  // namespace

std::expected<CommandOutput, HostError> run_command_with_deadline(const Command& command,
                                                                  const std::optional<std::string>& input,
                                                                  std::chrono::nanoseconds timeout) {
  auto out_file = anonymous_temporary_file();
  if (!out_file) return std::unexpected(out_file.error());
  auto err_file = anonymous_temporary_file();
  if (!err_file) return std::unexpected(err_file.error());

  platform::SpawnOptions options{.program = command.program, .args = command.args};
  options.environment = command.environment;
  // A command never outlives the agent: a step still working after its caller was killed would race
  // whatever the next run does to recover.
  options.die_with_parent = true;
  options.stdin_stream = input ? platform::Stdio::pipe() : platform::Stdio::null();
  options.stdout_stream = platform::Stdio::fd(out_file->get());
  options.stderr_stream = platform::Stdio::fd(err_file->get());
  auto child = platform::spawn(options);
  if (!child) return std::unexpected(process_error(child.error()));

  const auto started = Clock::now();
  ProcessFd& stdin_pipe = child->stdin_pipe();
  std::string_view pending = input ? std::string_view(*input) : std::string_view();
  if (stdin_pipe.valid()) {
    if (pending.empty()) {
      // Input that is present but empty closes the pipe at once, so the child sees the end of
      // input.
      stdin_pipe.reset();
    } else if (::fcntl(stdin_pipe.get(), F_SETFL, ::fcntl(stdin_pipe.get(), F_GETFL) | O_NONBLOCK) != 0) {
      int saved = errno;
      child->kill_and_reap();
      return std::unexpected(HostError::from_errno(saved));
    }
  }

  for (;;) {
    auto status = child->try_wait();
    if (!status) return std::unexpected(process_error(status.error()));
    if (status->has_value()) break;
    auto elapsed = Clock::now() - started;
    // Tested after try_wait, so a child that has already exited is not reported as timed out.
    if (elapsed >= timeout) {
      child->kill_and_reap();
      return std::unexpected(HostError{HostError::Kind::TimedOut, "command deadline exceeded", 0});
    }
    if (stdin_pipe.valid()) {
      ssize_t n = write_without_sigpipe(stdin_pipe.get(), pending.data(), pending.size());
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        int saved = errno;
        child->kill_and_reap();
        return std::unexpected(HostError::from_errno(saved));
      }
      if (n > 0) pending.remove_prefix(static_cast<size_t>(n));
      // The end of input is what lets a reading child finish.
      if (pending.empty()) stdin_pipe.reset();
    }
    // Rounds up so that 0.4 ms left becomes a 1 ms wait; rounding down would give 0 and make the
    // loop spin until the deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(timeout - elapsed).count();
    // The pidfd becomes readable when the child exits, which ends the wait early. The 60-second
    // cap keeps the timeout within an int, and a longer deadline just takes more rounds.
    pollfd fds[2] = {{child->pidfd(), POLLIN, 0}, {stdin_pipe.get(), POLLOUT, 0}};
    int n = ::poll(fds, stdin_pipe.valid() ? 2 : 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (n < 0 && errno != EINTR) {
      int saved = errno;
      child->kill_and_reap();
      return std::unexpected(HostError::from_errno(saved));
    }
  }
  // A command that ran but failed is not an error here: it returns its output with success set to
  // false.
  auto exit = child->try_wait();
  bool success = exit && exit->has_value() && (*exit)->success();

  auto stdout_bytes = read_captured(out_file->get());
  if (!stdout_bytes) return std::unexpected(stdout_bytes.error());
  auto stderr_bytes = read_captured(err_file->get());
  if (!stderr_bytes) return std::unexpected(stderr_bytes.error());
  return CommandOutput{std::move(*stdout_bytes), std::move(*stderr_bytes), success};
}

std::expected<CommandOutput, HostError> SystemCommandRunner::run_command(
    std::string_view program, const std::vector<std::string>& args, std::chrono::nanoseconds timeout) const {
  return run_command_with_deadline(Command{std::string(program), args, std::nullopt}, std::nullopt, timeout);
}

std::expected<CommandOutput, HostError> SystemCommandRunner::run_command_with_input(
    std::string_view program, const std::vector<std::string>& args, std::string_view input,
    std::chrono::nanoseconds timeout) const {
  return run_command_with_deadline(Command{std::string(program), args, std::nullopt}, std::string(input),
                                   timeout);
}

std::expected<CommandOutput, HostError> SystemCommandRunner::run_command_with_env(
    std::string_view program, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& set, const std::vector<std::string>& remove,
    std::chrono::nanoseconds timeout) const {
  return run_command_with_deadline(
      Command{std::string(program), args, platform::environment_with(remove, set)}, std::nullopt, timeout);
}

// Reports the last line of stderr that is not blank. With args {"run", "x"} and stderr
// "a\nboom\r\n\n", two empty lines are passed over and the result is "wslc run failed: boom".
std::string command_failure_text(const std::vector<std::string>& args, std::string_view stderr_bytes) {
  std::u32string text = platform::decode_utf8_lossy(stderr_bytes);
  std::u32string_view rest(text);
  std::u32string_view found;
  bool have = false;
  // Walk the lines from the last one back. A '\r' before the '\n' is white space and goes with the trim.
  while (!have) {
    size_t cut = rest.rfind(U'\n');
    std::u32string_view line = cut == std::u32string_view::npos ? rest : rest.substr(cut + 1);
    std::u32string_view trimmed = platform::trim_white_space(line);
    if (!trimmed.empty()) {
      found = trimmed;
      have = true;
    }
    if (cut == std::u32string_view::npos) break;
    rest = rest.substr(0, cut);
  }
  // The text is cut while still decoded, so the limit counts 200 code points and cannot split a
  // UTF-8 sequence.
  std::string last = have ? platform::encode_utf8(found.substr(0, 200)) : std::string("no error output");
  return fmt::format("wslc {} failed: {}", args.empty() ? std::string() : args.front(), last);
}

// Accepts ASCII letters, digits, '-', '.' and '_' only, so an empty name, a space or a '/' is
// refused.
bool is_valid_unit_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace tolvane::host
