#pragma once
// A loopback upstream that does nothing but answer, for the benchmarks of the request path: what is
// measured is the work of our side per request, beside a peer that costs as little as it can.
#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <sys/socket.h>
#include <unistd.h>

namespace tolvane::bench {

namespace asio = boost::asio;

inline constexpr std::string_view kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";

// Answers every request on each connection it accepts, with blocking calls on a thread per connection. A
// request's end is its blank line, plus the body its Content-Length announces.
class Upstream {
 public:
  Upstream() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      for (;;) {
        boost::system::error_code ec;
        asio::ip::tcp::socket socket(io_);
        acceptor_.accept(socket, ec);
        if (ec || stopping_) return;
        connections_.emplace_back([fd = socket.release()] { serve(fd); });
      }
    });
  }
  ~Upstream() {
    stopping_ = true;
    // Wakes the accept with a connection of its own.
    asio::ip::tcp::socket poke(io_);
    boost::system::error_code ec;
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
    for (auto& t : connections_)
      t.join();
  }
  // "127.0.0.1:port".
  [[nodiscard]] std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  static void serve(int fd) {
    std::string pending;
    char chunk[16384];
    for (;;) {
      std::size_t end = pending.find("\r\n\r\n");
      while (end == std::string::npos) {
        const auto n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
          ::close(fd);
          return;
        }
        pending.append(chunk, static_cast<std::size_t>(n));
        end = pending.find("\r\n\r\n");
      }
      std::size_t body = 0;
      if (auto at = pending.find("Content-Length: "); at != std::string::npos && at < end)
        body = std::stoul(pending.substr(at + 16));
      while (pending.size() < end + 4 + body) {
        const auto n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
          ::close(fd);
          return;
        }
        pending.append(chunk, static_cast<std::size_t>(n));
      }
      pending.erase(0, end + 4 + body);
      if (::send(fd, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL) < 0) {
        ::close(fd);
        return;
      }
    }
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<std::thread> connections_;
};

}  // namespace tolvane::bench
