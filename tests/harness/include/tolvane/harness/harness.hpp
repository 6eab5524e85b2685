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

// A TCP port on 127.0.0.1 for a program this test starts to listen on, reserved for the rest of the test
// process (see ReservedPort): a port that was only free a moment ago may be taken by a test running beside
// this one, or by a connection's source port, before the program binds it.
[[nodiscard]] int free_port();

// A TCP port on 127.0.0.1 held for as long as this object lives: bound with SO_REUSEADDR and never
// listening. The system then gives it to no connection's source port and to no other bind of port 0, and
// refuses it to any bind without SO_REUSEADDR; a server that binds it with SO_REUSEADDR (as servers do:
// the proxy worker, nginx, Go and Node servers, the simulated app) takes it over and listens. Connections
// to it are refused until one does.
class ReservedPort {
 public:
  ReservedPort();
  ~ReservedPort();
  ReservedPort(ReservedPort&& other) noexcept;
  ReservedPort& operator=(ReservedPort&&) = delete;
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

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

// Whether a Unix socket bound at `path` listens. Its file exists from bind() on, but a client that comes
// before listen() is refused; read from the kernel's table of Unix sockets, so no connection is spent.
[[nodiscard]] bool unix_socket_listening(const std::filesystem::path& path);

[[nodiscard]] std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view content);
// The permission bits (07777, so a stray set-id or sticky bit shows) of `path`; a path that cannot be
// read fails the test and answers 0.
[[nodiscard]] unsigned mode_of(const std::filesystem::path& path);
// The names in `dir` that start with ".tmp": the temporary files of platform's durable writers, which
// no write may leave behind.
[[nodiscard]] std::vector<std::string> temporary_files(const std::filesystem::path& dir);

}  // namespace tolvane::harness
