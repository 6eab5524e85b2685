/*
 * Turns the raw bytes of a terminal into key, paste and resize events. EventReader::poll waits on
 * the terminal and feeds what it reads to the decoder, which keeps undecoded bytes in buf_ and
 * gives out one event per call of next. A lone ESC and the start of a longer sequence look alike,
 * so incomplete input is held until more bytes come or kEscTimeout has passed since the last feed.
 * Inside a bracketed paste that timeout does not apply: bytes collect until the end marker.
 */
#include "tolvane/tui/input.hpp"

#include <array>
#include <charconv>
#include <vector>

#include "tolvane/platform/terminal.hpp"
#include "tolvane/platform/text.hpp"
#include "tolvane/tui/buffer.hpp"

namespace tolvane::tui {

namespace {

constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";
// A CSI longer than this is no sequence we know: its bytes are dropped.
constexpr std::size_t kMaxCsi = 64;

KeyEvent key(KeyCode code, std::uint8_t mods = kNoModifier, char32_t ch = 0) {
  return KeyEvent{code, ch, mods};
}

// The xterm modifier parameter: 1 + (1 Shift, 2 Alt, 4 Ctrl); Meta and the rest are ignored.
std::uint8_t modifiers_of(unsigned param) {
  // A missing parameter arrives here as 0 and means no modifier. Otherwise 5 gives 4 (Ctrl) and 6
  // gives 5 (Shift and Ctrl), while 9 is masked to 0.
  if (param < 2) return kNoModifier;
  return static_cast<std::uint8_t>((param - 1) & 7);
}

std::optional<KeyEvent> control_key(unsigned char b) {
  switch (b) {
    case 0x0D:
      return key(KeyCode::Enter);
    case 0x09:
      return key(KeyCode::Tab);
    case 0x08:
    case 0x7F:
      return key(KeyCode::Backspace);
    case 0x1B:
      return key(KeyCode::Esc);
    case 0x00:
      return key(KeyCode::Char, kCtrl, U' ');
    default:
      break;
  }
  // 0x03 becomes 'a' + 2, that is Ctrl+c.
  if (b >= 0x01 && b <= 0x1A) return key(KeyCode::Char, kCtrl, static_cast<char32_t>('a' + b - 1));
  if (b >= 0x1C && b <= 0x1F) return key(KeyCode::Char, kCtrl, static_cast<char32_t>('4' + b - 0x1C));
  return std::nullopt;
}

// Decodes the parameters and final byte of a CSI sequence; nullopt means a sequence with no key
// for it, which the caller has to consume all the same.
std::optional<KeyEvent> csi_key(std::string_view params, char final) {
  std::vector<unsigned> p;
  // A private marker such as '<' or '?' in front means the sequence is not a key, even if its
  // final byte looks like one.
  if (!params.empty() && (params[0] < '0' || params[0] > '9') && params[0] != ';') return std::nullopt;
  std::size_t i = 0;
  // `<=` lets an empty field count, so there is at least one entry: "" gives {0} and "1;5" gives
  // {1, 5}. from_chars leaves v at 0 for a field that is empty or too large.
  while (i <= params.size()) {
    std::size_t j = params.find(';', i);
    if (j == std::string_view::npos) j = params.size();
    unsigned v = 0;
    std::from_chars(params.data() + i, params.data() + j, v);
    p.push_back(v);
    i = j + 1;
  }
  unsigned first = p.empty() ? 0 : p[0];
  std::uint8_t mods = modifiers_of(p.size() > 1 ? p[1] : 0);
  switch (final) {
    case 'A':
      return key(KeyCode::Up, mods);
    case 'B':
      return key(KeyCode::Down, mods);
    case 'C':
      return key(KeyCode::Right, mods);
    case 'D':
      return key(KeyCode::Left, mods);
    case 'H':
      return key(KeyCode::Home, mods);
    case 'F':
      return key(KeyCode::End, mods);
    case 'Z':
      return key(KeyCode::BackTab, static_cast<std::uint8_t>(kShift | mods));
    case 'P':
    case 'Q':
    case 'R':
    case 'S':
      // P to S are F1 to F4, the number travelling in `ch`.
      return key(KeyCode::F, mods, static_cast<char32_t>(1 + final - 'P'));
    case '~':
      switch (first) {
        case 1:
        case 7:
          return key(KeyCode::Home, mods);
        case 2:
          return key(KeyCode::Insert, mods);
        case 3:
          return key(KeyCode::Delete, mods);
        case 4:
        case 8:
          return key(KeyCode::End, mods);
        case 5:
          return key(KeyCode::PageUp, mods);
        case 6:
          return key(KeyCode::PageDown, mods);
        case 11:
        case 12:
        case 13:
        case 14:
        case 15:
          // The numbering skips 16 and 22, hence three offsets: 15 is F5, 17 is F6 and 23 is F11.
          return key(KeyCode::F, mods, first - 10);
        case 17:
        case 18:
        case 19:
        case 20:
        case 21:
          return key(KeyCode::F, mods, first - 11);
        case 23:
        case 24:
          return key(KeyCode::F, mods, first - 12);
        default:
          return std::nullopt;
      }
    default:
      return std::nullopt;
  }
}

}  // namespace

// Each feed restarts the escape timeout for everything still buffered.
void InputDecoder::feed(std::string_view bytes, TimePoint now) {
  buf_.append(bytes);
  last_feed_ = now;
}

// The time at which held bytes must be decoded as they stand. Nothing buffered, or an open paste,
// has no such time.
std::optional<InputDecoder::TimePoint> InputDecoder::deadline() const {
  if (buf_.empty() || in_paste_) return std::nullopt;
  return last_feed_ + kEscTimeout;
}

// Moves paste bytes from buf_ to paste_ and returns the event once the end marker is found. Until
// then the last 5 bytes stay behind, since they may be the start of the 6-byte marker: of 8
// buffered bytes, 3 are moved.
std::optional<Event> InputDecoder::take_paste() {
  auto end = buf_.find(kPasteEnd);
  std::size_t usable = end != std::string::npos
                           ? end
                           : (buf_.size() > kPasteEnd.size() - 1 ? buf_.size() - (kPasteEnd.size() - 1) : 0);
  // Bytes beyond kMaxPasteBytes are dropped but still removed from buf_, so the paste is cut short
  // and the end marker is still found.
  std::size_t room = kMaxPasteBytes - paste_.size();
  paste_.append(buf_, 0, std::min(room, usable));
  if (end == std::string::npos) {
    buf_.erase(0, usable);
    return std::nullopt;
  }
  buf_.erase(0, end + kPasteEnd.size());
  in_paste_ = false;
  PasteEvent ev{std::move(paste_)};
  paste_.clear();
  return ev;
}

// Returns the next complete event, or nullopt when more bytes are needed. Sequences without an
// event are skipped inside the loop, so nullopt does not stand for an ignored sequence.
std::optional<Event> InputDecoder::next(TimePoint now) {
  const bool timed_out = now >= last_feed_ + kEscTimeout;
  for (;;) {
    if (in_paste_) {
      auto ev = take_paste();
      if (ev || in_paste_) return ev;
    }
    if (buf_.empty()) return std::nullopt;
    std::optional<Event> ev;
    bool progressed;
    std::size_t before = buf_.size();
    if (buf_[0] == '\x1b')
      ev = decode_escape(timed_out);
    else
      ev = decode_plain(timed_out);
    // The decoders signal "wait" by leaving buf_ at its old size, so one that gives up must put
    // back what it took. Shrinking without an event means something was skipped, and the loop goes
    // on.
    progressed = buf_.size() != before || in_paste_;
    if (ev) return ev;
    if (!progressed) return std::nullopt;  // waiting for more bytes
  }
}

std::optional<Event> InputDecoder::decode_plain(bool timed_out) {
  auto b = static_cast<unsigned char>(buf_[0]);
  if (b < 0x20 || b == 0x7F) {
    buf_.erase(0, 1);
    if (auto k = control_key(b)) return *k;
    return std::nullopt;
  }
  if (b >= 0x80) {
    // A character whose remaining bytes have not come yet waits for them, within the timeout.
    std::size_t need = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
    if (buf_.size() < need && !timed_out) {
      bool prefix_ok = true;
      // Only waits while the bytes so far can still become one character; a wrong continuation
      // byte is decoded at once.
      for (std::size_t i = 1; i < buf_.size(); ++i)
        prefix_ok = prefix_ok && (static_cast<unsigned char>(buf_[i]) & 0xC0) == 0x80;
      if (prefix_ok) return std::nullopt;
    }
  }
  const platform::DecodedCodePoint decoded = platform::decode_utf8_at(buf_, 0);
  buf_.erase(0, decoded.length);
  return key(KeyCode::Char, kNoModifier, decoded.code_point);
}

// Decides by the byte after ESC: '[' starts a CSI sequence, 'O' a short cursor or function key
// form, a second ESC ends the first, and the rest is a key with Alt.
std::optional<Event> InputDecoder::decode_escape(bool timed_out) {
  if (buf_.size() == 1) {
    if (!timed_out) return std::nullopt;
    buf_.erase(0, 1);
    return key(KeyCode::Esc);
  }
  const char second = buf_[1];
  if (second == '[') {
    std::size_t i = 2;
    // Parameter and intermediate bytes run from 0x20 to 0x3F; the first byte outside that range
    // ends the sequence.
    while (i < buf_.size() && static_cast<unsigned char>(buf_[i]) >= 0x20 &&
           static_cast<unsigned char>(buf_[i]) <= 0x3F)
      ++i;
    if (i >= buf_.size()) {
      if (buf_.size() > kMaxCsi) {
        buf_.clear();
        return std::nullopt;
      }
      if (!timed_out) return std::nullopt;
      // ESC [ and nothing after it in time: Alt+[ as typed, the rest read on its own.
      buf_.erase(0, 2);
      return key(KeyCode::Char, kAlt, U'[');
    }
    const auto final_byte = static_cast<unsigned char>(buf_[i]);
    std::string_view params(buf_.data() + 2, i - 2);
    std::optional<KeyEvent> k;
    bool paste = false;
    if (final_byte >= 0x40 && final_byte <= 0x7E) {
      if (final_byte == '~' && params == "200")
        paste = true;
      else
        k = csi_key(params, static_cast<char>(final_byte));
    }
    // Removed only after csi_key has run, because `params` is a view into buf_.
    buf_.erase(0, i + 1);
    if (paste) {
      in_paste_ = true;
      paste_.clear();
      return std::nullopt;
    }
    if (k) return *k;
    return std::nullopt;  // a sequence we do not use (focus, mouse, a stray paste end)
  }
  if (second == 'O') {
    if (buf_.size() < 3) {
      if (!timed_out) return std::nullopt;
      buf_.erase(0, 2);
      return key(KeyCode::Char, kAlt, U'O');
    }
    char c = buf_[2];
    buf_.erase(0, 3);
    switch (c) {
      case 'A':
        return key(KeyCode::Up);
      case 'B':
        return key(KeyCode::Down);
      case 'C':
        return key(KeyCode::Right);
      case 'D':
        return key(KeyCode::Left);
      case 'H':
        return key(KeyCode::Home);
      case 'F':
        return key(KeyCode::End);
      case 'P':
      case 'Q':
      case 'R':
      case 'S':
        return key(KeyCode::F, kNoModifier, static_cast<char32_t>(1 + c - 'P'));
      default:
        return std::nullopt;
    }
  }
  if (second == '\x1b') {
    // Only the first ESC is taken; the second may open a sequence of its own, so ESC ESC [ A gives
    // Esc and then Up.
    buf_.erase(0, 1);
    return key(KeyCode::Esc);
  }
  // ESC before a key: that key with Alt.
  buf_.erase(0, 1);
  auto rest = decode_plain(timed_out);
  if (!rest) {
    buf_.insert(buf_.begin(), '\x1b');  // the key's bytes are not all here yet
    return std::nullopt;
  }
  // decode_plain produces nothing but key events, so the get cannot throw.
  auto k = std::get<KeyEvent>(*rest);
  k.modifiers |= kAlt;
  return k;
}

// Returns an event, an empty optional once `timeout` has passed, or an error. Events already
// buffered are returned before any waiting, even with a zero timeout.
std::expected<std::optional<Event>, TuiError> EventReader::poll(std::chrono::milliseconds timeout) {
  using clock = std::chrono::steady_clock;
  const auto until = clock::now() + timeout;
  for (;;) {
    auto now = clock::now();
    if (auto ev = decoder_.next(now)) return ev;
    if (now >= until) return std::optional<Event>{};
    auto wait_until = until;
    if (auto d = decoder_.deadline(); d && *d < wait_until) wait_until = *d;
    // Rounded up, so that the wait does not end a fraction of a millisecond before the deadline
    // and spin.
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(std::max(wait_until - now, clock::duration::zero()));
    auto w = terminal_.wait(left);
    if (!w) return std::unexpected(TuiError{w.error().display()});
    if (*w == platform::TerminalWait::Resize) {
      auto s = terminal_.size();
      if (!s) return std::unexpected(TuiError{s.error().display()});
      return std::optional<Event>{ResizeEvent{Size{s->columns, s->rows}}};
    }
    if (*w == platform::TerminalWait::Input) {
      std::array<char, 4096> chunk;
      auto n = terminal_.read(chunk);
      if (!n) return std::unexpected(TuiError{n.error().display()});
      // A read of zero bytes after input was signalled is end of file; going on would loop without
      // waiting.
      if (*n == 0) return std::unexpected(TuiError{"the terminal has closed"});
      decoder_.feed(std::string_view(chunk.data(), *n), clock::now());
    }
  }
}

}  // namespace tolvane::tui
