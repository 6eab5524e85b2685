#pragma once
// The operator's terminal: raw mode, its size, a timed wait for input or a resize, and the way back.
//
// A console host would replace this file's implementation: raw mode is the console's input mode, the
// size is its screen buffer's window, and resizes arrive as input records instead of a signal.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace tolvane::platform {

struct TerminalError {
  std::string message;  // "{what}: {system text}"
  int os_error = 0;

  [[nodiscard]] std::string display() const { return message; }
};

struct TerminalSize {
  std::uint16_t columns = 0;
  std::uint16_t rows = 0;
  friend bool operator==(const TerminalSize&, const TerminalSize&) = default;
};

enum class TerminalWait : std::uint8_t { Input, Resize, Timeout };

// The terminal of one interactive session. At most one exists in a process at a time: it owns the
// process's handlers of SIGWINCH, SIGTERM, SIGHUP, SIGINT and SIGQUIT while it lives.
//
// Leaving (the destructor, or a terminating signal sent from outside) writes the leave sequence set by
// the caller, then puts the terminal's saved mode back; a signal is then raised again with its default
// action, so the process ends as the sender asked.
class Terminal {
 public:
  // Puts the terminal on `in_fd` into raw mode: no echo, no line editing, no signals from keys (Ctrl+C
  // is a key), no output processing, reads that return what is there. When `in_fd` is not a terminal
  // or its mode cannot be set, nothing has been changed or written.
  [[nodiscard]] static std::expected<std::unique_ptr<Terminal>, TerminalError> enter_raw(int in_fd = 0,
                                                                                         int out_fd = 1);

  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  ~Terminal();

  // Bytes written on the way out, before the mode is restored (what undoes the caller's own set-up:
  // bracketed paste, the alternate screen, a hidden cursor). At most 255 bytes.
  void set_leave_sequence(std::string_view bytes);

  // Writes all of `bytes` to the output, retrying short writes.
  [[nodiscard]] std::expected<void, TerminalError> write(std::string_view bytes);

  [[nodiscard]] std::expected<TerminalSize, TerminalError> size() const;

  // Waits at most `timeout` for input to read or a resize. A resize that came while nobody waited is
  // reported by the next wait.
  [[nodiscard]] std::expected<TerminalWait, TerminalError> wait(std::chrono::milliseconds timeout);

  // Reads what input is there without waiting; 0 when there is none (or the input has ended).
  [[nodiscard]] std::expected<std::size_t, TerminalError> read(std::span<char> into);

  // Leaves now (the destructor then does nothing): the leave sequence, then the saved mode.
  // Errors are ignored, as nothing better can be done on the way out.
  void restore() noexcept;

 private:
  Terminal(int in_fd, int out_fd);
  int in_fd_;
  int out_fd_;
};

}  // namespace tolvane::platform
