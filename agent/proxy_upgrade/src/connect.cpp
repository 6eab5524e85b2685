/*
 * Opens a TCP connection whose connect phase is bounded by running it on a non-blocking socket and
 * waiting with poll, then hands the socket back in blocking mode with optional read and write
 * timeouts. TcpConnection owns the descriptor from its creation on, so every failure path closes
 * it.
 */
#include "connect.hpp"

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <tolvane/platform/socket.hpp>

namespace tolvane::agent::upgrade_detail {

// A moved-from object holds -1, so the descriptor is closed once, by its last owner.
TcpConnection::~TcpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

std::string failure(const platform::SocketAddress& address, int error) {
  return std::string(std::strerror(error)) + " (" + address.to_string() + ")";
}

// Splits into whole seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
timeval as_timeval(std::chrono::milliseconds value) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(value.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((value.count() % 1000) * 1000);
  return tv;
}

}  // namespace

std::expected<TcpConnection, std::string> connect_tcp(const platform::SocketAddress& address,
                                                      std::chrono::milliseconds connect_timeout,
                                                      std::chrono::milliseconds io_timeout) {
  sockaddr_storage storage{};
  const unsigned length = address.to_sockaddr(storage);
  int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(failure(address, errno));
  TcpConnection connection(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    // EINPROGRESS is the normal answer of a non-blocking connect; other errors are final.
    if (errno != EINPROGRESS) return std::unexpected(failure(address, errno));
    pollfd waiting{fd, POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&waiting, 1, static_cast<int>(connect_timeout.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return std::unexpected(failure(address, errno));
    if (ready == 0) return std::unexpected(failure(address, ETIMEDOUT));
    // A refused connection also makes the socket writable, so the real outcome has to be fetched
    // from SO_ERROR.
    int error = 0;
    socklen_t error_length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_length) != 0) error = errno;
    if (error != 0) return std::unexpected(failure(address, error));
  }
  if (auto blocking = platform::set_nonblocking(fd, false); !blocking)
    return std::unexpected(failure(address, blocking.error()));
  // Zero leaves the socket without timeouts, so reads and writes may then block indefinitely.
  if (io_timeout.count() > 0) {
    const timeval tv = as_timeval(io_timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  return connection;
}

}  // namespace tolvane::agent::upgrade_detail
