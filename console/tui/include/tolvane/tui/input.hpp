#pragma once
// Terminal input as events: keys (code, modifiers, kind), bracketed pastes and resizes.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tolvane/tui/geometry.hpp"
#include "tolvane/tui/terminal.hpp"

namespace tolvane::platform {
class Terminal;
}

namespace tolvane::tui {

enum class KeyCode : std::uint8_t {
  Char,  // `ch` holds the character
  Enter,
  Tab,
  BackTab,
  Backspace,
  Esc,
  Up,
  Down,
  Left,
  Right,
  Home,
  End,
  PageUp,
  PageDown,
  Insert,
  Delete,
  F,  // `ch` holds the number, 1 to 12
};

enum Modifier : std::uint8_t { kNoModifier = 0, kShift = 1, kAlt = 2, kCtrl = 4 };

// Terminals without a keyboard protocol report presses only.
enum class KeyKind : std::uint8_t { Press };

struct KeyEvent {
  KeyCode code = KeyCode::Char;
  char32_t ch = 0;
  std::uint8_t modifiers = kNoModifier;
  KeyKind kind = KeyKind::Press;
  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

struct PasteEvent {
  std::string text;  // at most kMaxPasteBytes; what came after that was dropped
  friend bool operator==(const PasteEvent&, const PasteEvent&) = default;
};

struct ResizeEvent {
  Size size;
  friend bool operator==(const ResizeEvent&, const ResizeEvent&) = default;
};

using Event = std::variant<KeyEvent, PasteEvent, ResizeEvent>;

inline constexpr std::size_t kMaxPasteBytes = 1 << 20;
// How long an ESC waits for the rest of a sequence before it counts as the Esc key. Terminals send a
// sequence in one write; a person cannot type the next key this fast.
inline constexpr std::chrono::milliseconds kEscTimeout{50};

// Turns input bytes into events. Bytes may arrive split anywhere; an incomplete sequence is kept until
// the rest comes or, for an ESC prefix, until kEscTimeout has passed since the last bytes came.
class InputDecoder {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  void feed(std::string_view bytes, TimePoint now);
  // The next complete event, if any.
  [[nodiscard]] std::optional<Event> next(TimePoint now);
  // When a kept incomplete sequence becomes a key of its own, if one is kept.
  [[nodiscard]] std::optional<TimePoint> deadline() const;

 private:
  std::optional<Event> decode_escape(bool timed_out);
  std::optional<Event> decode_plain(bool timed_out);
  std::optional<Event> take_paste();

  std::string buf_;
  TimePoint last_feed_{};
  bool in_paste_ = false;
  std::string paste_;
};

// Events from the session's terminal: its input through the decoder, and resizes.
class EventReader {
 public:
  explicit EventReader(platform::Terminal& terminal) : terminal_(terminal) {}
  // Waits at most `timeout` for one event.
  [[nodiscard]] std::expected<std::optional<Event>, TuiError> poll(std::chrono::milliseconds timeout);

 private:
  platform::Terminal& terminal_;
  InputDecoder decoder_;
};

}  // namespace tolvane::tui
