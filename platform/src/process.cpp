/*
 * Starts child processes and follows them through pidfds. spawn turns the options into pipes, file
 * actions, arguments and an environment, then takes one of two routes: posix_spawnp, or fork_child
 * when the child must die with its parent. The second route repeats by hand what the file actions
 * and attributes do, so a change to one needs its match in the other. The resulting Child owns the
 * pidfd and the parent's pipe ends, and stores the exit status once so that later calls answer
 * from it. Destroying or overwriting a Child that has not been reaped kills and reaps its process,
 * unless release was called first.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include <tolvane/platform/process.hpp>
#include <tolvane/platform/text.hpp>

extern char** environ;

namespace tolvane::platform {

namespace {

ProcessError os_error(ProcessError::Kind kind, std::string_view what, int error_number) {
  return ProcessError{kind, error_number, std::string(what) + ": " + os_error_text(error_number)};
}

ExitStatus status_from(const siginfo_t& info) {
  ExitStatus status;
  // si_status holds the exit code after a normal exit and the signal number otherwise: exit(3)
  // gives code 3, a SIGKILL gives signal 9.
  if (info.si_code == CLD_EXITED) {
    status.code = info.si_status;
  } else {
    status.signal = info.si_status;
  }
  return status;
}

// posix_spawn file actions and attributes, destroyed on every path.
struct SpawnPlan {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnPlan() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnPlan() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  // A copy would destroy the same actions and attributes twice.
  SpawnPlan(const SpawnPlan&) = delete;
  SpawnPlan& operator=(const SpawnPlan&) = delete;
};

// The child's side of a start that must die with its parent: posix_spawn cannot set the parent-death
// signal, so the child is forked and does by itself what posix_spawn's file actions and attributes do.
// Only async-signal-safe calls between fork and exec. An exec failure's errno goes back on `report`.
[[noreturn]] void report_and_exit(int report, int error_number) {
  // An int is far below PIPE_BUF, so the pipe takes it whole and fork_child does not see part of a
  // number.
  while (::write(report, &error_number, sizeof error_number) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

[[noreturn]] void exec_child(const SpawnOptions& options, const int (&stream_fds)[3], pid_t parent,
                             int report, char* const* argv, char* const* envp) {
  auto fail = [report](int error_number) { report_and_exit(report, error_number); };
  if (options.new_session && ::setsid() < 0) fail(errno);
  // Linux ties this signal to the thread that forked: the child is killed when that thread ends,
  // even if the process lives on.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
  // The parent may have ended between fork and prctl; then no signal would ever come.
  if (::getppid() != parent) ::_exit(127);
  const Stdio* streams[3] = {&options.stdin_stream, &options.stdout_stream, &options.stderr_stream};
  for (int n = 0; n < 3; ++n) {
    int fd = -1;
    switch (streams[n]->kind()) {
      case Stdio::Kind::Inherit:
        // Moves on to the next stream; an inherited descriptor is already in its place.
        continue;
      case Stdio::Kind::NullDevice:
        fd = ::open("/dev/null", n == 0 ? O_RDONLY : O_WRONLY);
        if (fd < 0) fail(errno);
        break;
      case Stdio::Kind::Fd:
      case Stdio::Kind::Pipe:
        fd = stream_fds[n];
        break;
    }
    // The descriptor can already have the right number, for example when open reuses a free 0.
    // dup2 onto itself would leave close-on-exec set, so the flag is cleared by hand; a real dup2
    // makes a copy without it.
    if (fd == n) {
      if (::fcntl(n, F_SETFD, 0) != 0) fail(errno);
    } else if (::dup2(fd, n) < 0) {
      fail(errno);
    }
  }
  if (options.working_directory && ::chdir(options.working_directory->c_str()) != 0) fail(errno);
  // As posix_spawn's closefrom: nothing past the standard streams reaches the program. The report pipe is
  // close-on-exec and so stays open until the exec succeeds.
  if (::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) != 0) {
    // Used where close_range fails, as on a kernel without the call or the flag. The report pipe
    // is spared because an exec failure still has to go through it.
    for (int fd = 3; fd < 65536; ++fd)
      if (fd != report) (void)::close(fd);
  }
  // exec keeps ignored signals ignored, so they are reset here. This comes before the mask is
  // emptied, so that a signal let through then meets the default action and not a handler copied
  // from the parent.
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int number = 1; number < NSIG; ++number)
    if (number != SIGKILL && number != SIGSTOP) (void)::sigaction(number, &defaults, nullptr);
  sigset_t empty;
  sigemptyset(&empty);
  (void)::sigprocmask(SIG_SETMASK, &empty, nullptr);
  // A name with a slash is run as a path; a bare name such as sh is looked up in this process's
  // PATH, not in the one in envp.
  if (std::strchr(options.program.c_str(), '/') != nullptr) {
    ::execve(options.program.c_str(), argv, envp);
  } else {
    ::execvpe(options.program.c_str(), argv, envp);
  }
  // Reached only when the exec failed, since a successful one does not return.
  report_and_exit(report, errno);
}

// Learns through a close-on-exec pipe whether the exec worked: end of file means the pipe was
// closed by it and the pid is returned, while a full int is the errno of the step that failed.
std::expected<pid_t, ProcessError> fork_child(const SpawnOptions& options, const int (&stream_fds)[3],
                                              char* const* argv, char* const* envp) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0)
    return std::unexpected(os_error(ProcessError::Kind::Spawn, "pipe2", errno));
  ProcessFd read_end(report[0]);
  ProcessFd write_end(report[1]);
  // Taken before the fork, because a child whose parent has already ended could not tell from
  // getppid alone that it has a new one.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(os_error(ProcessError::Kind::Spawn, "fork", errno));
  if (pid == 0) exec_child(options, stream_fds, parent, write_end.get(), argv, envp);
  // The parent's own write end must go first, or the read below would never see end of file.
  write_end.reset();
  int error_number = 0;
  ssize_t n;
  while ((n = ::read(read_end.get(), &error_number, sizeof error_number)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof error_number)) {
    // The failed child is reaped here, as its pid is not handed to the caller and it would stay a
    // zombie.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
    }
    return std::unexpected(os_error(ProcessError::Kind::Spawn, options.program, error_number));
  }
  return pid;
}

}  // namespace

void ProcessFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Child::~Child() {
  if (pid_ > 0 && !status_) kill_and_reap();
}

// Gives the process up without signalling or waiting: with pid_ at -1 the destructor leaves it
// alone. A child reading from a stdin pipe can see end of file, since our end closes.
void Child::release() {
  pid_ = -1;
  pidfd_.reset();
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  status_.reset();
}

// The source's pid_ becomes -1, so its destructor does not kill the process that now belongs here.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      status_(std::exchange(other.status_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The process held so far is ended before pidfd_ is overwritten, because killing and waiting
    // go through that descriptor.
    if (pid_ > 0 && !status_) kill_and_reap();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

std::expected<std::optional<ExitStatus>, ProcessError> Child::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return std::unexpected(ProcessError{ProcessError::Kind::Io, EINVAL, "no child process"});
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG) == 0) break;
    if (errno == EINTR) continue;
    return std::unexpected(os_error(ProcessError::Kind::Io, "waitid", errno));
  }
  // With WNOHANG waitid also succeeds while the child is still running, and then si_pid is 0. The
  // empty optional says so.
  if (info.si_pid == 0) return std::optional<ExitStatus>();
  status_ = status_from(info);
  return status_;
}

// Alternates a check that does not block with a poll on the pidfd, which becomes readable when the
// process ends. The check comes first, so even a deadline already past yields the status of a
// finished child; an empty optional means that time ran out.
std::expected<std::optional<ExitStatus>, ProcessError> Child::wait_until(
    std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto status = try_wait();
    if (!status || *status) return status;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::optional<ExitStatus>();
    // Round up so that a wait never ends a little before its deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd pfd{pidfd_.get(), POLLIN, 0};
    // poll takes an int, so a long wait is cut into pieces of at most 1,000,000 ms. A deadline one
    // hour away is 3,600,000 ms and takes about four rounds.
    int n = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 1000 * 1000)));
    if (n < 0 && errno != EINTR) return std::unexpected(os_error(ProcessError::Kind::Io, "poll", errno));
  }
}

std::expected<ExitStatus, ProcessError> Child::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return std::unexpected(ProcessError{ProcessError::Kind::Io, EINVAL, "no child process"});
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED) == 0) break;
    if (errno == EINTR) continue;
    return std::unexpected(os_error(ProcessError::Kind::Io, "waitid", errno));
  }
  status_ = status_from(info);
  return *status_;
}

std::expected<void, ProcessError> Child::kill(int signal) {
  // Signalling a child known to have ended counts as success, as does ESRCH below, so a caller
  // racing with the exit needs no special case.
  if (status_) return {};
  if (pid_ <= 0) return std::unexpected(ProcessError{ProcessError::Kind::Io, EINVAL, "no child process"});
  // Through the pidfd: the signal cannot reach another process that reused the pid.
  if (::pidfd_send_signal(pidfd_.get(), signal, nullptr, 0) != 0 && errno != ESRCH)
    return std::unexpected(os_error(ProcessError::Kind::Io, "pidfd_send_signal", errno));
  return {};
}

// Blocks until the process is gone. Errors are dropped because the callers, a destructor and a
// noexcept assignment, have no way to report them.
void Child::kill_and_reap() {
  if (pid_ <= 0 || status_) return;
  (void)kill(SIGKILL);
  (void)wait();
}

std::expected<Child, ProcessError> spawn(const SpawnOptions& options) {
  SpawnPlan plan;
  Child child;
  // The child's ends of new pipes; closed here once the child holds its copies.
  ProcessFd child_ends[3];
  // Kept beside the file actions for fork_child, which cannot use those; Inherit and NullDevice
  // leave -1.
  int stream_fds[3] = {-1, -1, -1};
  const Stdio* streams[3] = {&options.stdin_stream, &options.stdout_stream, &options.stderr_stream};
  for (int n = 0; n < 3; ++n) {
    const Stdio& stream = *streams[n];
    switch (stream.kind()) {
      case Stdio::Kind::NullDevice:
        posix_spawn_file_actions_addopen(&plan.actions, n, "/dev/null", n == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::Kind::Inherit:
        break;
      case Stdio::Kind::Fd:
        // dup2 onto the stream number clears close-on-exec on the copy only.
        posix_spawn_file_actions_adddup2(&plan.actions, stream.borrowed_fd(), n);
        stream_fds[n] = stream.borrowed_fd();
        break;
      case Stdio::Kind::Pipe: {
        int fds[2];
        // Close-on-exec keeps these ends out of children that other threads start meanwhile; a
        // stray write end there would hold off end of file.
        if (::pipe2(fds, O_CLOEXEC) != 0)
          return std::unexpected(os_error(ProcessError::Kind::Spawn, "pipe2", errno));
        ProcessFd read_end(fds[0]);
        ProcessFd write_end(fds[1]);
        if (n == 0) {
          child_ends[n] = std::move(read_end);
          child.stdin_ = std::move(write_end);
        } else {
          child_ends[n] = std::move(write_end);
          (n == 1 ? child.stdout_ : child.stderr_) = std::move(read_end);
        }
        posix_spawn_file_actions_adddup2(&plan.actions, child_ends[n].get(), n);
        stream_fds[n] = child_ends[n].get();
        break;
      }
    }
  }
  // Every descriptor of ours is close-on-exec already; closing the rest also covers descriptors that a
  // library opened without it.
  posix_spawn_file_actions_addclosefrom_np(&plan.actions, 3);
  if (options.working_directory)
    posix_spawn_file_actions_addchdir_np(&plan.actions, options.working_directory->c_str());

  // The child starts with no blocked signals and default dispositions (the agent ignores SIGPIPE; a child
  // must not inherit that).
  sigset_t empty;
  sigset_t all;
  sigemptyset(&empty);
  sigfillset(&all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&plan.attributes, flags);
  posix_spawnattr_setsigmask(&plan.attributes, &empty);
  posix_spawnattr_setsigdefault(&plan.attributes, &all);

  // argv will point into these strings, so the vector gets its final contents before addresses are
  // taken and must outlive the start.
  std::vector<std::string> argv_texts;
  argv_texts.reserve(options.args.size() + 1);
  argv_texts.push_back(options.program);
  argv_texts.insert(argv_texts.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& text : argv_texts)
    argv.push_back(text.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_texts;
  std::vector<char*> envp;
  char** env = environ;
  if (options.environment) {
    env_texts = *options.environment;
    for (auto& text : env_texts)
      envp.push_back(text.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = -1;
  // The argument and environment arrays are complete by now because the forked child may not
  // allocate memory before its exec.
  if (options.die_with_parent) {
    auto forked = fork_child(options, stream_fds, argv.data(), env);
    if (!forked) return std::unexpected(forked.error());
    pid = *forked;
  } else {
    // posix_spawnp returns the error number itself, so rc is used and not errno.
    int rc = ::posix_spawnp(&pid, options.program.c_str(), &plan.actions, &plan.attributes, argv.data(), env);
    if (rc != 0) return std::unexpected(os_error(ProcessError::Kind::Spawn, options.program, rc));
  }
  child.pid_ = pid;
  // An ended child keeps its pid until it is reaped, so pid still names this child as long as
  // nothing else in the process reaps it.
  int pidfd = ::pidfd_open(pid, 0);
  if (pidfd < 0) {
    // Saved before the calls below can overwrite errno.
    int error_number = errno;
    ::kill(pid, SIGKILL);
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
    }
    // Already reaped, so the destructor must not act on this pid.
    child.pid_ = -1;
    return std::unexpected(os_error(ProcessError::Kind::Spawn, "pidfd_open", error_number));
  }
  // pidfd_open sets close-on-exec itself.
  child.pidfd_.reset(pidfd);
  return child;
}

// Drops the names in remove first and then applies set, so a name in both ends up set. From
// PATH=/bin and HOME=/root, removing HOME and setting PATH to /usr/bin leaves PATH=/usr/bin.
std::vector<std::string> environment_with(const std::vector<std::string>& remove,
                                          const std::vector<std::pair<std::string, std::string>>& set) {
  // Whole names are compared, so removing PATH leaves PATH_EXTRA alone. An entry without an equals
  // sign counts as all name.
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> result;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool removed = false;
    for (const auto& name : remove)
      removed = removed || name_of(entry) == name;
    if (!removed) result.emplace_back(entry);
  }
  for (const auto& [name, value] : set) {
    std::string entry = name + "=" + value;
    bool replaced = false;
    for (auto& existing : result) {
      if (name_of(existing) == name) {
        existing = entry;
        replaced = true;
      }
    }
    if (!replaced) result.push_back(std::move(entry));
  }
  return result;
}

std::optional<std::filesystem::path> current_executable() {
  std::error_code ec;
  // Only the link text is read; once the running binary has been deleted, Linux appends "
  // (deleted)" to it and the path need not exist.
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

}  // namespace tolvane::platform
