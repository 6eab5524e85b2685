#pragma once
// Serving one client connection of a proxy worker as HTTP/1.1 or HTTP/2: the connection's timing (header
// read timeout, write deadlines, idle shutdown) around the proxy's request handler.
#include <cstdint>
#include <expected>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <tolvane/http/error.hpp>
#include <tolvane/http/stream.hpp>
#include <tolvane/proxy/snapshot.hpp>
#include <tolvane/proxy/socket_address.hpp>

#include "runtime.hpp"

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

// The same serving of a connection of the accept loop (`stream` over a TCP socket, or a TlsSocketStream
// over one when `tls`, on `executor`, the connection's own) as a task of the runtime's task tracker whose
// outcome goes nowhere, holding `held` (the connection's permit) until the connection ends. Between two
// HTTP/1.1 requests the task keeps no coroutine: it waits as a small record for its next bytes and is
// started again when they arrive, still counted as a running task meanwhile.
void start_http_connection(const boost::asio::any_io_executor& executor, http::AnyStream stream,
                           SocketAddress peer, std::shared_ptr<WorkerRuntime> runtime,
                           std::uint16_t listen_port, ListenerKind kind, bool tls, Permit held);

}  // namespace tolvane::proxy
