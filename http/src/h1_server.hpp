#pragma once
// The HTTP/1.x side of serve_connection, which also reads the first bytes to tell HTTP/2 apart.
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

// A connection that opened with the HTTP/2 preface: the stream and every byte read from it so far
// (the preface first).
struct Http2Start {
  AnyStream stream;
  std::string already_read;
};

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

// What `serve` with an IdleMode ends with: the stream of a connection that opened as HTTP/2, or the idle
// stream handed back, or neither when the connection is over.
struct Served {
  std::optional<Http2Start> http2;
  std::optional<AnyStream> idle;
};

// Serves `stream` as HTTP/1.x until the connection ends, or returns it as soon as its first bytes are the
// HTTP/2 connection preface.
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<Http2Start>, HttpError>> serve(
    AnyStream stream, ServerSettings settings, Service service, std::shared_ptr<GracefulShutdown> shutdown);
[[nodiscard]] boost::asio::awaitable<std::expected<Served, HttpError>> serve(
    AnyStream stream, ServerSettings settings, Service service, std::shared_ptr<GracefulShutdown> shutdown,
    IdleMode mode);

}  // namespace tolvane::http::h1
