// The session's streams on grpc's callback API. The reactor holds the call open (a grpc hold) until the
// stream has seen its read side end (after a failed write it reads on to that end) or a cancel; only then can
// grpc report the call done, so no operation is ever started on a call that grpc has already finished.
#include "stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <tolvane/zor-proto/service.hpp>

#include "channel_impl.hpp"

namespace tolvane::zor_client::detail {

namespace {
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
}  // namespace

struct Stream::Reactor final : grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
  grpc::ClientContext context;
  grpc::ByteBuffer read_buffer;
  grpc::ByteBuffer write_buffer;
  std::shared_ptr<Stream> keep;  // the stream stays until grpc has released the call
  Strand strand;

  explicit Reactor(Strand s) : strand(std::move(s)) {}

  void OnReadDone(bool ok) override {
    std::string bytes = ok ? from_buffer(read_buffer) : std::string();
    asio::post(strand, [s = keep, ok, b = std::move(bytes)]() mutable { s->on_read(ok, std::move(b)); });
  }
  void OnWriteDone(bool ok) override {
    asio::post(strand, [s = keep, ok] { s->on_write(ok); });
  }
  void OnDone(const grpc::Status& status) override {
    CallStatus call{status.error_code(), status.error_message()};
    asio::post(strand,
               [s = std::move(keep), call = std::move(call)]() mutable { s->on_done(std::move(call)); });
  }
};

constexpr auto kNever = asio::steady_timer::time_point::max();

Stream::Stream(Strand strand, std::size_t capacity)
    : strand_(strand),
      upstream_(strand, capacity),
      capacity_(capacity),
      room_(strand, kNever),
      readable_(strand, kNever),
      released_timer_(strand, kNever) {}

Stream::~Stream() {
  delete reactor_;
}

std::shared_ptr<Stream> Stream::open(Strand strand, std::shared_ptr<ControlPlaneClient::Impl> client,
                                     std::string_view path, std::size_t capacity,
                                     std::vector<std::pair<std::string, std::string>> metadata) {
  auto stream = std::make_shared<Stream>(strand, capacity);
  auto* reactor = new Reactor(strand);
  stream->reactor_ = reactor;
  stream->client_ = client;
  reactor->keep = stream;
  // A stream waits for the channel to be ready and carries no deadline.
  reactor->context.set_wait_for_ready(true);
  for (auto& [key, value] : metadata)
    reactor->context.AddMetadata(key, value);
  client->stub.PrepareBidiStreamingCall(&reactor->context, std::string(path), grpc::StubOptions(), reactor);
  reactor->AddHold();
  reactor->StartCall();
  return stream;
}

void Stream::start_write(const std::string& bytes) {
  reactor_->write_buffer = to_buffer(bytes);
  write_in_flight_ = true;
  // With more queued behind it, grpc may hold the message back to send it with the next ones; the last
  // of a burst goes without the hint and flushes them all.
  grpc::WriteOptions options;
  if (queued_ > 0) options.set_buffer_hint();
  reactor_->StartWrite(&reactor_->write_buffer, options);
}

void Stream::write_next() {
  if (write_in_flight_ || hold_released_ || write_broken_) return;
  std::string next;
  const bool taken = upstream_.try_receive([&](boost::system::error_code ec, std::string bytes) {
    if (!ec) next = std::move(bytes);
  });
  if (!taken) return;
  --queued_;
  room_.cancel();
  start_write(next);
}

bool Stream::try_send(const std::string& bytes) {
  if (end_ || queued_ >= capacity_) return false;
  if (!upstream_.try_send(boost::system::error_code{}, std::string(bytes))) return false;
  ++queued_;
  write_next();
  return true;
}

asio::awaitable<void> Stream::wait_writable() {
  // Room comes with every message a finished write lets through.
  while (!end_ && queued_ >= capacity_) {
    auto state = co_await asio::this_coro::cancellation_state;
    const bool stop = state.cancelled() != asio::cancellation_type::none;
    if (stop) break;
    (void)co_await room_.async_wait(kUse);
  }
}

asio::awaitable<std::expected<void, StreamEnd>> Stream::send(std::string bytes) {
  auto self = shared_from_this();
  while (true) {
    if (try_send(bytes)) co_return std::expected<void, StreamEnd>{};
    if (end_) co_return std::unexpected(*end_);
    auto state = co_await asio::this_coro::cancellation_state;
    const bool stop = state.cancelled() != asio::cancellation_type::none;
    if (stop) co_return std::unexpected(StreamEnd{CallStatus{kStatusCancelled, "cancelled"}});
    co_await wait_writable();
  }
}

void Stream::start_read() {
  if (!inbox_.empty() || end_ || read_in_flight_ || read_ended_ || hold_released_) return;
  read_in_flight_ = true;
  reactor_->StartRead(&reactor_->read_buffer);
}

asio::awaitable<void> Stream::wait_readable() {
  auto self = shared_from_this();
  start_read();
  while (!readable()) {
    auto state = co_await asio::this_coro::cancellation_state;
    const bool stop = state.cancelled() != asio::cancellation_type::none;
    if (stop) break;
    (void)co_await readable_.async_wait(kUse);
  }
}

asio::awaitable<std::expected<std::string, StreamEnd>> Stream::read_bytes() {
  co_await wait_readable();
  if (!inbox_.empty()) {
    std::string bytes = std::move(inbox_.front());
    inbox_.pop_front();
    co_return std::move(bytes);
  }
  if (end_) co_return std::unexpected(*end_);
  co_return std::unexpected(StreamEnd{CallStatus{kStatusCancelled, "cancelled"}});
}

void Stream::on_read(bool ok, std::string bytes) {
  read_in_flight_ = false;
  if (!ok) {
    read_ended_ = true;
  } else if (!write_broken_) {
    inbox_.push_back(std::move(bytes));
    readable_.cancel();
  }
  // A cancel may have come while this read was out.
  maybe_release();
}

void Stream::on_write(bool ok) {
  write_in_flight_ = false;
  if (!ok) write_broken_ = true;
  write_next();
  // The read side may have ended while this write was out.
  maybe_release();
}

void Stream::on_done(CallStatus status) {
  if (local_failure_)
    end_ = StreamEnd{local_failure_};
  else if (status.code == 0)
    end_ = StreamEnd{};
  else
    end_ = StreamEnd{std::move(status)};
  released_ = true;
  client_.reset();
  upstream_.close();
  released_timer_.cancel();
  room_.cancel();
  readable_.cancel();
}

void Stream::maybe_release() {
  if (hold_released_ || read_in_flight_ || write_in_flight_) return;
  if (write_broken_ && !read_ended_ && !cancelled_) {
    // grpc reports a call's status only once every message the peer sent before it has been read, so a
    // call whose write failed is read to its end. Nothing read now could be answered on this call: the
    // messages are dropped, and the peer sends again what the next call leaves unanswered.
    read_in_flight_ = true;
    reactor_->StartRead(&reactor_->read_buffer);
    return;
  }
  if (!(read_ended_ || cancelled_)) return;
  hold_released_ = true;
  reactor_->RemoveHold();
}

void Stream::fail(CallStatus status) {
  if (!local_failure_ && !end_) local_failure_ = std::move(status);
  cancel();
}

void Stream::cancel() {
  if (released_) return;
  if (!cancelled_) {
    cancelled_ = true;
    reactor_->context.TryCancel();
  }
  maybe_release();
}

asio::awaitable<void> Stream::released() {
  auto self = shared_from_this();
  while (!released_)
    (void)co_await released_timer_.async_wait(kUse);
}

std::shared_ptr<Stream> command_channel(Strand strand, ClientImpl client) {
  return Stream::open(std::move(strand), std::move(client), zor_proto::kCommandChannelPath, kCommandQueue);
}

std::shared_ptr<Stream> push_events(Strand strand, ClientImpl client) {
  return Stream::open(std::move(strand), std::move(client), zor_proto::kPushEventsPath, kEventQueue);
}

std::shared_ptr<Stream> push_telemetry(Strand strand, ClientImpl client) {
  return Stream::open(std::move(strand), std::move(client), zor_proto::kPushTelemetryPath, kTelemetryQueue);
}

std::shared_ptr<Stream> proxy_channel(Strand strand, ClientImpl client) {
  return Stream::open(
      std::move(strand), std::move(client), zor_proto::kProxyChannelPath, kTunnelQueue,
      {{std::string(zor_proto::kProxyFlowControlHeader), std::string(zor_proto::kProxyFlowControlVersion)}});
}

}  // namespace tolvane::zor_client::detail
