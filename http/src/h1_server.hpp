#pragma once
// The HTTP/1.x side of serve_connection, which also reads the first bytes to tell HTTP/2 apart.
#include <expected>
#include <memory>
#include <optional>
#include <string>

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

// Serves `stream` as HTTP/1.x until the connection ends, or returns it as soon as its first bytes are the
// HTTP/2 connection preface.
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<Http2Start>, HttpError>> serve(
    AnyStream stream, ServerSettings settings, Service service, std::shared_ptr<GracefulShutdown> shutdown);

}  // namespace tolvane::http::h1
