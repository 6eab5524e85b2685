/*
 * Reads from the stream until the 24 bytes of the HTTP/2 preface are complete or contradicted,
 * then hands the stream and the bytes read to `serve_http2`. A callback on the shutdown object
 * closes a connection still waiting at this stage and is taken out before the hand-over.
 */
#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <tolvane/http/http2_only.hpp>

#include "h2_server.hpp"

namespace tolvane::http {

boost::asio::awaitable<std::expected<void, HttpError>> serve_http2_only(
    AnyStream stream, Http2Settings settings, Service service, std::shared_ptr<GracefulShutdown> shutdown) {
  namespace asio = boost::asio;
  constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  // A shutdown before the preface is complete closes the connection: it has no calls to finish. The close
  // runs on the stream's executor, and only while this phase lasts.
  auto target = std::make_shared<AnyStream*>(&stream);
  if (shutdown) {
    // `begin` runs this on its caller's thread, so it only posts. The weak pointer turns a late
    // close into a no-op.
    shutdown->on_begin([weak = std::weak_ptr<AnyStream*>(target), executor = stream.get_executor()] {
      asio::post(executor, [weak] {
        if (auto alive = weak.lock()) (*alive)->close();
      });
    });
  }
  std::string read;
  std::array<char, 4096> buffer{};
  std::expected<void, HttpError> outcome;
  while (read.size() < kPreface.size()) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec || (shutdown && shutdown->requested())) {
      outcome = std::unexpected(HttpError::closed("connection ended before the HTTP/2 preface"));
      break;
    }
    read.append(buffer.data(), n);
    const std::size_t compared = std::min(read.size(), kPreface.size());
    // Comparing just what has arrived refuses "GET " after 4 bytes instead of waiting for 24.
    if (std::string_view(read).substr(0, compared) != kPreface.substr(0, compared)) {
      outcome = std::unexpected(HttpError::protocol("connection did not open with the HTTP/2 preface"));
      break;
    }
  }
  // Clearing the callback stops new closes; resetting `target` disarms one already posted, before
  // `stream` is moved from.
  if (shutdown) shutdown->on_begin({});
  target.reset();
  if (!outcome) {
    stream.close();
    co_return outcome;
  }
  co_return co_await serve_http2(std::move(stream), std::move(read), settings, std::move(service),
                                 std::move(shutdown));
}

}  // namespace tolvane::http
