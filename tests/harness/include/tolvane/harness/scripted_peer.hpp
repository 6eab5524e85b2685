#pragma once
// A Python script as the peer on one end of a socket pair, for tests of a link whose other side is a
// child process: the script's standard input is its end of the pair, and it writes one byte to its
// standard output once it runs. The script may call `read_exact(n)`, which reads n bytes from its end
// and ends the script when the test's end closes, and has `os`, `struct` and `sys` imported.

#include <string>
#include <string_view>
#include <vector>

#include <tolvane/platform/process.hpp>
#include <tolvane/platform/socket.hpp>

namespace tolvane::harness {

struct ScriptedPeer {
  platform::Child child;
  platform::UniqueFd ours;  // the test's end of the pair
};

// Runs `python3 -c script args...` and returns once the script has written its byte, so that deadlines a
// test sets afterwards do not count the interpreter's start on a loaded machine. Throws when the script
// cannot be started or does not start within 30 seconds.
[[nodiscard]] ScriptedPeer spawn_scripted_peer(std::string_view script, const std::vector<std::string>& args);

}  // namespace tolvane::harness
