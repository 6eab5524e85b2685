#pragma once
// Request bodies for tests: frames given up front, optionally failing or stalling after them, and a loop
// that runs one coroutine to its end.
#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <tolvane/http/body.hpp>

namespace tolvane::proxy::testing {

class ScriptedBody final : public http::Body {
 public:
  enum class Then { End, Fail, Stall };
  explicit ScriptedBody(std::deque<http::Frame> frames, Then then = Then::End)
      : frames_(std::move(frames)), then_(then) {}

  boost::asio::awaitable<http::FrameResult> next_frame() override {
    if (!frames_.empty()) {
      auto frame = std::move(frames_.front());
      frames_.pop_front();
      co_return std::optional<http::Frame>(std::move(frame));
    }
    if (then_ == Then::Fail) co_return std::unexpected(http::HttpError::io("connection reset by peer"));
    if (then_ == Then::Stall) {
      boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor, std::chrono::hours(24));
      co_await forever.async_wait(boost::asio::use_awaitable);
    }
    co_return std::optional<http::Frame>();
  }

 private:
  std::deque<http::Frame> frames_;
  Then then_;
};

inline http::BodyPtr data_body(std::initializer_list<std::string> chunks,
                               ScriptedBody::Then then = ScriptedBody::Then::End) {
  std::deque<http::Frame> frames;
  for (const auto& chunk : chunks)
    frames.push_back(http::Frame::of_data(chunk));
  return std::make_unique<ScriptedBody>(std::move(frames), then);
}

// Runs `task` on a fresh io_context until everything it started has finished.
template <class T>
T run_task(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); },
      boost::asio::detached);
  io.run();
  return std::move(*out);
}

}  // namespace tolvane::proxy::testing
