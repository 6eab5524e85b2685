#pragma once
// A blocking TCP connection with a bounded connect time, for the upgrade's reachability tests and TLS
// proofs, which must never hang on an address that drops packets.

#include <chrono>
#include <expected>
#include <string>

#include <tolvane/platform/socket_address.hpp>

namespace tolvane::agent::upgrade_detail {

// An open close-on-exec socket; closed when it goes.
class TcpConnection {
 public:
  explicit TcpConnection(int fd) : fd_(fd) {}
  TcpConnection(TcpConnection&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  TcpConnection& operator=(TcpConnection&&) = delete;
  ~TcpConnection();
  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_;
};

// Connects within `connect_timeout`; the socket is then blocking with `io_timeout` for reads and writes
// (zero: none). The error is the operating system's text with the address.
[[nodiscard]] std::expected<TcpConnection, std::string> connect_tcp(
    const platform::SocketAddress& address, std::chrono::milliseconds connect_timeout,
    std::chrono::milliseconds io_timeout = {});

}  // namespace tolvane::agent::upgrade_detail
