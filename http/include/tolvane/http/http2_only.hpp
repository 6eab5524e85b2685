#pragma once
// Serving a connection that must speak HTTP/2 with prior knowledge (no TLS, no upgrade, no HTTP/1).
#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include <tolvane/http/error.hpp>
#include <tolvane/http/server.hpp>
#include <tolvane/http/stream.hpp>

namespace tolvane::http {

// Serves `stream` as HTTP/2 like serve_connection does, once the client has sent the connection preface.
// A connection whose first bytes are not the preface is closed at the first byte that differs (kind
// protocol), before anything is written to it; one asked to shut down before its preface is complete is
// closed too.
[[nodiscard]] boost::asio::awaitable<std::expected<void, HttpError>> serve_http2_only(
    AnyStream stream, Http2Settings settings, Service service, std::shared_ptr<GracefulShutdown> shutdown);

}  // namespace tolvane::http
