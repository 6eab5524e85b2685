#pragma once
// Test fixtures on real loopback sockets: an HTTP server run on its own thread, and the harness's blocking
// raw client.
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

#include <tolvane/harness/http.hpp>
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

// The raw client of every HTTP/1.1 test, from the test harness.
using harness::RawClient;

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
