#pragma once
// Test harness: temporary host roots, running programs as a user would, waiting without fixed sleeps.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::harness {

// A fresh directory under /tmp, short enough for Unix socket paths, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct ProgramResult {
  int exit_code = -1;  // exit status, or 128 + signal number when killed by a signal
  std::string out;
  std::string err;
};

struct RunOptions {
  std::optional<std::string> input;        // written to standard input, then closed
  std::map<std::string, std::string> env;  // added to (or replacing in) the environment
  std::optional<std::filesystem::path> cwd;
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};  // the child is killed past this
};

// Runs argv[0] (a path, or a name looked up on PATH) to completion and captures its output.
[[nodiscard]] ProgramResult run_program(const std::vector<std::string>& argv, const RunOptions& options = {});

// Polls `pred` every few milliseconds until it holds or `timeout` passes; returns whether it held.
[[nodiscard]] bool wait_until(const std::function<bool()>& pred,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A TCP port on 127.0.0.1 that was free a moment ago.
[[nodiscard]] int free_port();

// A TCP port on 127.0.0.1 that refuses every connection for as long as this object lives. The port stays
// bound (never listening, without SO_REUSEADDR), so neither a test running beside this one nor a
// connection's own source port can take it meanwhile, as they can take a port that was only free a
// moment ago.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// What an HTTP/2 client with prior knowledge sends to ask for one GET on stream 1: the connection preface,
// SETTINGS and one HEADERS frame, for tests that drive a server from a raw socket. With `wide_windows` the
// client opens its stream and connection windows as far as they go, so that only its socket can hold the
// server back. `path` and `authority` are shorter than 127 bytes.
[[nodiscard]] std::string h2_prior_knowledge_get(std::string_view path, std::string_view authority,
                                                 bool wide_windows);

[[nodiscard]] std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view content);

}  // namespace tolvane::harness
