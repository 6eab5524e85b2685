#pragma once
// A body of given data frames and unknown total size, for the server and client tests: it ends after the
// last frame, or fails there when asked to, as a client or upstream that goes away mid-body would.
#include <deque>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include <tolvane/http/body.hpp>

namespace tolvane::http::test {

class FramesBody final : public Body {
 public:
  explicit FramesBody(std::deque<std::string> frames, bool fail_at_end = false)
      : frames_(std::move(frames)), fail_at_end_(fail_at_end) {}
  boost::asio::awaitable<FrameResult> next_frame() override {
    if (frames_.empty()) {
      if (fail_at_end_) co_return std::unexpected(HttpError::io("the body broke off"));
      co_return std::optional<Frame>{};
    }
    auto data = std::move(frames_.front());
    frames_.pop_front();
    co_return std::optional<Frame>{Frame::of_data(std::move(data))};
  }

 private:
  std::deque<std::string> frames_;
  bool fail_at_end_;
};

}  // namespace tolvane::http::test
