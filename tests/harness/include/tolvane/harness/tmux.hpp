#pragma once
// A real terminal for console tests: a tmux server of the test's own, on a socket in its own directory,
// started without any configuration file, and killed with its sessions when the object goes.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane/harness/harness.hpp"

namespace tolvane::harness {

class Tmux {
 public:
  Tmux();
  ~Tmux();
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  // A directory beside the socket for the test's own files.
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_.path(); }

  // Starts a detached session of `columns` × `rows` running the shell command line `command`.
  void start(std::uint16_t columns, std::uint16_t rows, const std::string& command);

  // Runs one tmux command against this server; fails the test when tmux does. Returns its output.
  std::string run(const std::vector<std::string>& args);
  void send_keys(const std::vector<std::string>& keys);
  [[nodiscard]] std::string capture();
  // `display -p FORMAT`, without the final line feed.
  [[nodiscard]] std::string display(std::string_view format);
  // Polls the pane until its text contains `needle`.
  [[nodiscard]] bool wait_for_text(std::string_view needle,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  TempDir dir_;
  std::string socket_;
};

}  // namespace tolvane::harness
