#pragma once
// Descriptor ownership and the socket queries that the pipe, service and hand-off layers share.

#include <cstdint>
#include <expected>
#include <string>

#include <sys/types.h>

// os_error_text, which the users of these sockets put in their errors, lives with the text routines.
#include <tolvane/platform/text.hpp>

namespace tolvane::platform {

// An owned file descriptor, closed when the owner goes away.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  [[nodiscard]] explicit operator bool() const { return valid(); }
  // Gives up ownership: the caller closes the descriptor.
  [[nodiscard]] int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// The process on the other end of a connected Unix socket, as the kernel recorded it at connect time.
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// SO_PEERCRED of a connected Unix socket; the errno on failure.
[[nodiscard]] std::expected<PeerCredentials, int> peer_credentials(int fd);

// Switches O_NONBLOCK on or off; the errno on failure.
[[nodiscard]] std::expected<void, int> set_nonblocking(int fd, bool on = true);

}  // namespace tolvane::platform
