// Running the link's coroutines to their end in a test, and the two ends of a link as a socket pair.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <tolvane/platform/socket.hpp>
#include <tolvane/proxy-control/link/link.hpp>

namespace tolvane::proxy_control::testing {

// Runs `task` on `io` until it completes; a test that hangs fails after `limit` instead.
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task,
      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  std::optional<T> result;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    result.emplace(std::move(value));
  });
  io.restart();
  io.run_for(limit);
  if (!result) throw std::runtime_error("the task did not complete in time");
  return std::move(*result);
}

inline void run(boost::asio::io_context& io, boost::asio::awaitable<void> task,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  bool done = false;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    done = true;
  });
  io.restart();
  io.run_for(limit);
  if (!done) throw std::runtime_error("the task did not complete in time");
}

inline std::pair<platform::UniqueFd, platform::UniqueFd> socket_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
  return {platform::UniqueFd(fds[0]), platform::UniqueFd(fds[1])};
}

inline LinkStream open_stream(boost::asio::io_context& io, platform::UniqueFd fd) {
  auto stream = LinkStream::open(io, std::move(fd));
  if (!stream) throw std::runtime_error(stream.error().message);
  return std::move(*stream);
}

}  // namespace tolvane::proxy_control::testing
