/*
 * Sets up the full-screen session in dependency order: raw mode, alternate screen, output, drawing
 * terminal, event reader. The leave sequence is registered before the screen is switched, so a
 * failure at a later step still undoes the switch.
 */
#include "tolvane/tui/session.hpp"

#include "tolvane/platform/terminal.hpp"

namespace tolvane::tui {

std::expected<std::unique_ptr<Session>, TuiError> Session::start(int in_fd, int out_fd) {
  auto raw = platform::Terminal::enter_raw(in_fd, out_fd);
  if (!raw) return std::unexpected(TuiError{raw.error().display()});
  std::unique_ptr<Session> s(new Session());
  s->platform_ = std::move(*raw);
  s->platform_->set_leave_sequence(kLeaveSequence);
  // From here on the destructor restores whatever fails.
  if (auto r = s->platform_->write(kEnterAlternateScreen); !r)
    return std::unexpected(TuiError{r.error().display()});
  (void)s->platform_->write(kEnableBracketedPaste);
  s->output_ = terminal_output(*s->platform_);
  auto term = Terminal::create(*s->output_);
  if (!term) return std::unexpected(term.error());
  s->terminal_.emplace(std::move(*term));
  s->events_.emplace(*s->platform_);
  return s;
}

Session::~Session() {
  // Both work through platform_, and the terminal's destructor may still write to it, so they go
  // before restore.
  events_.reset();
  terminal_.reset();
  if (platform_) platform_->restore();
}

}  // namespace tolvane::tui
