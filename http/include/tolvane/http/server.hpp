#pragma once
// Serving one connection as HTTP/1.1 or HTTP/2, the version chosen by what the client sends first.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <tolvane/http/error.hpp>
#include <tolvane/http/message.hpp>
#include <tolvane/http/stream.hpp>

namespace tolvane::http {

// What the HTTP/2 side advertises in its SETTINGS frame.
struct Http2Settings {
  // None: no limit is announced (a server that limits calls itself, by waiting, leaves streams to the
  // client).
  std::optional<std::uint32_t> max_concurrent_streams = 200;
  std::uint32_t initial_stream_window = 1048576;
  std::uint32_t connection_window = 1048576;
  std::uint32_t max_frame_size = 16384;
  std::uint32_t max_header_list_size = 16384;
  // How long the second GOAWAY of a graceful shutdown waits for the answer to its round-trip PING.
  std::chrono::milliseconds shutdown_ping_wait{std::chrono::seconds(1)};
  // How long a finished connection keeps reading (and discarding) after its half-close, so that the
  // client's last frames in flight do not turn the close into a reset that could destroy our GOAWAY.
  std::chrono::milliseconds linger_time{std::chrono::seconds(2)};
};

struct ServerSettings {
  // HTTP/1: the time within which a request's headers must have arrived; none disables the limit.
  std::optional<std::chrono::milliseconds> header_read_timeout;
  // HTTP/1: on a graceful shutdown, a connection waiting for its next request with nothing of it read is
  // closed once it has waited this long since its last answer; a request whose bytes arrive before is
  // answered, with Connection: close. A keep-alive client sends its next request right after an answer,
  // and a connection closed under that request would lose it. Zero closes such a connection at once.
  std::chrono::milliseconds shutdown_idle_grace{0};
  Http2Settings http2;
};

// Answers one request. HTTP/1.1 requests of a connection are served one after another; HTTP/2 requests
// each run as a task of their own on the connection's executor.
using Service = std::function<boost::asio::awaitable<Response>(Request)>;

// Asks a connection to finish gracefully: HTTP/1 closes after the exchange in progress (when idle, once
// its `shutdown_idle_grace` has passed, half-closing first so a request already on its way meets no
// reset), HTTP/2 sends GOAWAY and lets open streams finish, a connection still in protocol detection ends.
class GracefulShutdown {
 public:
  GracefulShutdown();
  ~GracefulShutdown();
  void begin();
  [[nodiscard]] bool requested() const;

  // For the servers: a callback run (on the caller's thread) when `begin` is called; replaced by each call,
  // run at once when shutdown was already requested.
  void on_begin(std::function<void()> callback);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Serves `stream` until the client, the protocol or an error ends it, or a requested graceful shutdown
// has completed. Cancelling the awaiting coroutine drops the connection with all its streams.
[[nodiscard]] boost::asio::awaitable<std::expected<void, HttpError>> serve_connection(
    AnyStream stream, ServerSettings settings, Service service, std::shared_ptr<GracefulShutdown> shutdown);

// Serves like serve_connection, but an HTTP/1.1 connection that goes idle is handed back: once an exchange
// has ended on a connection that stays open and no byte of a next request has been read, the serving ends
// with the stream, holding nothing of the connection's state, so that the caller can wait for its next
// bytes cheaply. Once the caller has read some, it serves the stream again with them as `resumed_with`:
// serving then goes on as HTTP/1.1 at once, without looking for the HTTP/2 preface. Empty, the stream is a
// new connection. A connection that ends, or that speaks HTTP/2, ends with none.
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<AnyStream>, HttpError>>
serve_connection_until_idle(AnyStream stream, ServerSettings settings, Service service,
                            std::shared_ptr<GracefulShutdown> shutdown, std::string_view resumed_with);

}  // namespace tolvane::http
