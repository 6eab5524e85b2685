// A control-pipe server of the library's own on an I/O context of the test, raw clients on blocking
// descriptors, and the frames they exchange.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <tolvane/harness/harness.hpp>
#include <tolvane/platform/pipe.hpp>
#include <tolvane/proxy-control/transport/control_pipe.hpp>

namespace tolvane::proxy_control::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline constexpr auto kAsResult = asio::as_tuple(asio::use_awaitable);
inline const std::string kEndpoint = R"(\\.\pipe\tv-proxy)";

// The owner check's source for a server in this process.
inline OwnerPidSource this_process() {
  return [] { return std::optional<std::uint32_t>(static_cast<std::uint32_t>(::getpid())); };
}

inline ClientOptions client_options(std::chrono::milliseconds deadline = 10s) {
  return ClientOptions{deadline, this_process()};
}

// The smallest request the controller answers.
inline Request hello_request(std::uint64_t id) {
  return Request{.request_id = id, .command = Command{Hello{}}};
}

// A handler that reads one request and writes what `answer` makes of it.
inline ConnectionHandler answering(const std::function<Response(const Request&)>& answer) {
  return [answer](LinkStream& stream) -> asio::awaitable<std::expected<void, IoError>> {
    auto frame = co_await read_ipc_frame(stream);
    if (!frame) co_return std::unexpected(frame.error());
    auto request = read_request_json(*frame);
    if (!request) co_return std::unexpected(json_io_error(request.error()));
    co_return co_await write_ipc_frame(stream, write_response_json(answer(*request)));
  };
}

inline Response ok_for(const Request& request) {
  return Response{.request_id = request.request_id, .ok = true, .code = "ok", .result = json::Value(7)};
}

// Runs `task` on the thread that runs `io` and waits for it: objects whose links live on that thread are
// let go there.
inline void run_on(asio::io_context& io, const std::function<void()>& task) {
  std::promise<void> done;
  asio::post(io, [&] {
    task();
    done.set_value();
  });
  done.get_future().wait();
}

// Whether the pipe's socket listens (its file alone does not say so).
inline bool pipe_listening(const std::string& endpoint) {
  return harness::unix_socket_listening(*platform::pipe_socket_path(endpoint));
}

// The server on an I/O context with threads of its own (one unless told); stopped and joined at the end
// of the test. The stop is a channel, safe to fire from any thread.
class PipeServerRun {
 public:
  using StopChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  PipeServerRun(ConnectionHandler handler, ServerOptions options = {}, std::string endpoint = kEndpoint,
                int threads = 1)
      : stop_channel_(io_, 1) {
    auto stop = [](StopChannel& channel, std::atomic<bool>& seen) -> asio::awaitable<void> {
      (void)co_await channel.async_receive(kAsResult);
      seen = true;
    };
    asio::co_spawn(io_,
                   serve_control_pipe(endpoint, std::move(handler), stop(stop_channel_, stop_seen_), options),
                   [this](const std::exception_ptr& failure, std::expected<void, IoError> result) {
                     if (failure) result = std::unexpected(IoError{IoError::Kind::Other, "exception", 0});
                     done_.set_value(std::move(result));
                   });
    for (int i = 0; i < threads; ++i)
      threads_.emplace_back([this] { io_.run(); });
    EXPECT_TRUE(harness::wait_until([&] { return finished() || pipe_listening(endpoint); }));
  }
  ~PipeServerRun() {
    // Nothing of the teardown may throw out of a destructor; a join that fails leaves the test to fail.
    try {
      stop();
      (void)result();
      io_.stop();
      for (auto& thread : threads_)
        if (thread.joinable()) thread.join();
    } catch (...) {
    }
  }

  void stop() { stop_channel_.try_send(boost::system::error_code{}); }
  // Whether the server has taken the stop: no client is accepted after it.
  [[nodiscard]] bool stop_seen() const { return stop_seen_; }
  [[nodiscard]] bool finished() const { return future_.wait_for(0s) == std::future_status::ready; }
  // The server's result, once it has returned (within `limit`).
  std::optional<std::expected<void, IoError>> result(std::chrono::milliseconds limit = 60s) {
    if (!cached_) {
      if (future_.wait_for(limit) != std::future_status::ready) return std::nullopt;
      cached_ = future_.get();
    }
    return cached_;
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  StopChannel stop_channel_;
  std::atomic<bool> stop_seen_{false};
  std::promise<std::expected<void, IoError>> done_;
  std::shared_future<std::expected<void, IoError>> future_ = done_.get_future().share();
  std::optional<std::expected<void, IoError>> cached_;
  std::vector<std::thread> threads_;
};

// A fresh host root per test, so that pipes never meet.
class HostRootTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("TOLVANE_HOST_ROOT", root_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("TOLVANE_HOST_ROOT"); }
  harness::TempDir root_;
};

// ---- raw clients ----

inline std::string frame_of(std::string_view payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string frame{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                    static_cast<char>(n)};
  return frame.append(payload);
}

inline void write_bytes(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0) << errno;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Everything the peer sends until it closes (or `limit` passes: none then).
inline std::optional<std::string> read_until_closed(int fd, std::chrono::milliseconds limit = 20s) {
  std::string got;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return got;
    if (n < 0) return std::nullopt;
    got.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace tolvane::proxy_control::testing
