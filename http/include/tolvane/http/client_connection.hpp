#pragma once
// One HTTP/1.1 connection to an upstream, owned by its caller: the requests go out one after the other on
// it, and the caller decides when it is reused (the tunnel's pool keeps them per Host). It is the
// connection under `Client`, which keeps its own idle set.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include <tolvane/http/error.hpp>
#include <tolvane/http/message.hpp>

namespace tolvane::http {

// Why a connect failed, as the tunnel counts it.
enum class ConnectFailure {
  TimedOut,
  Refused,
  AddressUnavailable,
  Other,          // any other connect error
  NoDelayFailed,  // connected, but Nagle's algorithm could not be switched off
};

struct ConnectError {
  ConnectFailure kind = ConnectFailure::Other;
  std::string message;
};

class ClientConnection {
 public:
  // Opens a TCP connection to `address` (an IP address text) and `port` within `timeout`, with Nagle's
  // algorithm off. Runs on the awaiting coroutine's executor.
  [[nodiscard]] static boost::asio::awaitable<std::expected<std::unique_ptr<ClientConnection>, ConnectError>>
  connect(std::string address, std::uint16_t port, std::chrono::milliseconds timeout);

  virtual ~ClientConnection() = default;

  // Sends `request`, whose target is in origin form, and returns the response head with a streaming body.
  // The method must be a token and the target visible ASCII without a space; the body is framed by its
  // exact size when it has one (and must then give exactly that many bytes), else chunked. No Host field
  // is added. The connection is busy until the response body has been read to its end and the request
  // body written to its end; a 101 answer hands the connection over through `Response::upgrade`, after
  // which it is spent.
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<Response, HttpError>> send(Request request) = 0;

  // Not busy, not closed by the peer and holding no unasked bytes: another request may go out on it.
  [[nodiscard]] virtual bool ready() = 0;
  // Waits at most `limit` for the exchange in flight to end wholly, then answers `ready()`. An upstream
  // answers once it has read the whole request, often before the request body's last write has been seen
  // to complete here; a caller whose response has ended and whose request body has ended too waits here
  // before deciding whether to keep the connection.
  [[nodiscard]] virtual boost::asio::awaitable<bool> settle(std::chrono::milliseconds limit) = 0;
  // The peer closed the connection (or sent what nobody asked for): it can carry no more requests.
  [[nodiscard]] virtual bool closed() = 0;
};

}  // namespace tolvane::http
