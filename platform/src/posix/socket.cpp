/*
 * Thin wrappers over descriptor system calls that hand errno back as the error value.
 */
#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <tolvane/platform/socket.hpp>

namespace tolvane::platform {

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::expected<PeerCredentials, int> peer_credentials(int fd) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return std::unexpected(errno);
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

std::expected<void, int> set_nonblocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return std::unexpected(errno);
  int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  // F_SETFL replaces the whole set of status flags, so the ones read above are carried along; the
  // call is skipped when the mode is already as asked.
  if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) != 0) return std::unexpected(errno);
  return {};
}

}  // namespace tolvane::platform
