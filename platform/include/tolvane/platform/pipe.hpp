#pragma once
// Local named pipes. A pipe \\.\pipe\NAME is a Unix stream socket at $TOLVANE_HOST_ROOT/pipe/NAME.
//
// What the callers rely on, as on the product's host:
// - one server per name: the first instance holds an exclusive lock on "<socket>.lock" for its whole life,
//   so a second server on the name fails with access denied, and a socket left by a server that died is
//   replaced by the next one;
// - access per the pipe's security descriptor: the socket file is 0600 and, because root passes any mode,
//   every accepted peer's uid is checked again from SO_PEERCRED;
// - one waiting instance: a client that arrives while the server has not taken the previous one finds the
//   pipe busy and waits, until its own deadline;
// - the process id of the other end, both ways.
//
// Connections are plain descriptors, so a gRPC channel or server connection can be built on them
// (grpc++ takes a connected, non-blocking fd).

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include <tolvane/platform/file_lock.hpp>
#include <tolvane/platform/socket.hpp>

namespace tolvane::platform {

struct PipeError {
  enum class Kind {
    InvalidName,   // not \\.\pipe\NAME, NAME unusable as a file name, or the socket path too long
    InvalidInput,  // a security descriptor this layer cannot express
    NotFound,      // nobody serves the pipe
    AccessDenied,  // the pipe's descriptor does not admit the caller, or another server holds the name
    TimedOut,      // every instance stayed busy until the caller's deadline
    Other,         // any other failure of the system
  };
  Kind kind = Kind::Other;
  int os_error = 0;  // errno of the failing call, 0 for our own checks
  std::string message;

  [[nodiscard]] std::string display() const { return message; }
};

// Who may open a pipe, from the SDDL text of its security descriptor. This layer reads the forms the
// system uses: "D:P" followed by "(A;;GA;;;SY)", "(A;;GA;;;BA)" and "(A;;GA;;;OW)" entries. LocalSystem
// and Administrators are root here; the owner is the account of the serving process.
struct PipeSecurity {
  bool local_system = false;
  bool administrators = false;
  bool owner = false;

  [[nodiscard]] static std::expected<PipeSecurity, PipeError> from_sddl(std::string_view sddl);
  // Whether a peer running as `uid` may use a pipe served by a process running as `server_uid`.
  [[nodiscard]] bool admits(uid_t uid, uid_t server_uid) const;
};

// The socket path of a pipe endpoint \\.\pipe\NAME under the host root.
[[nodiscard]] std::expected<std::filesystem::path, PipeError> pipe_socket_path(std::string_view endpoint);

// One connected pipe instance.
class PipeConnection {
 public:
  PipeConnection(UniqueFd fd, pid_t peer_pid, uid_t peer_uid)
      : fd_(std::move(fd)), peer_pid_(peer_pid), peer_uid_(peer_uid) {}

  [[nodiscard]] int fd() const { return fd_.get(); }
  // The process at the other end: the client's on the server side, the server's on the client side.
  [[nodiscard]] pid_t peer_pid() const { return peer_pid_; }
  [[nodiscard]] uid_t peer_uid() const { return peer_uid_; }
  // The descriptor, switched to non-blocking, for a gRPC or framed connection that owns it from now on.
  [[nodiscard]] std::expected<UniqueFd, PipeError> into_nonblocking_fd() &&;
  [[nodiscard]] UniqueFd release() && { return std::move(fd_); }

 private:
  UniqueFd fd_;
  pid_t peer_pid_;
  uid_t peer_uid_;
};

class PipeServer {
 public:
  // The first instance of the pipe: fails with access_denied when another server holds the name.
  [[nodiscard]] static std::expected<PipeServer, PipeError> create(std::string_view endpoint,
                                                                   const PipeSecurity& security);

  PipeServer(PipeServer&& other) noexcept;
  PipeServer& operator=(PipeServer&& other) noexcept;
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;
  ~PipeServer();

  // The listening socket (non-blocking), for callers that wait for readiness themselves.
  [[nodiscard]] int fd() const { return listener_.get(); }
  [[nodiscard]] const std::filesystem::path& socket_path() const { return path_; }

  // The next admitted client if one is waiting, else none. Clients the descriptor does not admit are
  // disconnected and skipped.
  [[nodiscard]] std::expected<std::optional<PipeConnection>, PipeError> try_accept();
  // Waits for the next admitted client until `deadline` (none when it passes).
  [[nodiscard]] std::expected<std::optional<PipeConnection>, PipeError> accept(
      std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

 private:
  PipeServer(FileLock lock, UniqueFd listener, std::filesystem::path path, PipeSecurity security)
      : lock_(std::move(lock)), listener_(std::move(listener)), path_(std::move(path)), security_(security) {}
  void remove_socket() noexcept;

  FileLock lock_;  // released last, after the socket is gone
  UniqueFd listener_;
  std::filesystem::path path_;
  PipeSecurity security_;
};

// Connects to the pipe, waiting while it is busy until `deadline` (timed_out then). A pipe nobody serves
// is not_found at once; a pipe whose descriptor does not admit the caller is access_denied at once.
[[nodiscard]] std::expected<PipeConnection, PipeError> connect_pipe(
    std::string_view endpoint, std::chrono::steady_clock::time_point deadline);

}  // namespace tolvane::platform
