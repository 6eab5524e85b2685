/*
 * Turns a drawn buffer into plain text and compares that text with a stored copy. describe walks
 * the cells row by row, building the text grid and the style grid side by side, and colour_text
 * spells the colours for the legend. expect_golden takes a finished string, so a caller can join
 * several drawings before comparing.
 */
#pragma once
// Golden files of drawn buffers: the text grid, then a style grid of one letter per cell with the legend
// of what each letter stands for, and the cursor. TOLVANE_UPDATE_GOLDENS=1 rewrites them.

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tolvane/tui/buffer.hpp"

namespace tolvane::tui::golden {

inline std::string colour_text(const Color& c) {
  return c.terminal_default ? std::string("default") : fmt::format("#{:02X}{:02X}{:02X}", c.r, c.g, c.b);
}

inline std::string describe(const Buffer& buf,
                            std::optional<std::pair<std::uint16_t, std::uint16_t>> cursor = {}) {
  static constexpr std::string_view kLetters =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::map<std::string, char> letters;
  std::vector<std::string> legend;
  std::string text, styles;
  const Rect a = buf.area();
  for (std::uint16_t y = a.top(); y < a.bottom(); ++y) {
    text += '|';
    styles += '|';
    for (std::uint16_t x = a.left(); x < a.right(); ++x) {
      const Cell& c = buf.at(x, y);
      // The cell after a wide symbol adds nothing here, because the symbol already fills both
      // columns on screen. It still gets its letter in the style grid.
      text += c.continuation() ? "" : c.symbol;
      std::string key =
          fmt::format("fg={} bg={}{}", colour_text(c.fg), colour_text(c.bg), c.bold ? " bold" : "");
      // The size is read before the insert, so the first style gets 'a'; a style seen before keeps
      // its letter. From the 62nd on, each new style gets '9', which keeps the index in range.
      auto [it, fresh] = letters.emplace(key, kLetters[std::min(letters.size(), kLetters.size() - 1)]);
      if (fresh) legend.push_back(fmt::format("{} {}", it->second, key));
      styles += it->second;
    }
    text += "|\n";
    styles += "|\n";
  }
  std::string out = fmt::format("size {}x{}\ntext:\n{}styles:\n{}legend:\n", a.width, a.height, text, styles);
  for (const auto& l : legend)
    out += l + "\n";
  out += cursor ? fmt::format("cursor {},{}\n", cursor->first, cursor->second) : std::string("cursor none\n");
  return out;
}

// `rel` is relative to the source tree, e.g. "console/tui/tests/golden/block.txt".
inline void expect_golden(const std::string& rel, const std::string& actual) {
  const std::string path = std::string(TOLVANE_SOURCE_DIR) + "/" + rel;
  // Rewriting returns before the comparison, so a run in this mode checks nothing.
  if (const char* u = std::getenv("TOLVANE_UPDATE_GOLDENS"); u && std::string_view(u) == "1") {
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  // A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_TRUE(in) << "missing golden file " << path << " (TOLVANE_UPDATE_GOLDENS=1 writes it)";
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), actual) << "golden " << rel;
}

}  // namespace tolvane::tui::golden
