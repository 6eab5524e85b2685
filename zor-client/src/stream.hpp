#pragma once
// One long-lived call of the control-plane service as the session sees it: a bounded queue of upstream
// messages (an Asio channel) feeding one grpc write at a time, downstream messages read one at a time when
// the reader asks, and the call's end told apart as a normal end, a status, or an undecodable message.
// Everything of a stream runs on the session's strand; grpc's callbacks are posted onto it.
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <tolvane/zor-client/channel.hpp>
#include <tolvane/zor-proto/codec.hpp>

namespace tolvane::zor_client::detail {

namespace asio = boost::asio;
using Strand = asio::strand<asio::io_context::executor_type>;

// Upstream queue capacities, in messages.
inline constexpr std::size_t kCommandQueue = 32;
inline constexpr std::size_t kEventQueue = 4;
inline constexpr std::size_t kTelemetryQueue = 4;
inline constexpr std::size_t kTunnelQueue = 64;

inline constexpr int kStatusCancelled = 1;

// How a read ended when it gave no message. `status` absent: the peer ended the call normally.
struct StreamEnd {
  std::optional<CallStatus> status;
};

class Stream : public std::enable_shared_from_this<Stream> {
 public:
  // Starts the call on `path` (waiting for the channel to be ready, no deadline) with `metadata` added
  // to the request. The stream keeps the client's grpc side until grpc has released the call.
  [[nodiscard]] static std::shared_ptr<Stream> open(
      Strand strand, std::shared_ptr<ControlPlaneClient::Impl> client, std::string_view path,
      std::size_t capacity, std::vector<std::pair<std::string, std::string>> metadata = {});

  Stream(Strand strand, std::size_t capacity);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Queues one message when there is room; false when the queue is full or the call has ended.
  [[nodiscard]] bool try_send(const std::string& bytes);
  // Queues one message, waiting for room. Fails once the call has ended (with how it ended) or when the
  // waiting coroutine is cancelled.
  [[nodiscard]] asio::awaitable<std::expected<void, StreamEnd>> send(std::string bytes);
  // Waits until there is room or the call has ended; takes nothing, so it may be cancelled freely.
  [[nodiscard]] asio::awaitable<void> wait_writable();

  // Starts reading the next downstream message unless one is read or held already.
  void start_read();
  // A message is held, or the call has ended: read_bytes would not wait.
  [[nodiscard]] bool readable() const { return !inbox_.empty() || end_.has_value(); }
  // Waits until readable() (starting a read); takes nothing, so it may be cancelled freely.
  [[nodiscard]] asio::awaitable<void> wait_readable();
  // The next downstream message's bytes, or how the call ended.
  [[nodiscard]] asio::awaitable<std::expected<std::string, StreamEnd>> read_bytes();

  // The next message decoded as M; bytes that do not decode end the call (cancelled) with status 13 and
  // the decoder's text.
  template <class M>
  [[nodiscard]] asio::awaitable<std::expected<M, StreamEnd>> read() {
    auto bytes = co_await read_bytes();
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    co_return decode<M>(*bytes);
  }
  template <class M>
  [[nodiscard]] std::expected<M, StreamEnd> decode(const std::string& bytes) {
    auto decoded = zor_proto::decode<M>(bytes);
    if (!decoded) {
      CallStatus status{kStatusInternal, decoded.error().display()};
      fail(status);
      return std::unexpected(StreamEnd{std::move(status)});
    }
    return std::move(*decoded);
  }

  // How the call ended, once it has.
  [[nodiscard]] const std::optional<StreamEnd>& ended() const { return end_; }

  // Cancels the call; its pending operations end and grpc then releases it.
  void cancel();
  // Waits until grpc has released the call (cancel first unless it ends by itself).
  [[nodiscard]] asio::awaitable<void> released();

  struct Reactor;
  // The grpc callbacks, on the strand.
  void on_read(bool ok, std::string bytes);
  void on_write(bool ok);
  void on_done(CallStatus status);

 private:
  void start_write(const std::string& bytes);
  // Starts the next queued message's write unless one is out.
  void write_next();
  void fail(CallStatus status);
  void maybe_release();

  Strand strand_;
  // Upstream: the bounded queue whose messages are written one at a time.
  asio::experimental::channel<void(boost::system::error_code, std::string)> upstream_;
  std::size_t capacity_;
  std::size_t queued_ = 0;         // in the queue, not yet written
  std::deque<std::string> inbox_;  // downstream, at most one
  // Signals: a wait on one of these ends when its condition may have changed.
  asio::steady_timer room_;
  asio::steady_timer readable_;
  asio::steady_timer released_timer_;
  Reactor* reactor_ = nullptr;  // owned; grpc is done with it once released_
  std::shared_ptr<ControlPlaneClient::Impl> client_;
  bool read_in_flight_ = false;
  bool write_in_flight_ = false;
  bool read_ended_ = false;
  bool write_broken_ = false;
  bool cancelled_ = false;
  bool hold_released_ = false;  // no operation is started on the call after this
  bool released_ = false;
  std::optional<StreamEnd> end_;
  // A local failure (undecodable message) decides the end even though grpc then reports CANCELLED.
  std::optional<CallStatus> local_failure_;
};

// The four streams of a session, each with its upstream queue. The tunnel's request carries the
// flow-control version the agent understands.
using ClientImpl = std::shared_ptr<ControlPlaneClient::Impl>;
[[nodiscard]] std::shared_ptr<Stream> command_channel(Strand strand, ClientImpl client);
[[nodiscard]] std::shared_ptr<Stream> push_events(Strand strand, ClientImpl client);
[[nodiscard]] std::shared_ptr<Stream> push_telemetry(Strand strand, ClientImpl client);
[[nodiscard]] std::shared_ptr<Stream> proxy_channel(Strand strand, ClientImpl client);

}  // namespace tolvane::zor_client::detail
