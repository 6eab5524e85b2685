#pragma once
// Serving one client connection of a proxy worker as HTTP/1.1 or HTTP/2: the connection's timing (header
// read timeout, write deadlines, idle shutdown) around the proxy's request handler.
#include <cstdint>
#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include <tolvane/http/error.hpp>
#include <tolvane/http/stream.hpp>
#include <tolvane/proxy/runtime.hpp>
#include <tolvane/proxy/snapshot.hpp>
#include <tolvane/proxy/socket_address.hpp>

namespace tolvane::proxy {

class WorkerRuntime;

// Serves `stream` (a plain TCP stream or the plaintext side of a TLS session) until the client or the
// protocol ends it, the connection has been idle for the tuning's idle timeout (a graceful shutdown), or a
// response misses its write deadline (the connection is dropped with "HTTP write deadline exceeded", kind
// timed out). `tls` is true when the worker terminated TLS on the connection.
[[nodiscard]] boost::asio::awaitable<std::expected<void, http::HttpError>> serve_http_connection(
    http::AnyStream stream, SocketAddress peer, std::shared_ptr<WorkerRuntime> runtime,
    std::uint16_t listen_port, bool tls, ListenerKind kind);

// As serve_http_connection, for a caller that runs on a strand of the connection's own already.
[[nodiscard]] boost::asio::awaitable<std::expected<void, http::HttpError>> serve_http_connection_on_strand(
    http::AnyStream stream, SocketAddress peer, std::shared_ptr<WorkerRuntime> runtime,
    std::uint16_t listen_port, bool tls, ListenerKind kind);

// The same serving as a task whose outcome goes nowhere, holding `held` (the connection's permit) until
// the connection ends; for a caller on a strand of the connection's own.
[[nodiscard]] boost::asio::awaitable<void> serve_http_connection_task(http::AnyStream stream,
                                                                      SocketAddress peer,
                                                                      std::shared_ptr<WorkerRuntime> runtime,
                                                                      std::uint16_t listen_port, bool tls,
                                                                      ListenerKind kind, Permit held);

}  // namespace tolvane::proxy
