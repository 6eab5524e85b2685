// The proxy worker as the integration tests run it: the harness program, driven over its standard input.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include <tolvane/platform/process.hpp>

#include "proxy_json.hpp"

namespace tolvane::testing {

inline const std::string kHarnessProgram = std::string(TOLVANE_BINARY_DIR) + "/sim/bin/tolvane-proxy-harness";

class Worker {
 public:
  // `arguments` go before the snapshot: "--tuning-second-ms=N" runs the tuning's timeouts on N ms units.
  explicit Worker(const std::filesystem::path& snapshot, std::vector<std::string> arguments = {}) {
    platform::SpawnOptions options;
    options.program = kHarnessProgram;
    options.args = std::move(arguments);
    options.args.push_back(snapshot.string());
    options.stdin_stream = platform::Stdio::pipe();
    options.stdout_stream = platform::Stdio::pipe();
    options.stderr_stream = platform::Stdio::inherit();
    auto child = platform::spawn(options);
    if (!child) throw std::runtime_error(child.error().display());
    child_ = std::move(*child);
    ready_ = read_line(std::chrono::seconds(30)).value_or("");
  }
  ~Worker() {
    // End of input stops the harness; a harness that hangs is killed.
    child_.stdin_pipe().reset();
    auto ended = child_.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    if (!ended || !*ended) child_.kill_and_reap();
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  const std::string& ready() const { return ready_; }
  // The worker's heap in use ("memory"), and its open client connections ("status"; ~0 when unanswered).
  std::size_t heap_bytes() { return json_number(command("memory"), "heap_bytes").value_or(0); }
  std::size_t connections() { return json_number(command("status"), "active_connections").value_or(~0UL); }
  int pid() const { return child_.pid(); }

  // One command and its one-line answer.
  std::string command(const std::string& line) {
    const std::string data = line + "\n";
    if (::write(child_.stdin_pipe().get(), data.data(), data.size()) != static_cast<ssize_t>(data.size()))
      return "";
    return read_line(std::chrono::seconds(10)).value_or("");
  }

 private:
  std::optional<std::string> read_line(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{child_.stdout_pipe().get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(child_.stdout_pipe().get(), chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  platform::Child child_;
  std::string buffer_;
  std::string ready_;
};

}  // namespace tolvane::testing
