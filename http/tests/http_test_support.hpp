#pragma once
// Test fixtures on real loopback sockets: an HTTP server run on its own thread, a blocking raw client that
// reads responses with Beast's parser, and a scripted raw server for the upstream client.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <tolvane/http/server.hpp>

namespace tolvane::http::test {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Runs one coroutine on a fresh io_context until it ends, at most `limit`.
inline void run_coroutine(std::function<asio::awaitable<void>()> body,
                          std::chrono::milliseconds limit = 10s) {
  asio::io_context ioc;
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(ioc, body(), [&](std::exception_ptr e) {
    done = true;
    failure = e;
    ioc.stop();
  });
  ioc.run_for(limit);
  ASSERT_TRUE(done) << "the test coroutine did not finish in time";
  if (failure) std::rethrow_exception(failure);
}

// A blocking client socket with read deadlines.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void shutdown_send() { ::shutdown(fd_, SHUT_WR); }

  // Reads more bytes into the pending buffer; false on end of stream, error or timeout.
  bool fill(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) {
      timed_out_ = true;
      return false;
    }
    char chunk[16384];
    auto n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    pending_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  // One response, parsed by Beast; none when the connection ended or the time ran out first.
  std::optional<bhttp::response<bhttp::string_body>> response(bool head_request = false,
                                                              std::chrono::milliseconds timeout = 5s) {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.eager(true);
    parser.body_limit(boost::none);
    if (head_request) parser.skip(true);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (!pending_.empty()) {
        boost::system::error_code ec;
        auto used = parser.put(asio::buffer(pending_), ec);
        pending_.erase(0, used);
        if (ec && ec != bhttp::error::need_more) return std::nullopt;
        if (parser.is_done()) return parser.release();
        if (!ec && used > 0) continue;
      }
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !fill(left)) {
        if (eof_ && parser.is_header_done() && parser.need_eof()) {
          boost::system::error_code ec;
          parser.put_eof(ec);
          if (!ec) return parser.release();
        }
        return std::nullopt;
      }
    }
  }

  // Bytes until `count` have arrived (or the connection ends or the time runs out).
  std::string take(std::size_t count, std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pending_.size() < count) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !fill(left)) break;
    }
    auto out = pending_.substr(0, count);
    pending_.erase(0, out.size());
    return out;
  }

  // True when the peer ends the connection within `timeout` (bytes that still arrive are discarded).
  bool closed_within(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!eof_) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      timed_out_ = false;
      if (!fill(left) && timed_out_) return false;
      pending_.clear();
    }
    return true;
  }

  const std::string& pending() const { return pending_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  bool timed_out_ = false;
  std::string pending_;
};

// serve_connection on every connection accepted on 127.0.0.1, run by a thread of its own.
class TestServer {
 public:
  TestServer(ServerSettings settings, Service service)
      : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        settings_(settings),
        service_(std::move(service)) {
    asio::co_spawn(ioc_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~TestServer() {
    ioc_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return port_; }
  asio::io_context& context() { return ioc_; }
  int accepted() const { return accepted_.load(); }

  // The outcome of each finished connection, in the order they finished.
  std::vector<std::expected<void, HttpError>> results() {
    std::lock_guard lock(mutex_);
    return results_;
  }
  // Waits until `count` connections have finished.
  bool wait_results(std::size_t count, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return results_.size() >= count; });
  }
  // The graceful shutdown handle of the n-th accepted connection.
  std::shared_ptr<GracefulShutdown> shutdown_of(std::size_t n) {
    std::lock_guard lock(mutex_);
    return n < shutdowns_.size() ? shutdowns_[n] : nullptr;
  }

 private:
  asio::awaitable<void> accept_loop() {
    port_ = acceptor_.local_endpoint().port();
    for (;;) {
      auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
      ++accepted_;
      auto shutdown = std::make_shared<GracefulShutdown>();
      {
        std::lock_guard lock(mutex_);
        shutdowns_.push_back(shutdown);
      }
      asio::co_spawn(ioc_, serve(make_tcp_stream(std::move(socket)), shutdown), asio::detached);
    }
  }
  asio::awaitable<void> serve(AnyStream stream, std::shared_ptr<GracefulShutdown> shutdown) {
    auto result = co_await serve_connection(std::move(stream), settings_, service_, shutdown);
    std::lock_guard lock(mutex_);
    results_.push_back(std::move(result));
    changed_.notify_all();
  }

  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = acceptor_.local_endpoint().port();
  ServerSettings settings_;
  Service service_;
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::expected<void, HttpError>> results_;
  std::vector<std::shared_ptr<GracefulShutdown>> shutdowns_;
  std::thread thread_;
};

}  // namespace tolvane::http::test
