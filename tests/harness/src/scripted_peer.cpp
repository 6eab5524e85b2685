#include <stdexcept>
#include <utility>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <tolvane/harness/scripted_peer.hpp>

namespace tolvane::harness {

namespace {

// Before every script: the byte that says it runs, and the one read it needs from its end of the pair,
// which ends the script when the test's end closes.
constexpr std::string_view kPrelude = R"PY(
import os, struct, sys
os.write(1, b"r")
def read_exact(n):
    data = b""
    while len(data) < n:
        chunk = os.read(0, n - len(data))
        if not chunk:
            sys.exit(0)
        data += chunk
    return data
)PY";

}  // namespace

ScriptedPeer spawn_scripted_peer(std::string_view script, const std::vector<std::string>& args) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
  platform::UniqueFd ours(fds[0]);
  platform::UniqueFd theirs(fds[1]);
  platform::SpawnOptions options;
  options.program = "python3";
  options.args = {"-c", std::string(kPrelude) + std::string(script)};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.stdin_stream = platform::Stdio::fd(theirs.get());
  options.stdout_stream = platform::Stdio::pipe();
  options.stderr_stream = platform::Stdio::inherit();
  auto child = platform::spawn(options);
  if (!child) throw std::runtime_error(child.error().display());
  pollfd ready{child->stdout_pipe().get(), POLLIN, 0};
  char byte = 0;
  if (::poll(&ready, 1, 30'000) != 1 || ::read(child->stdout_pipe().get(), &byte, 1) != 1)
    throw std::runtime_error("the scripted peer did not start");
  return ScriptedPeer{std::move(*child), std::move(ours)};
}

}  // namespace tolvane::harness
