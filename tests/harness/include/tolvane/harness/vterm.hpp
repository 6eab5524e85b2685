#pragma once
// An independent terminal for console tests: libvterm's screen model fed with a program's output bytes,
// read back cell by cell. A test program that includes this links libvterm (PkgConfig::VTERM).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::harness {

struct VtermRgb {
  std::uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const VtermRgb&, const VtermRgb&) = default;
};

struct VtermCell {
  std::string text;  // UTF-8 of the cell's characters; empty on the right half of a wide character
  int width = 1;
  bool bold = false;
  std::optional<VtermRgb> fg;  // none: the terminal's default
  std::optional<VtermRgb> bg;
};

class VirtualTerminal {
 public:
  VirtualTerminal(std::uint16_t columns, std::uint16_t rows);
  ~VirtualTerminal();
  VirtualTerminal(const VirtualTerminal&) = delete;
  VirtualTerminal& operator=(const VirtualTerminal&) = delete;

  void feed(std::string_view bytes);
  void resize(std::uint16_t columns, std::uint16_t rows);

  [[nodiscard]] VtermCell cell(std::uint16_t x, std::uint16_t y) const;
  // The screen's rows as text (wide characters once, blanks as spaces).
  [[nodiscard]] std::vector<std::string> lines() const;
  [[nodiscard]] std::pair<int, int> cursor() const;  // column, row
  [[nodiscard]] bool cursor_visible() const { return cursor_visible_; }
  [[nodiscard]] bool alternate_screen() const { return alternate_; }
  // The window title last set by an OSC 0 or 2, and how many times one was set.
  [[nodiscard]] const std::string& title() const { return title_; }
  [[nodiscard]] int titles_set() const { return titles_set_; }
  [[nodiscard]] int bells() const { return bells_; }
  [[nodiscard]] std::uint16_t columns() const { return columns_; }
  [[nodiscard]] std::uint16_t rows() const { return rows_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t columns_;
  std::uint16_t rows_;
  bool cursor_visible_ = true;
  bool alternate_ = false;
  std::string title_;
  int titles_set_ = 0;
  int bells_ = 0;

  friend struct VtermCallbacks;
};

}  // namespace tolvane::harness
