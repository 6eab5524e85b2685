/*
 * Serves unary gRPC calls over HTTP/2 on local sockets: an accept loop takes clients from a pipe,
 * and each connection runs on a strand of its own. A call first takes one of its connection's
 * places, then reads one length-prefixed message, runs the handler registered for its path and
 * waits for the reply, racing all of that after the place against a time limit. Handlers answer
 * through a sink that may be used from another thread, so reply and wake-up travel in a shared
 * object. Stopping ends the accept loop and asks the open connections to finish. The final
 * callback runs once the loop has left its result and no connection is open.
 */
#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <list>
#include <mutex>
#include <optional>
#include <tuple>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <tolvane/http/body.hpp>
#include <tolvane/http/http2_only.hpp>
#include <tolvane/http/server.hpp>
#include <tolvane/http/stream.hpp>
#include <tolvane/local-api/grpc_server.hpp>
#include <tolvane/platform/backoff.hpp>
#include <tolvane/platform/pipe.hpp>

namespace tolvane::local_api {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kGrpcContentType = "application/grpc";
constexpr std::size_t kPrefixBytes = 5;

// A place among a connection's calls in progress: a slot of a bounded channel. A full channel makes the
// next sender wait, in arrival order, which is how a call beyond the limit waits instead of being refused.
// The connection's calls all run on its strand, so the channel needs no lock of its own.
using Places = asio::experimental::channel<void(boost::system::error_code)>;
// A handler's answer, handed from whichever thread gives it to the waiting call. The channel only wakes
// the call; the answer itself waits beside it.
// A wake-up that may come from any thread.
using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
// Owned jointly by the waiting call and the handler's sink, so a reply that comes after the call
// has ended still has somewhere to go and is simply dropped with the last owner.
struct PendingReply {
  explicit PendingReply(const asio::any_io_executor& executor) : ready(executor, 1) {}
  std::mutex mutex;
  std::optional<Reply> reply;
  // Room for one wake-up lets a handler answer before it returns, when the call is not yet
  // waiting; the later receive then completes at once.
  Signal ready;
};

// What exchange() decides and to_response() turns into HTTP. The hint is read only when the reply
// is a failure.
struct Answer {
  Reply reply;
  bool accept_encoding_hint = false;
};

Answer failure(StatusCode code, std::string message) {
  return Answer{std::unexpected(Status{code, std::move(message)}), false};
}

// A reply message after its prefix, then the OK trailers. The prefix goes as a chunk of its own, so the
// message is handed on as the handler made it rather than copied behind five bytes; the HTTP/2 writer
// gathers both into the same DATA frames.
class ReplyBody final : public http::Body {
 public:
  explicit ReplyBody(std::string message) : message_(std::move(message)) {}
  asio::awaitable<http::FrameResult> next_frame() override { co_return take(); }
  [[nodiscard]] bool is_buffered() const override { return true; }
  [[nodiscard]] std::optional<http::FrameResult> ready_frame() override { return take(); }

 private:
  http::FrameResult take() {
    // The step moves on before its frame is built. A message gives prefix, data, trailers, end; an
    // empty one gives prefix, trailers, end, and the extra increment in case 1 keeps the trailers
    // from being sent twice.
    switch (step_++) {
      case 0: {
        const auto length = static_cast<std::uint32_t>(message_.size());
        // Flag 0 for uncompressed, then the length with its high byte first: 300 bytes give 00 00
        // 00 01 2C.
        const char prefix[kPrefixBytes] = {'\0', static_cast<char>(length >> 24),
                                           static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                                           static_cast<char>(length)};
        // The explicit size matters because the first byte is NUL; built from the pointer alone,
        // the string would be empty.
        return std::optional<http::Frame>(http::Frame::of_data(std::string(prefix, kPrefixBytes)));
      }
      case 1:
        if (!message_.empty()) return std::optional<http::Frame>(http::Frame::of_data(std::move(message_)));
        ++step_;
        [[fallthrough]];
      case 2: {
        http::HeaderMap trailers;
        trailers.append("grpc-status", "0");
        return std::optional<http::Frame>(http::Frame::of_trailers(std::move(trailers)));
      }
      default:
        return std::optional<http::Frame>();
    }
  }
  std::string message_;
  int step_ = 0;
};

// The HTTP status is 200 for failures too, since gRPC reports its outcome in grpc-status. On
// success that field is left to the trailers of ReplyBody, after the message.
http::Response to_response(Answer answer) {
  http::Response response;
  response.status = 200;
  response.headers.append("content-type", kGrpcContentType);
  if (answer.reply) {
    response.body = std::make_unique<ReplyBody>(std::move(*answer.reply));
    return response;
  }
  // Trailers-only: the status travels in the one HEADERS frame, which ends the stream.
  const Status& status = answer.reply.error();
  response.headers.append("grpc-status", std::to_string(static_cast<std::uint32_t>(status.code)));
  if (!status.message.empty())
    response.headers.append("grpc-message", percent_encode_message(status.message));
  if (answer.accept_encoding_hint) response.headers.append("grpc-accept-encoding", "identity");
  response.body = http::empty_body();
  return response;
}

}  // namespace

// Accepts one to eight digits and a unit letter, so `100m` is 100 milliseconds, while `S`, `-5S`
// and `5` give nothing. call() ignores a value that gives nothing and keeps its own limit.
std::optional<std::chrono::nanoseconds> parse_grpc_timeout(std::string_view value) {
  if (value.size() < 2 || value.size() > 9) return std::nullopt;
  const std::string_view digits = value.substr(0, value.size() - 1);
  std::uint64_t amount = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), amount);
  // The error code catches a value without leading digits, the end pointer one with something else
  // among them, such as `1x2S`.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  using namespace std::chrono;
  switch (value.back()) {
    case 'H':
      return duration_cast<nanoseconds>(hours(amount));
    case 'M':
      return duration_cast<nanoseconds>(minutes(amount));
    case 'S':
      return duration_cast<nanoseconds>(seconds(amount));
    case 'm':
      return duration_cast<nanoseconds>(milliseconds(amount));
    case 'u':
      return duration_cast<nanoseconds>(microseconds(amount));
    case 'n':
      return nanoseconds(amount);
    default:
      return std::nullopt;
  }
}

// Works on bytes, not characters: printable ASCII stays, and the rest, with `%` itself, becomes
// `%` and two hex digits. `50%` becomes `50%25`, and the two UTF-8 bytes C3 A9 become `%C3%A9`.
std::string percent_encode_message(std::string_view message) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(message.size());
  for (char ch : message) {
    // char may be signed; without the cast, bytes from 0x80 up could turn negative and index
    // outside kHex.
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c <= 0x7E && c != '%') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// Each connection's service and completion handler hold a share of this object, so it outlives the
// UnaryServer while connections are open.
struct UnaryServer::Impl : std::enable_shared_from_this<UnaryServer::Impl> {
  Impl(std::vector<Method> list, ServerOptions opts) : options(opts) {
    // emplace leaves an existing entry alone, so of two methods with the same path the first one
    // listed is kept.
    for (auto& m : list)
      methods.emplace(std::move(m.path), Handlers{std::move(m.handler), std::move(m.watched)});
    // The number of calls worked on at once is bounded by Connection::places instead.
    settings.max_concurrent_streams = std::nullopt;
    settings.initial_stream_window = 1048576;
    settings.connection_window = 1048576;
    settings.max_frame_size = 16384;
    settings.max_header_list_size = 16384;
  }

  // Shared by the calls of one connection through its service, which makes the limit count per
  // connection and not for the whole server.
  struct Connection {
    explicit Connection(const asio::any_io_executor& executor, std::size_t places)
        : places(executor, places) {}
    Places places;
  };

  // exchange() prefers `watched` when it is set and falls back to `handler` otherwise.
  struct Handlers {
    MethodHandler handler;
    WatchedHandler watched;
  };
  // Keyed by the whole request target. Filled in the constructor and only read afterwards, so
  // calls on different strands look it up without the mutex.
  std::unordered_map<std::string, Handlers> methods;
  ServerOptions options;
  http::Http2Settings settings;

  // Guards the members below it. Callbacks and begin() are called after it is released, so they
  // can enter the server again without a deadlock.
  std::mutex mutex;
  bool stopping = false;
  bool accepting = false;
  // Connections being served, counted up in serve() and down in its completion handler, together
  // with their entry in `shutdowns`.
  std::size_t open = 0;
  // A list, because each connection keeps the iterator of its own entry and erases it later, while
  // others come and go.
  std::list<std::shared_ptr<http::GracefulShutdown>> shutdowns;
  // Empty until the accept loop has ended, which holds back `finished` even if no connection is
  // open.
  std::optional<std::expected<void, LocalApiError>> result;
  std::function<void(std::expected<void, LocalApiError>)> finished;
  std::function<void()> wake_acceptor;  // set while the accept loop runs

  // Answers one call, from its place among the connection's calls to the end.
  asio::awaitable<http::Response> call(std::shared_ptr<Connection> connection, http::Request request) {
    auto executor = co_await asio::this_coro::executor;
    // Takes a place, waiting while all are held; the place is given back however the call ends.
    auto [placed] = co_await connection->places.async_send(boost::system::error_code{},
                                                           asio::as_tuple(asio::use_awaitable));
    // No place was taken here, so this return comes before Release exists; otherwise it would give
    // back a place that belongs to another call.
    if (placed) co_return to_response(failure(StatusCode::Cancelled, "Timeout expired"));
    // Taking one item out of the channel frees a slot and lets the longest waiting sender in. With
    // two places, a third call starts when either of the first two ends. The raw pointer holds
    // because the coroutine's `connection` parameter outlives this local.
    struct Release {
      Connection* c;
      ~Release() {
        c->places.try_receive([](boost::system::error_code) {});
      }
    } release{connection.get()};

    // The limit counts from here, so time spent waiting for a place is not part of it. A client
    // can only shorten it: with a call_limit of 30 s, `5S` gives 5 s and `60S` leaves 30 s.
    std::chrono::nanoseconds limit = options.call_limit;
    if (const std::string* timeout = request.headers.find("grpc-timeout")) {
      if (auto client = parse_grpc_timeout(*timeout)) limit = std::min(limit, *client);
    }
    // The limit's wait: on the steady clock a timer, on a given clock its expiry handed over from whichever
    // thread it fires on. Either completes when the limit has passed, and is cancelled when the call
    // ends first.
    std::optional<asio::steady_timer> deadline;
    std::shared_ptr<Signal> expired;
    std::shared_ptr<void> watch;
    // A plain lambda that runs at once and returns the wait. The timer, signal and watch are
    // declared outside it because they must live until that wait is over.
    auto limit_passed = [&]() -> asio::awaitable<std::tuple<boost::system::error_code>> {
      if (!options.clock) {
        deadline.emplace(executor, limit);
        return deadline->async_wait(asio::as_tuple(asio::use_awaitable));
      }
      // The buffered slot keeps an expiry that fires before the receive below has begun.
      expired = std::make_shared<Signal>(executor, 1);
      watch = options.clock->after(limit, [expired] { expired->try_send(boost::system::error_code{}); });
      return expired->async_receive(asio::as_tuple(asio::use_awaitable));
    }();
    // Both run side by side, and the first to finish cancels the other. Index 0 is the exchange, 1
    // the limit; when the limit wins, the exchange's frame unwinds and its watch is marked ended.
    auto outcome = co_await (exchange(std::move(request)) || std::move(limit_passed));
    if (outcome.index() == 1) co_return to_response(failure(StatusCode::Cancelled, "Timeout expired"));
    co_return to_response(std::move(std::get<0>(outcome)));
  }

  // Refuses an unknown path or encoding before reading the body, then reads the message, starts
  // the handler and waits for its reply. Failures are returned as an Answer, so call() has one way
  // to build the response.
  asio::awaitable<Answer> exchange(http::Request request) {
    auto method = methods.find(request.target);
    if (method == methods.end()) co_return failure(StatusCode::Unimplemented, {});
    if (const std::string* encoding = request.headers.find("grpc-encoding");
        encoding != nullptr && *encoding != "identity") {
      Answer answer =
          failure(StatusCode::Unimplemented,
                  fmt::format("Content is compressed with `{}` which isn't supported", *encoding));
      // Makes to_response() name `identity` as the accepted encoding, so the client can tell how
      // to send the call again.
      answer.accept_encoding_hint = true;
      co_return answer;
    }
    auto message = co_await read_message(*request.body);
    if (!message) co_return Answer{std::unexpected(std::move(message.error())), false};

    auto executor = co_await asio::this_coro::executor;
    auto pending = std::make_shared<PendingReply>(executor);
    // However this frame ends (answered, cancelled by the limit, the connection gone), the watch says so.
    struct MarkEnded {
      CallWatch watch;
      ~MarkEnded() { watch.mark_ended(); }
    } ended;
    try {
      // The first reply wins. It is stored under the lock before the wake-up is sent, so the call
      // finds it there when it wakes.
      ReplySink sink = [pending](Reply reply) {
        {
          std::lock_guard lock(pending->mutex);
          if (pending->reply) return;  // answered once already
          pending->reply = std::move(reply);
        }
        pending->ready.try_send(boost::system::error_code{});
      };
      if (method->second.watched) {
        method->second.watched(std::move(*message), std::move(sink), ended.watch);
      } else {
        method->second.handler(std::move(*message), std::move(sink));
      }
    } catch (...) {
      // Sent even if the handler had already used its sink before throwing; the client learns
      // nothing of the exception itself.
      co_return failure(StatusCode::Internal, "Internal error");
    }
    // The handler may have returned long before its answer comes. Waiting here suspends only this
    // call and leaves the strand free for the connection's others.
    auto [ec] = co_await pending->ready.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return failure(StatusCode::Cancelled, "Timeout expired");
    // The wake-up is sent only after a reply is stored, so the optional holds one. Moving its
    // content out leaves the optional set, and a second answer is still turned away.
    Reply reply = [&] {
      std::lock_guard lock(pending->mutex);
      return std::move(*pending->reply);
    }();
    // Only a message is measured; a failure from the handler passes as it is. A message of exactly
    // the limit is allowed.
    if (reply && reply->size() > options.max_message_bytes) {
      co_return failure(
          StatusCode::OutOfRange,
          fmt::format("Error, encoded message length too large: found {} bytes, the limit is: {} bytes",
                      reply->size(), options.max_message_bytes));
    }
    co_return Answer{std::move(reply), false};
  }

  // The first message of the request body: its prefix is checked as soon as it is there, so a message
  // announced too long is refused before any of it is read.
  asio::awaitable<std::expected<std::string, Status>> read_message(http::Body& body) {
    // Covers a body that ends early as well as one that fails while being read.
    const auto missing = [] {
      return std::unexpected(Status{StatusCode::Internal, "Missing request message."});
    };
    std::string buffer;
    std::optional<std::size_t> length;
    for (;;) {
      // The prefix may arrive split over several frames, so nothing is judged before all five
      // bytes are there. Once `length` is set, this block is not entered again.
      if (!length && buffer.size() >= kPrefixBytes) {
        const auto flag = static_cast<unsigned char>(buffer[0]);
        if (flag == 1) {
          co_return std::unexpected(Status{
              StatusCode::Internal,
              "protocol error: received message with compressed-flag but no grpc-encoding was specified"});
        }
        if (flag != 0) {
          co_return std::unexpected(Status{
              StatusCode::Internal,
              fmt::format(
                  "protocol error: received message with invalid compression flag: {} (valid flags are 0 "
                  "and 1), while sending request",
                  flag)});
        }
        // High byte first: 00 00 01 2C is 300. The bytes are taken as unsigned so that one from
        // 0x80 up does not spread its sign into the higher bits.
        std::uint32_t announced = 0;
        for (int i = 1; i < 5; ++i)
          announced = (announced << 8) | static_cast<unsigned char>(buffer[i]);
        if (announced > options.max_message_bytes) {
          co_return std::unexpected(Status{
              StatusCode::OutOfRange,
              fmt::format("Error, decoded message length too large: found {} bytes, the limit is: {} bytes",
                          announced, options.max_message_bytes)});
        }
        length = announced;
        // Done after the check above, so the announced length cannot make this reserve more than
        // the limit and the prefix.
        buffer.reserve(kPrefixBytes + announced);
      }
      // An announced length of 0 is complete with the prefix alone and gives an empty message.
      // Bytes after the first message are left out of the result.
      if (length && buffer.size() >= kPrefixBytes + *length) co_return buffer.substr(kPrefixBytes, *length);
      // Passes on how much is still needed: with 300 announced and 105 bytes in the buffer, 200.
      // It is above zero, since a complete message has returned already.
      if (length) body.limit_next_frame(kPrefixBytes + *length - buffer.size());
      auto frame = co_await body.next_frame();
      if (!frame || !frame->has_value()) co_return missing();
      if ((*frame)->is_trailers()) continue;
      buffer.append((*frame)->data);
    }
  }

  http::Service service_for(const asio::any_io_executor& executor) {
    auto connection = std::make_shared<Connection>(executor, options.calls_per_connection);
    return [self = shared_from_this(), connection](http::Request request) {
      return self->call(connection, std::move(request));
    };
  }

  // Serves one connection; `ended` runs when it is over.
  void serve(asio::io_context& io, int fd, std::function<void()> ended) {
    // The strand keeps the connection's calls from running at the same time, which its unlocked
    // Places channel depends on.
    auto strand = asio::make_strand(io);
    auto stream = http::make_unix_stream(strand, fd);
    if (!stream) {
      if (ended) ended();
      return;
    }
    auto shutdown = std::make_shared<http::GracefulShutdown>();
    std::list<std::shared_ptr<http::GracefulShutdown>>::iterator place;
    bool stop_now = false;
    {
      // Registering and reading `stopping` under one lock leaves no gap: either begin_shutdown()
      // finds this connection in the list, or this connection sees the flag and begins its own
      // shutdown.
      std::lock_guard lock(mutex);
      place = shutdowns.insert(shutdowns.end(), shutdown);
      ++open;
      stop_now = stopping;
    }
    if (stop_now) shutdown->begin();
    asio::co_spawn(strand,
                   http::serve_http2_only(std::move(*stream), settings, service_for(strand), shutdown),
                   [self = shared_from_this(), place, ended = std::move(ended)](
                       std::exception_ptr, std::expected<void, http::HttpError>) {
                     // Errors of one connection end that connection only.
                     {
                       std::lock_guard lock(self->mutex);
                       self->shutdowns.erase(place);
                       --self->open;
                     }
                     if (ended) ended();
                     self->maybe_finish();
                   });
  }

  // Runs from shutdown() and again when the accept loop ends, so one connection may be told to
  // begin more than once. The copied pointers keep each entry alive if its connection ends
  // meanwhile.
  void begin_shutdown() {
    std::vector<std::shared_ptr<http::GracefulShutdown>> all;
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex);
      stopping = true;
      all.assign(shutdowns.begin(), shutdowns.end());
      wake = wake_acceptor;
    }
    for (auto& s : all)
      s->begin();
    if (wake) wake();
  }

  // Called when the accept loop ends and after each connection; whichever comes last finds the
  // conditions met. Taking `finished` out under the lock makes sure that two threads cannot both
  // call it.
  void maybe_finish() {
    std::function<void(std::expected<void, LocalApiError>)> done;
    std::expected<void, LocalApiError> outcome;
    {
      std::lock_guard lock(mutex);
      if (accepting || open != 0 || !result || !finished) return;
      done = std::move(finished);
      finished = nullptr;
      outcome = std::move(*result);
    }
    done(std::move(outcome));
  }

  asio::awaitable<void> accept_loop(asio::io_context& io, std::shared_ptr<platform::PipeServer> pipe) {
    auto executor = co_await asio::this_coro::executor;
    // Shared with the wake-up, which may still be queued after this loop has ended.
    auto listener = std::make_shared<asio::posix::stream_descriptor>(executor, pipe->fd());
    auto pause = std::make_shared<asio::steady_timer>(executor);
    {
      std::lock_guard lock(mutex);
      // Posts to the loop's strand, because the descriptor and timer must not be touched from
      // another thread while the loop uses them.
      wake_acceptor = [executor, listener, pause] {
        asio::post(executor, [listener, pause] {
          boost::system::error_code ignored;
          if (listener->is_open()) listener->cancel(ignored);
          pause->cancel();
        });
      };
    }
    std::expected<void, LocalApiError> outcome;
    auto backoff = platform::new_backoff(options.accept_backoff_first, options.accept_backoff_max);
    for (;;) {
      {
        // A stop set just after this check is not missed: the posted wake-up can run only once the
        // loop is waiting, and it cancels that wait.
        std::lock_guard lock(mutex);
        if (stopping) break;
      }
      auto accepted = pipe->try_accept();
      if (!accepted) {
        const int error = accepted.error().os_error;
        if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
          // Short of descriptors or memory: the clients waiting are served once some are free again.
          pause->expires_after(platform::next_delay(backoff).to_chrono());
          co_await pause->async_wait(asio::as_tuple(asio::use_awaitable));
          continue;
        }
        if (error == EPROTO || error == EPERM) continue;  // that one client failed
        // Any other error ends accepting for good and becomes the result handed to `finished`.
        outcome = std::unexpected(
            LocalApiError::io(LocalApiError::IoKind::Other, accepted.error().display(), error));
        break;
      }
      platform::reset_backoff(backoff);
      // No client is waiting now. Trying first and waiting afterwards takes all queued clients
      // before the loop sleeps; a cancelled wait just leads back to the check of `stopping`.
      if (!*accepted) {
        co_await listener->async_wait(asio::posix::descriptor_base::wait_read,
                                      asio::as_tuple(asio::use_awaitable));
        continue;
      }
      auto fd = std::move(**accepted).into_nonblocking_fd();
      if (!fd) continue;  // that one client failed
      serve(io, fd->release(), {});
    }
    // The descriptor belongs to the pipe, so it is let go here without being closed.
    listener->release();
    {
      std::lock_guard lock(mutex);
      wake_acceptor = nullptr;
    }
    // Whatever ended accepting, the open connections finish their calls.
    begin_shutdown();
    {
      // Both change under one lock, so a connection ending at this moment sees either a running
      // loop or a finished one with its result.
      std::lock_guard lock(mutex);
      accepting = false;
      result = std::move(outcome);
    }
    pipe.reset();
    maybe_finish();
  }
};

UnaryServer::UnaryServer(std::vector<Method> methods, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(methods), options)) {}

UnaryServer::~UnaryServer() = default;

void UnaryServer::start(asio::io_context& io, platform::PipeServer pipe,
                        std::function<void(std::expected<void, LocalApiError>)> finished) {
  {
    // Set before the loop is spawned, so the server counts as accepting even while the loop has
    // yet to run.
    std::lock_guard lock(impl_->mutex);
    impl_->accepting = true;
    impl_->finished = std::move(finished);
  }
  auto shared_pipe = std::make_shared<platform::PipeServer>(std::move(pipe));
  asio::co_spawn(asio::make_strand(io), impl_->accept_loop(io, std::move(shared_pipe)), asio::detached);
}

// Only starts the stop and returns; the end is reported through the callback given to start().
void UnaryServer::shutdown() {
  impl_->begin_shutdown();
}

// Serves a connected descriptor without the accept loop. It still counts as open, so `finished`
// waits for it too.
void UnaryServer::serve_fd(asio::io_context& io, int fd, std::function<void()> ended) {
  impl_->serve(io, fd, std::move(ended));
}

}  // namespace tolvane::local_api
