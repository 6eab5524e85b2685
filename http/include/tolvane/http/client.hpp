#pragma once
// The upstream HTTP/1.1 client: one per upstream, keeping idle connections for reuse.
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include <tolvane/http/error.hpp>
#include <tolvane/http/message.hpp>

namespace tolvane::http {

struct ClientSettings {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(5)};
  // Idle connections kept per client, and how long one may stay idle before it is no longer used (it is
  // closed at the client's next request or its end). Enough for the requests of many HTTP/2 clients in
  // flight at once: a connection closed for want of room is a new connection, and its handshake, a moment
  // later when the next burst comes.
  std::size_t max_idle_connections = 512;
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(90)};
};

class Client {
 public:
  [[nodiscard]] static std::shared_ptr<Client> create(ClientSettings settings);
  virtual ~Client() = default;

  [[nodiscard]] virtual const ClientSettings& settings() const = 0;

  // Sends `request` over HTTP/1.1 to the host and port of its absolute "http://" target (an IP address, no
  // name resolution) and returns the response head with a streaming body. The request body is framed by
  // its exact size when known, else chunked. A connection goes back to the idle set once the response body
  // has been read to its end; a 101 answer hands the connection over through `Response::upgrade`.
  // Runs on the awaiting coroutine's executor.
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<Response, HttpError>> send(Request request) = 0;
};

}  // namespace tolvane::http
