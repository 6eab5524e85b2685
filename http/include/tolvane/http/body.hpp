#pragma once
// Streaming message bodies. A body yields frames one at a time: data frames, then at most one trailer
// frame, then its end; or an error, after which it yields nothing more. Bodies are pulled by whoever sends
// them, so a slow reader slows the producer instead of filling memory.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include <tolvane/http/error.hpp>
#include <tolvane/http/headers.hpp>

namespace tolvane::http {

struct Frame {
  std::string data;                   // the bytes of a data frame
  std::optional<HeaderMap> trailers;  // set for a trailer frame (then `data` is empty)

  [[nodiscard]] bool is_trailers() const { return trailers.has_value(); }
  [[nodiscard]] static Frame of_data(std::string bytes) { return Frame{std::move(bytes), std::nullopt}; }
  [[nodiscard]] static Frame of_trailers(HeaderMap fields) { return Frame{{}, std::move(fields)}; }
};

using FrameResult = std::expected<std::optional<Frame>, HttpError>;

class Body {
 public:
  virtual ~Body() = default;
  // The next frame; an empty optional at the end of the body; an error when the body failed.
  virtual boost::asio::awaitable<FrameResult> next_frame() = 0;
  // True when it is known that no further frame will come.
  [[nodiscard]] virtual bool is_end_stream() const { return false; }
  // The exact number of data bytes still to come, when known (it frames HTTP/1.1 with Content-Length).
  [[nodiscard]] virtual std::optional<std::uint64_t> exact_size() const { return std::nullopt; }
  // True when every frame still to come is already held in memory: reading it never waits, so a deadline
  // has nothing to cut short.
  [[nodiscard]] virtual bool is_buffered() const { return false; }
  // The next frame, as `next_frame` gives it, when the body can give it without waiting; none when it
  // cannot (then `next_frame` is asked). A writer asks this first to spare a coroutine per frame.
  [[nodiscard]] virtual std::optional<FrameResult> ready_frame() { return std::nullopt; }
  // Asks that the next data frame carry at most `bytes` (at least 1): a reader that may hold only so much
  // says so before it pulls. A body that reads its data from elsewhere keeps to it; one that holds its
  // data already may give more. Wrappers pass it on.
  virtual void limit_next_frame(std::size_t bytes) { (void)bytes; }
};

using BodyPtr = std::unique_ptr<Body>;

// A body without data (exact size 0, at its end from the start).
[[nodiscard]] BodyPtr empty_body();
// The given bytes as one data frame, with their exact size; empty bytes give an empty body.
[[nodiscard]] BodyPtr full_body(std::string data);
// Reads a body to its end and joins its data; more than `limit` bytes fail with kind invalid_input.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, HttpError>> collect_body(Body& body,
                                                                                         std::size_t limit);

}  // namespace tolvane::http
