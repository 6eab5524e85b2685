/*
 * Switches a terminal to raw mode, waits, reads and writes on it, and puts the saved mode back on
 * destruction or on an ending signal. Signal handlers cannot be handed an object, so what they
 * need sits in file-level globals, which limits the process to one active Terminal at a time.
 * enter_raw claims that slot, fills the globals, installs the handlers and only then changes the
 * mode; the destructor undoes these steps in reverse. A window size change travels from the
 * SIGWINCH handler through a pipe to wait, which reports it as Resize.
 */
#include "tolvane/platform/terminal.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace tolvane::platform {
namespace {

// What the signal handlers need lives here, in plain storage: a handler may only read it and call
// async-signal-safe functions (write, tcsetattr, sigaction, raise).
std::atomic<bool> g_active{false};
// True means there is nothing to undo, so leave_once does nothing.
std::atomic<bool> g_left{true};
int g_in_fd = -1;
int g_out_fd = -1;
termios g_saved{};
std::array<char, 256> g_leave{};
std::atomic<std::size_t> g_leave_len{0};
int g_wake[2] = {-1, -1};

constexpr std::array<int, 4> kEndingSignals = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};
struct sigaction g_old_winch {};
std::array<struct sigaction, kEndingSignals.size()> g_old_ending{};

TerminalError os_error(std::string_view what, int err) {
  return TerminalError{std::string(what) + ": " + std::strerror(err), err};
}

void write_all_raw(int fd, const char* data, std::size_t len) noexcept {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    len -= static_cast<std::size_t>(n);
  }
}

// The way out, once, from whichever path gets here first.
void leave_once() noexcept {
  if (g_left.exchange(true)) return;
  write_all_raw(g_out_fd, g_leave.data(), g_leave_len.load());
  while (::tcsetattr(g_in_fd, TCSADRAIN, &g_saved) != 0 && errno == EINTR) {
  }
}

void on_winch(int) {
  // The handler may interrupt code between a failed call and its look at errno, so errno is put
  // back.
  int saved = errno;
  // The pipe is nonblocking: if it is full the byte is dropped, and the bytes already in it still
  // wake wait.
  char byte = 'w';
  (void)!::write(g_wake[1], &byte, 1);
  errno = saved;
}

// Installed with SA_RESETHAND | SA_NODEFER, so the default action is back in place and the signal is not
// blocked when raise() sends it again.
void on_ending(int sig) {
  leave_once();
  ::raise(sig);
}

void restore_handlers() noexcept {
  ::sigaction(SIGWINCH, &g_old_winch, nullptr);
  for (std::size_t i = 0; i < kEndingSignals.size(); ++i)
    ::sigaction(kEndingSignals[i], &g_old_ending[i], nullptr);
}

}  // namespace

std::expected<std::unique_ptr<Terminal>, TerminalError> Terminal::enter_raw(int in_fd, int out_fd) {
  if (::isatty(in_fd) != 1) return std::unexpected(os_error("cannot enter raw mode", ENOTTY));
  // Claimed before any global is touched; each failure below must give it back, or no later call
  // could succeed.
  if (g_active.exchange(true)) return std::unexpected(TerminalError{"the terminal is already in use", EBUSY});

  termios saved{};
  if (::tcgetattr(in_fd, &saved) != 0) {
    int err = errno;
    g_active = false;
    return std::unexpected(os_error("cannot enter raw mode", err));
  }
  if (::pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    int err = errno;
    g_active = false;
    return std::unexpected(os_error("cannot enter raw mode", err));
  }

  termios raw = saved;
  raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  // Without ISIG, Ctrl-C arrives as an ordinary input byte; the SIGINT handler is for signals sent
  // from elsewhere.
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  // Reads return at once with what is there; waiting is done by poll with a deadline.
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;

  g_in_fd = in_fd;
  g_out_fd = out_fd;
  g_saved = saved;
  g_leave_len = 0;

  // The handlers go in before the mode changes, so no window exists in which a signal from outside
  // would leave the terminal raw.
  struct sigaction winch {};
  winch.sa_handler = on_winch;
  sigemptyset(&winch.sa_mask);
  winch.sa_flags = SA_RESTART;
  ::sigaction(SIGWINCH, &winch, &g_old_winch);
  struct sigaction ending {};
  ending.sa_handler = on_ending;
  sigemptyset(&ending.sa_mask);
  ending.sa_flags = SA_RESETHAND | SA_NODEFER;
  // Must be false before the handlers go in: an ending signal that found it true would skip the
  // restore.
  g_left = false;
  for (std::size_t i = 0; i < kEndingSignals.size(); ++i)
    ::sigaction(kEndingSignals[i], &ending, &g_old_ending[i]);

  int rc;
  while ((rc = ::tcsetattr(in_fd, TCSADRAIN, &raw)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    int err = errno;
    g_left = true;
    restore_handlers();
    ::close(g_wake[0]);
    ::close(g_wake[1]);
    g_active = false;
    return std::unexpected(os_error("cannot enter raw mode", err));
  }
  return std::unique_ptr<Terminal>(new Terminal(in_fd, out_fd));
}

Terminal::Terminal(int in_fd, int out_fd) : in_fd_(in_fd), out_fd_(out_fd) {}

Terminal::~Terminal() {
  restore();
  restore_handlers();
  ::close(g_wake[0]);
  ::close(g_wake[1]);
  g_wake[0] = g_wake[1] = -1;
  g_active = false;
}

void Terminal::set_leave_sequence(std::string_view bytes) {
  // Shortened first, so a signal in between writes a prefix of either text, never bytes past the end.
  std::size_t len = std::min(bytes.size(), g_leave.size());
  // With 10 bytes stored and 4 coming, the length goes 10, 4, 4; with 4 stored and 10 coming, it
  // goes 4, 4, 10.
  g_leave_len = std::min(g_leave_len.load(), len);
  std::memcpy(g_leave.data(), bytes.data(), len);
  g_leave_len = len;
}

std::expected<void, TerminalError> Terminal::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(out_fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{out_fd_, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      return std::unexpected(os_error("cannot write to the terminal", errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<TerminalSize, TerminalError> Terminal::size() const {
  winsize ws{};
  // The input descriptor is the fallback for output that is not a terminal, such as a file.
  if (::ioctl(out_fd_, TIOCGWINSZ, &ws) != 0 && ::ioctl(in_fd_, TIOCGWINSZ, &ws) != 0)
    return std::unexpected(os_error("cannot read the terminal size", errno));
  return TerminalSize{ws.ws_col, ws.ws_row};
}

std::expected<TerminalWait, TerminalError> Terminal::wait(std::chrono::milliseconds timeout) {
  using clock = std::chrono::steady_clock;
  // Fixed once, so a retry after EINTR waits only for the remainder and signals cannot stretch the
  // timeout.
  const auto deadline = clock::now() + timeout;
  for (;;) {
    pollfd fds[2] = {{g_wake[0], POLLIN, 0}, {in_fd_, POLLIN, 0}};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    // A deadline already past gives a negative count, which poll would take as no time limit; max
    // turns it into 0, a plain check.
    int n = ::poll(fds, 2, static_cast<int>(std::max<long long>(left, 0)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error("cannot wait for terminal input", errno));
    }
    // Draining the pipe folds several size changes into one Resize. Input that is ready at the
    // same moment stays unread for the next call.
    if (fds[0].revents & POLLIN) {
      char drain[64];
      while (::read(g_wake[0], drain, sizeof drain) > 0) {
      }
      return TerminalWait::Resize;
    }
    // Hangup and error count as Input, since poll would otherwise return at once each time and the
    // loop would spin.
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) return TerminalWait::Input;
    if (n == 0) return TerminalWait::Timeout;
  }
}

std::expected<std::size_t, TerminalError> Terminal::read(std::span<char> into) {
  for (;;) {
    ssize_t n = ::read(in_fd_, into.data(), into.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    // With VMIN and VTIME at 0 an idle terminal also reads as 0, so 0 tells the caller that no
    // bytes are there now.
    if (errno == EAGAIN) return 0;
    return std::unexpected(os_error("cannot read terminal input", errno));
  }
}

void Terminal::restore() noexcept {
  leave_once();
}

}  // namespace tolvane::platform
