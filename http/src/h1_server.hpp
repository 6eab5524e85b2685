#pragma once
// The HTTP/1.x side of serve_connection, which also reads the first bytes to tell HTTP/2 apart and hands
// an HTTP/2 connection on to the HTTP/2 server.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <tolvane/http/error.hpp>
#include <tolvane/http/server.hpp>
#include <tolvane/http/stream.hpp>

namespace tolvane::http::h1 {

// How a connection is served between its requests.
struct IdleMode {
  // Hand the stream back once an exchange has ended on a connection that stays open and no byte of the
  // next request has been read yet.
  bool hand_back = false;
  // The stream was handed back before and its next request has begun to arrive (`already_read`, the
  // bytes read from it since): serve it as HTTP/1.1 at once, without looking for the HTTP/2 preface.
  bool resumed = false;
  std::string_view already_read;
};

// Serves `stream` as HTTP/1.x until the connection ends; a connection whose first bytes are the HTTP/2
// connection preface is served as HTTP/2 from there on. With `mode.hand_back`, the stream of a connection
// gone idle is handed back; otherwise, and for a connection that ends or speaks HTTP/2, none is.
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<AnyStream>, HttpError>> serve(
    AnyStream stream, ServerSettings settings, Service service, std::shared_ptr<GracefulShutdown> shutdown,
    IdleMode mode);

}  // namespace tolvane::http::h1
