#pragma once
// Real sockets on 127.0.0.1 for the intake and relay tests, on Asio, and an event loop on a thread of its
// own.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <tolvane/harness/http.hpp>

namespace tolvane::proxy::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// An io_context run by one background thread until the loop is destroyed.
class IoThread {
 public:
  IoThread() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~IoThread() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  asio::io_context& io() { return io_; }

  // Runs a coroutine on the loop and waits for its value.
  template <class T>
  T run(asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto future = asio::co_spawn(io_, std::move(task), asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("task did not finish");
    return future.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Two connected sockets: the first made on `client_io` (the test's side), the second on `server_io`.
inline std::pair<tcp::socket, tcp::socket> socket_pair(asio::io_context& client_io,
                                                       asio::io_context& server_io) {
  auto [client_fd, server_fd] = harness::loopback_pair();
  tcp::socket client(client_io, tcp::v4(), client_fd.get());
  (void)client_fd.release();
  tcp::socket server(server_io, tcp::v4(), server_fd.get());
  (void)server_fd.release();
  return {std::move(client), std::move(server)};
}

// Reads until end of stream (or an error), returning what came.
inline std::string read_all(tcp::socket& socket) {
  std::string out;
  char buffer[8192];
  boost::system::error_code ec;
  for (;;) {
    const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
    if (ec) break;
    out.append(buffer, n);
  }
  return out;
}

// One response with a content-length (head and body) read from `socket`, or "" when the connection ended
// before it was whole. Bytes beyond it fail the test: nothing more was asked for.
inline std::string read_response(tcp::socket& socket) {
  std::string data;
  char chunk[4096];
  for (;;) {
    const auto head_end = data.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::string head = data.substr(0, head_end);
      std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
      const auto at = head.find("content-length: ");
      const std::size_t end = head_end + 4 + (at == std::string::npos ? 0 : std::stoul(head.substr(at + 16)));
      if (data.size() >= end) {
        if (data.size() > end) ADD_FAILURE() << "bytes beyond the response: " << data;
        return data.substr(0, end);
      }
    }
    boost::system::error_code ec;
    const std::size_t n = socket.read_some(asio::buffer(chunk), ec);
    if (ec) return "";
    data.append(chunk, n);
  }
}

inline std::string read_exactly(tcp::socket& socket, std::size_t n) {
  std::string out(n, '\0');
  asio::read(socket, asio::buffer(out));
  return out;
}

}  // namespace tolvane::proxy::testing
