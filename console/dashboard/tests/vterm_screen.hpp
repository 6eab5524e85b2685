/*
 * Lets page tests judge the bytes sent to a terminal rather than the toolkit's own buffer. The
 * DrawnScreen constructor makes the whole trip, drawing into a memory output and feeding what was
 * written to the virtual terminal. Its methods then read from that terminal alone, and
 * describe_terminal turns the same cells into text for the golden comparison.
 */
#pragma once
// A frame drawn through the terminal backend into libvterm and read back: its lines for text checks, and
// its cells described (text, one style letter per cell with the legend, the cursor) for golden files.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "golden.hpp"
#include "memory_output.hpp"
#include "tolvane/harness/vterm.hpp"
#include "tolvane/tui/terminal.hpp"

namespace tolvane::dashboard::testing {

// No value means the terminal's default colour. Red 77, green 43 and blue 65 give #4D2B41.
inline std::string vterm_rgb(const std::optional<harness::VtermRgb>& c) {
  return c ? fmt::format("#{:02X}{:02X}{:02X}", c->r, c->g, c->b) : std::string("default");
}

inline std::string describe_terminal(const harness::VirtualTerminal& vt) {
  static constexpr std::string_view kLetters =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // The map just finds a style that was seen before; the legend vector keeps the order of first
  // appearance, by rows from the top left, in which the letters are given out.
  std::map<std::string, char> letters;
  std::vector<std::string> legend;
  std::string text, styles;
  for (std::uint16_t y = 0; y < vt.rows(); ++y) {
    text += '|';
    styles += '|';
    for (std::uint16_t x = 0; x < vt.columns(); ++x) {
      auto cell = vt.cell(x, y);
      // A cell with no text and no width is the rest of a wide character to its left. It is left
      // out of both blocks, so text and styles keep one entry per drawn character. An empty cell
      // that has a width is a blank.
      if (cell.text.empty() && cell.width == 0) continue;
      text += cell.text.empty() ? " " : cell.text;
      std::string key =
          fmt::format("fg={} bg={}{}", vterm_rgb(cell.fg), vterm_rgb(cell.bg), cell.bold ? " bold" : "");
      // The size is read before the insertion, so the first style gets a. From the 62nd style on
      // the letter stays 9 and is shared, though each style still has its own legend line.
      auto [it, fresh] = letters.emplace(key, kLetters[std::min(letters.size(), kLetters.size() - 1)]);
      if (fresh) legend.push_back(fmt::format("{} {}", it->second, key));
      styles += it->second;
    }
    text += "|\n";
    styles += "|\n";
  }
  std::string out =
      fmt::format("size {}x{}\ntext:\n{}styles:\n{}legend:\n", vt.columns(), vt.rows(), text, styles);
  for (const auto& l : legend)
    out += l + "\n";
  out += vt.cursor_visible() ? fmt::format("cursor {},{}\n", vt.cursor().first, vt.cursor().second)
                             : std::string("cursor none\n");
  return out;
}

struct DrawnScreen {
  harness::VirtualTerminal vt;
  // The output and the virtual terminal must have the same size, or the cursor moves in the
  // written bytes would land on other cells.
  DrawnScreen(std::uint16_t w, std::uint16_t h, const std::function<void(tui::Frame&)>& draw) : vt(w, h) {
    tui::testing::MemoryOutput out(tui::Size{w, h});
    auto term = tui::Terminal::create(out);
    EXPECT_TRUE(term);
    EXPECT_TRUE(term->draw(draw));
    vt.feed(out.written);
  }
  [[nodiscard]] std::string line(std::uint16_t y) const { return vt.lines().at(y); }
  [[nodiscard]] std::string all() const {
    std::string s;
    for (const auto& l : vt.lines())
      s += l + "\n";
    return s;
  }
  // The row holding `text`, or -1.
  [[nodiscard]] int row_of(std::string_view text) const {
    const auto lines = vt.lines();
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
    return -1;
  }
  // The foreground of the first cell of the first row holding `text`.
  [[nodiscard]] std::string fg_of(std::string_view text) const {
    const auto lines = vt.lines();
    for (std::uint16_t y = 0; y < lines.size(); ++y) {
      const auto at = lines[y].find(text);
      if (at == std::string::npos) continue;
      // Columns, not bytes: count the code points before the match.
      std::uint16_t x = 0;
      // Bytes of the form 10xxxxxx continue a character and are not counted: in "│ab" the a is at
      // byte 3 but in column 1. This holds as long as the characters before the match are one
      // column wide.
      for (std::size_t i = 0; i < at; ++i)
        x += (static_cast<unsigned char>(lines[y][i]) & 0xC0) != 0x80 ? 1 : 0;
      return vterm_rgb(vt.cell(x, y).fg);
    }
    // Cannot be mistaken for a colour, which is either "default" or starts with #.
    return "absent";
  }
};

inline void expect_screen_golden(const std::string& name, const DrawnScreen& s) {
  tui::golden::expect_golden("console/dashboard/tests/golden/" + name + ".txt", describe_terminal(s.vt));
}

}  // namespace tolvane::dashboard::testing
