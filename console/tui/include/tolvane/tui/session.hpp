#pragma once
// The full-screen session of an interactive program: raw mode, the alternate screen, bracketed paste,
// the terminal object and the event reader, set up in that order and undone in reverse on every way
// out (the end of the object, or a terminating signal from outside).

#include <expected>
#include <memory>
#include <optional>

#include "tolvane/tui/input.hpp"
#include "tolvane/tui/terminal.hpp"

namespace tolvane::tui {

class Session {
 public:
  // Raw mode first: when it fails nothing else is touched and nothing is written. A failure to enter
  // the alternate screen or to make the terminal object restores the terminal; a failure to enable
  // bracketed paste is ignored.
  [[nodiscard]] static std::expected<std::unique_ptr<Session>, TuiError> start(int in_fd = 0, int out_fd = 1);

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // The terminal object goes first (it shows the cursor a frame hid), then the terminal is restored.
  ~Session();

  [[nodiscard]] Terminal& terminal() { return *terminal_; }
  [[nodiscard]] EventReader& events() { return *events_; }

 private:
  Session() = default;

  std::unique_ptr<platform::Terminal> platform_;
  std::unique_ptr<Output> output_;
  std::optional<Terminal> terminal_;
  std::optional<EventReader> events_;
};

}  // namespace tolvane::tui
