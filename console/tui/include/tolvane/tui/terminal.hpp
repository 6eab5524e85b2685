#pragma once
// Immediate-mode drawing: each turn draws a whole frame into a cell buffer, and the terminal object
// writes only what changed since the last frame.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tolvane/tui/buffer.hpp"
#include "tolvane/tui/geometry.hpp"

namespace tolvane::platform {
class Terminal;
}

namespace tolvane::tui {

struct TuiError {
  std::string message;
  [[nodiscard]] std::string display() const { return message; }
};

// Where frames go: the terminal's output and its size.
class Output {
 public:
  virtual ~Output() = default;
  [[nodiscard]] virtual std::expected<void, TuiError> write(std::string_view bytes) = 0;
  [[nodiscard]] virtual std::expected<Size, TuiError> size() = 0;
};

// The session's terminal as an output.
[[nodiscard]] std::unique_ptr<Output> terminal_output(platform::Terminal& terminal);

// The escape sequences of the full-screen session, in the order they are entered; leaving undoes them
// in reverse.
inline constexpr std::string_view kEnterAlternateScreen = "\x1b[?1049h";
inline constexpr std::string_view kLeaveAlternateScreen = "\x1b[?1049l";
inline constexpr std::string_view kEnableBracketedPaste = "\x1b[?2004h";
inline constexpr std::string_view kDisableBracketedPaste = "\x1b[?2004l";
inline constexpr std::string_view kShowCursor = "\x1b[?25h";
inline constexpr std::string_view kHideCursor = "\x1b[?25l";
// What leaving writes: attributes reset, cursor shown, paste off, then the main screen back.
inline constexpr std::string_view kLeaveSequence = "\x1b[0m\x1b[?25h\x1b[?2004l\x1b[?1049l";

// Turns buffer changes into VT bytes: cursor moves (CUP, or CUF within a row), SGR with 24-bit colours
// and bold, and the characters. It remembers where the cursor is and which attributes are set, so it
// writes neither twice.
class VtEncoder {
 public:
  // The bytes that bring a screen showing `prev` to `next` (both of one size). After a cell whose
  // width the terminal may count differently (wide, or with marks) the cursor is placed again before
  // the next cell, so a terminal that disagrees shifts nothing after it.
  void draw_diff(const Buffer& prev, const Buffer& next, std::string& out);
  // Clears the screen with the default attributes; the cursor position is then unknown.
  void clear(std::string& out);
  void move_to(std::uint16_t x, std::uint16_t y, std::string& out);
  void set_cursor_visible(bool visible, std::string& out);
  // Forgets the cursor and attributes (after output may have been lost).
  void forget();

 private:
  void put_style(const Cell& cell, std::string& out);
  void put_cell(std::uint16_t x, std::uint16_t y, const Cell& cell, std::string& out);

  std::optional<std::pair<std::uint32_t, std::uint16_t>> cursor_;
  std::optional<Cell> attrs_;  // the SGR state, as the colours and bold of a cell
  std::optional<bool> cursor_visible_;
};

class Frame {
 public:
  explicit Frame(Buffer& buf) : buf_(buf) {}
  [[nodiscard]] Rect area() const { return buf_.area(); }
  [[nodiscard]] Buffer& buffer() { return buf_; }
  template <typename W>
  void render(const W& widget, Rect area) {
    widget.render(area.intersection(buf_.area()), buf_);
  }
  // Where the terminal cursor shows after this frame; without a call it is hidden.
  void set_cursor(std::uint16_t x, std::uint16_t y) { cursor_ = std::pair{x, y}; }
  [[nodiscard]] const std::optional<std::pair<std::uint16_t, std::uint16_t>>& cursor() const {
    return cursor_;
  }

 private:
  Buffer& buf_;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> cursor_;
};

class Terminal {
 public:
  // Reads the output's size.
  [[nodiscard]] static std::expected<Terminal, TuiError> create(Output& output);

  Terminal(Terminal&& other) noexcept;
  Terminal& operator=(Terminal&&) = delete;
  // Shows the cursor again if a frame hid it.
  ~Terminal();

  // Draws one frame at the output's current size: `draw` fills a fresh buffer, and the changes against
  // the last frame are written in one write. After a size change everything is drawn again.
  [[nodiscard]] std::expected<void, TuiError> draw(const std::function<void(Frame&)>& draw);

  [[nodiscard]] Size size() const { return {current_.area().width, current_.area().height}; }
  // The last frame drawn.
  [[nodiscard]] const Buffer& last_frame() const { return previous_; }

 private:
  explicit Terminal(Output& output) : output_(&output) {}

  Output* output_;
  Buffer current_;
  Buffer previous_;
  VtEncoder encoder_;
  bool redraw_ = true;
  bool cursor_hidden_ = false;
  std::string bytes_;
};

}  // namespace tolvane::tui
