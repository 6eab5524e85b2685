/*
 * Serves a body held wholly in memory as a single data frame, handed out once, and gathers the
 * data frames of any body into one string.
 */
#include <boost/asio/use_awaitable.hpp>

#include <tolvane/http/body.hpp>

namespace tolvane::http {
namespace {

class FullBody final : public Body {
 public:
  // Empty data starts out done, so such a body ends at once instead of yielding an empty frame.
  explicit FullBody(std::string data) : data_(std::move(data)), done_(data_.empty()) {}

  boost::asio::awaitable<FrameResult> next_frame() override { co_return take(); }
  std::optional<FrameResult> ready_frame() override { return take(); }
  bool is_end_stream() const override { return done_; }
  // After the take data_ has been moved from, so its size no longer counts.
  std::optional<std::uint64_t> exact_size() const override { return done_ ? 0 : data_.size(); }
  bool is_buffered() const override { return true; }

 private:
  FrameResult take() {
    if (done_) return std::optional<Frame>{};
    done_ = true;
    return std::optional<Frame>{Frame::of_data(std::move(data_))};
  }

  std::string data_;
  bool done_;
};

}  // namespace

BodyPtr empty_body() {
  return std::make_unique<FullBody>(std::string());
}

BodyPtr full_body(std::string data) {
  return std::make_unique<FullBody>(std::move(data));
}

boost::asio::awaitable<std::expected<std::string, HttpError>> collect_body(Body& body, std::size_t limit) {
  std::string out;
  for (;;) {
    auto frame = co_await body.next_frame();
    if (!frame) co_return std::unexpected(frame.error());
    if (!frame->has_value()) co_return out;
    if ((*frame)->is_trailers()) continue;
    // out never exceeds limit, so the subtraction cannot wrap: with limit 10 and 8 bytes held, 2
    // more fit and 3 fail.
    if ((*frame)->data.size() > limit - out.size()) {
      co_return std::unexpected(HttpError::invalid_input("body too large"));
    }
    out += (*frame)->data;
  }
}

}  // namespace tolvane::http
