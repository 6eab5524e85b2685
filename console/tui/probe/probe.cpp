// tolvane-tui-probe: the toolkit alone on a real terminal. It enters the full-screen session as the
// dashboard does, lists every event it reads, and leaves on Ctrl+C (exit 0) or on "!" (as if an error
// ended it: "Error: …", exit 1). The tmux tests drive it.

#include <cstdio>
#include <deque>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "tolvane/platform/text.hpp"
#include "tolvane/tui/session.hpp"
#include "tolvane/tui/widgets.hpp"

namespace tui = tolvane::tui;

namespace {

// Modifiers come out in the fixed order Ctrl, Alt, Shift, so byte 0x03, decoded as 'c' with kCtrl,
// reads "Key Ctrl+c". BackTab leaves Shift out because the decoder sets that bit on every BackTab.
std::string describe(const tui::KeyEvent& k) {
  std::string mods;
  if (k.modifiers & tui::kCtrl) mods += "Ctrl+";
  if (k.modifiers & tui::kAlt) mods += "Alt+";
  if ((k.modifiers & tui::kShift) && k.code != tui::KeyCode::BackTab) mods += "Shift+";
  // Indexed by the numeric value of KeyCode, so the entries must stay in the enum's order.
  static constexpr const char* kNames[] = {"",       "Enter",    "Tab",    "BackTab", "Backspace", "Esc",
                                           "Up",     "Down",     "Left",   "Right",   "Home",      "End",
                                           "PageUp", "PageDown", "Insert", "Delete",  "F"};
  std::string name;
  if (k.code == tui::KeyCode::Char) {
    tolvane::platform::append_utf8(name, k.ch);
  } else {
    name = kNames[static_cast<int>(k.code)];
    // For function keys `ch` carries the key's number, not a character: 5 gives "F5".
    if (k.code == tui::KeyCode::F) name += std::to_string(static_cast<unsigned>(k.ch));
  }
  return "Key " + mods + name;
}

// Line breaks are spelled out so that a paste stays on one row of the list. The count is of the
// bytes received: a, line feed, b counts as 3.
std::string describe(const tui::PasteEvent& p) {
  std::string shown;
  for (char c : p.text) {
    if (c == '\n')
      shown += "\\n";
    else if (c == '\r')
      shown += "\\r";
    else
      shown += c;
  }
  return fmt::format("Paste {} bytes: {}", p.text.size(), shown);
}

std::string describe(const tui::ResizeEvent& r) {
  return fmt::format("Resize {}x{}", r.size.width, r.size.height);
}

int fail(const std::string& message) {
  std::fprintf(stderr, "Error: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main() {
  auto session = tui::Session::start(0, 1);
  if (!session) return fail(session.error().display());
  auto& screen = (*session)->terminal();
  auto& reader = (*session)->events();
  std::deque<std::string> events;
  std::string error;
  bool quit = false;
  while (!quit && error.empty()) {
    auto drawn = screen.draw([&](tui::Frame& f) {
      tui::Block block;
      block.borders = tui::kAllBorders;
      block.border_set = tui::kRoundedBorders;
      block.titles.emplace_back(" probe ");
      block.titles.push_back(
          tui::Line(fmt::format(" {}x{} ", f.area().width, f.area().height)).aligned(tui::Alignment::Right));
      std::vector<tui::Line> lines;
      // Outside text with a title change and a bell in it: drawn as cells, it must not reach the
      // terminal as a sequence.
      lines.emplace_back("Text: \x1b]0;x\x07 end\tafter tab");
      // Two-column characters, then an e whose accent is a separate zero-width code point and has
      // to share the e's cell.
      lines.emplace_back("Wide: 漢字 e\xcc\x81 done");
      for (const auto& e : events)
        lines.emplace_back(e);
      tui::Paragraph p;
      p.text = tui::Text(std::move(lines));
      p.block = block;
      f.render(p, f.area());
    });
    if (!drawn) {
      error = drawn.error().display();
      break;
    }
    // With no event within 100 ms the loop goes round and draws again.
    auto ev = reader.poll(std::chrono::milliseconds(100));
    if (!ev) {
      error = ev.error().display();
      break;
    }
    if (!*ev) continue;
    std::visit(
        [&](const auto& e) {
          if constexpr (std::is_same_v<std::decay_t<decltype(e)>, tui::KeyEvent>) {
            // The modifiers must match exactly: Ctrl+Alt+C is only listed.
            if (e.code == tui::KeyCode::Char && e.ch == U'c' && e.modifiers == tui::kCtrl) quit = true;
            if (e.code == tui::KeyCode::Char && e.ch == U'!' && e.modifiers == tui::kNoModifier)
              error = "the probe was asked to fail";
          }
          events.push_back(describe(e));
          // Keeps the newest 20 events; the oldest goes first.
          if (events.size() > 20) events.pop_front();
        },
        **ev);
  }
  // Ends the session before anything is printed, so the error lands on the restored terminal.
  // `screen` and `reader` refer into the session and must not be used after this.
  session->reset();
  if (!error.empty()) return fail(error);
  return 0;
}
