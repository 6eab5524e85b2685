#pragma once
// The HTTP/2 connection server, called by the protocol detection of `serve_connection` once it has seen
// the client's connection preface. Internal to the http library: nghttp2 stays out of every header.
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include <tolvane/http/error.hpp>
#include <tolvane/http/server.hpp>
#include <tolvane/http/stream.hpp>

namespace tolvane::http {

// Serves `stream` as HTTP/2 until the client or an error ends it, or a graceful shutdown has completed
// (GOAWAY sent and every open stream finished). `already_read` holds the bytes the detection consumed,
// the connection preface included; they are processed before anything is read from `stream`. Empty
// `already_read` is fine: the preface is then expected from the stream. Every request runs as a task of
// its own on the stream's executor; cancelling the awaiting coroutine drops the connection with all its
// streams. A null `shutdown` means the connection is never asked to finish gracefully.
[[nodiscard]] boost::asio::awaitable<std::expected<void, HttpError>> serve_http2(
    AnyStream stream, std::string already_read, Http2Settings settings, Service service,
    std::shared_ptr<GracefulShutdown> shutdown);

}  // namespace tolvane::http
