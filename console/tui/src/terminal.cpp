/*
 * Draws frames into a cell buffer and sends the terminal only what differs from the frame before.
 * Terminal owns the two buffers and swaps them after each frame; VtEncoder turns the differences
 * into escape sequences and tracks the cursor, attributes and cursor visibility it believes the
 * screen has. An empty optional in that state means "unknown" and forces the full sequence. After
 * a resize or a failed write the state is forgotten and the whole screen is cleared and drawn
 * again.
 */
#include "tolvane/tui/terminal.hpp"

#include <fmt/format.h>

#include "tolvane/platform/terminal.hpp"
#include "tolvane/platform/text.hpp"

namespace tolvane::tui {

namespace {

// Adapts the platform terminal to Output and converts its errors. It holds only a reference, so
// the platform terminal must outlive it.
class PlatformOutput final : public Output {
 public:
  explicit PlatformOutput(platform::Terminal& t) : t_(t) {}
  std::expected<void, TuiError> write(std::string_view bytes) override {
    auto r = t_.write(bytes);
    if (!r) return std::unexpected(TuiError{r.error().display()});
    return {};
  }
  std::expected<Size, TuiError> size() override {
    auto r = t_.size();
    if (!r) return std::unexpected(TuiError{r.error().display()});
    return Size{r->columns, r->rows};
  }

 private:
  platform::Terminal& t_;
};

// True when the terminal is sure to move the cursor by exactly one column for this cell: one code
// point that is printable ASCII, or otherwise narrow and alone. Wide characters and characters with
// marks are measured differently by different terminals.
bool advances_one(const Cell& cell) {
  if (cell.symbol.size() == 1) return true;
  const platform::DecodedCodePoint decoded = platform::decode_utf8_at(cell.symbol, 0);
  if (decoded.length != cell.symbol.size()) return false;
  return char_width(decoded.code_point) == 1;
}

// Appends only the parameters, which put_style wraps in one sequence: a pure red foreground gives
// "38;2;255;0;0".
void append_color(std::string& out, bool foreground, const Color& c) {
  if (c.terminal_default)
    out += foreground ? "39" : "49";
  else
    fmt::format_to(std::back_inserter(out), "{};2;{};{};{}", foreground ? 38 : 48, c.r, c.g, c.b);
}

}  // namespace

std::unique_ptr<Output> terminal_output(platform::Terminal& terminal) {
  return std::make_unique<PlatformOutput>(terminal);
}

void VtEncoder::forget() {
  cursor_.reset();
  attrs_.reset();
  cursor_visible_.reset();
}

// Attributes are reset before erasing, because many terminals erase with the current background.
// Erasing does not home the cursor, so its position counts as unknown.
void VtEncoder::clear(std::string& out) {
  out += "\x1b[0m\x1b[2J";
  Cell plain;
  attrs_ = plain;
  cursor_.reset();
}

// Coordinates count from 0, the terminal's from 1. From (4, 2) to (7, 2) this writes a step of 3
// to the right; to (0, 5) it writes row 6 and leaves out the column, which defaults to 1.
void VtEncoder::move_to(std::uint16_t x, std::uint16_t y, std::string& out) {
  if (cursor_ && cursor_->first == x && cursor_->second == y) return;
  if (cursor_ && cursor_->second == y && cursor_->first < x) {
    std::uint32_t n = x - cursor_->first;
    if (n == 1)
      out += "\x1b[C";
    else
      fmt::format_to(std::back_inserter(out), "\x1b[{}C", n);
  } else if (x == 0) {
    fmt::format_to(std::back_inserter(out), "\x1b[{}H", y + 1);
  } else {
    fmt::format_to(std::back_inserter(out), "\x1b[{};{}H", y + 1, x + 1);
  }
  cursor_ = std::pair<std::uint32_t, std::uint16_t>{x, y};
}

void VtEncoder::set_cursor_visible(bool visible, std::string& out) {
  if (cursor_visible_ && *cursor_visible_ == visible) return;
  out += visible ? kShowCursor : kHideCursor;
  cursor_visible_ = visible;
}

// Writes just the attributes that differ from the current ones, and nothing if none do.
void VtEncoder::put_style(const Cell& cell, std::string& out) {
  std::string params;
  auto add = [&](auto&& f) {
    if (!params.empty()) params += ';';
    f();
  };
  if (!attrs_) {
    // With unknown attributes the sequence starts with a reset, and the comparisons below then run
    // against a default cell.
    params = "0";
    attrs_ = Cell{};
  }
  if (attrs_->bold != cell.bold) add([&] { params += cell.bold ? "1" : "22"; });
  if (attrs_->fg != cell.fg) add([&] { append_color(params, true, cell.fg); });
  if (attrs_->bg != cell.bg) add([&] { append_color(params, false, cell.bg); });
  if (params.empty()) return;
  out += "\x1b[";
  out += params;
  out += 'm';
  attrs_->bold = cell.bold;
  attrs_->fg = cell.fg;
  attrs_->bg = cell.bg;
}

void VtEncoder::put_cell(std::uint16_t x, std::uint16_t y, const Cell& cell, std::string& out) {
  move_to(x, y, out);
  put_style(cell, out);
  out += cell.symbol;
  // Where the width is in doubt the cursor is forgotten, so the next cell is placed by an absolute
  // move and a wrong guess cannot shift the rest of the row.
  if (advances_one(cell))
    cursor_ = std::pair<std::uint32_t, std::uint16_t>{std::uint32_t{x} + 1, y};
  else
    cursor_.reset();
}

void VtEncoder::draw_diff(const Buffer& prev, const Buffer& next, std::string& out) {
  const Rect a = next.area();
  const bool same = prev.area() == a;
  for (std::uint16_t y = a.top(); y < a.bottom(); ++y) {
    for (std::uint16_t x = a.left(); x < a.right(); ++x) {
      const Cell& cell = next.at(x, y);
      if (cell.continuation()) continue;  // drawn with the character on its left
      // The right half is skipped as a cell of its own, so a change in it has to trigger drawing
      // here.
      bool wide = x + 1 < a.right() && next.at(static_cast<std::uint16_t>(x + 1), y).continuation();
      bool changed = !same || !(prev.at(x, y) == cell) ||
                     (wide && !(prev.at(static_cast<std::uint16_t>(x + 1), y) ==
                                next.at(static_cast<std::uint16_t>(x + 1), y)));
      if (!changed) continue;
      // A short gap of unchanged plain cells in the current attributes is cheaper to write again than
      // to jump over.
      if (cursor_ && cursor_->second == y && cursor_->first < x && x - cursor_->first <= 3 && attrs_) {
        bool plain = true;
        // Gap cells are written without put_style, so they must match the current attributes. The
        // one-byte test also rules out right halves, whose symbol is empty.
        for (std::uint32_t gx = cursor_->first; gx < x && plain; ++gx) {
          const Cell& g = next.at(static_cast<std::uint16_t>(gx), y);
          plain = g.symbol.size() == 1 && g.fg == attrs_->fg && g.bg == attrs_->bg && g.bold == attrs_->bold;
        }
        std::uint32_t n = x - cursor_->first;
        // Bytes a cursor step would take: ESC [ C is 3, ESC [ 2 C is 4.
        std::size_t jump = n == 1 ? 3 : 4;
        if (plain && n <= jump) {
          for (std::uint32_t gx = cursor_->first; gx < x; ++gx)
            out += next.at(static_cast<std::uint16_t>(gx), y).symbol;
          // The cursor now stands at x, so move_to in put_cell writes nothing.
          cursor_->first = x;
        }
      }
      put_cell(x, y, cell, out);
    }
  }
}

Terminal::Terminal(Terminal&& other) noexcept
    : output_(other.output_),
      current_(std::move(other.current_)),
      previous_(std::move(other.previous_)),
      encoder_(other.encoder_),
      redraw_(other.redraw_),
      cursor_hidden_(other.cursor_hidden_),
      bytes_(std::move(other.bytes_)) {
  // Keeps the moved-from object's destructor from writing to the output.
  other.output_ = nullptr;
}

std::expected<Terminal, TuiError> Terminal::create(Output& output) {
  auto size = output.size();
  if (!size) return std::unexpected(size.error());
  Terminal t(output);
  t.current_.resize(Rect{0, 0, size->width, size->height});
  t.previous_.resize(t.current_.area());
  return t;
}

// Shows the cursor again if the last frame hid it.
Terminal::~Terminal() {
  if (output_ == nullptr || !cursor_hidden_) return;
  std::string out(kShowCursor);
  (void)output_->write(out);
}

// Draws one frame: the callback fills a blank buffer, and the differences go out in a single
// write.
std::expected<void, TuiError> Terminal::draw(const std::function<void(Frame&)>& draw) {
  auto size = output_->size();
  if (!size) return std::unexpected(size.error());
  Rect area{0, 0, size->width, size->height};
  if (area != current_.area()) {
    current_.resize(area);
    previous_.resize(area);
    redraw_ = true;
  } else {
    current_.reset();
  }
  Frame frame(current_);
  draw(frame);

  bytes_.clear();
  if (redraw_) {
    // Forget comes before clear, which records the attributes it has just reset. The blank
    // previous_ then matches the cleared screen, so blank cells are not sent.
    encoder_.forget();
    encoder_.clear(bytes_);
    previous_.reset();
  }
  encoder_.draw_diff(previous_, current_, bytes_);
  // Placed after the diff, since drawing cells moves the cursor. A position outside the area hides
  // it.
  if (auto c = frame.cursor(); c && area.contains(c->first, c->second)) {
    encoder_.move_to(c->first, c->second, bytes_);
    encoder_.set_cursor_visible(true, bytes_);
    cursor_hidden_ = false;
  } else {
    encoder_.set_cursor_visible(false, bytes_);
    cursor_hidden_ = true;
  }
  std::swap(previous_, current_);
  if (auto w = output_->write(bytes_); !w) {
    // What reached the screen is unknown now: the next frame draws everything again.
    redraw_ = true;
    return std::unexpected(w.error());
  }
  redraw_ = false;
  return {};
}

}  // namespace tolvane::tui
