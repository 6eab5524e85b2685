#pragma once
// An output that keeps what is written, with a size the test sets and writes it can make fail.

#include "tolvane/tui/terminal.hpp"

namespace tolvane::tui::testing {

class MemoryOutput final : public Output {
 public:
  explicit MemoryOutput(Size size) : size_(size) {}
  std::expected<void, TuiError> write(std::string_view bytes) override {
    if (fail_next_write) {
      fail_next_write = false;
      return std::unexpected(TuiError{"write failed"});
    }
    written += bytes;
    last = std::string(bytes);
    return {};
  }
  std::expected<Size, TuiError> size() override { return size_; }
  void set_size(Size s) { size_ = s; }

  std::string written;  // everything
  std::string last;     // the last write
  bool fail_next_write = false;

 private:
  Size size_;
};

}  // namespace tolvane::tui::testing
