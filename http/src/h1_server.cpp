#include "h1_server.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <string_view>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "date.hpp"
#include "h1_rules.hpp"
#include "h1_wire.hpp"
#include "h2_server.hpp"

namespace tolvane::http::h1 {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

using namespace std::string_view_literals;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// A request head larger than this is refused with 431; cookies of real sites fit well within it.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// After a response that ends the connection, unread request bytes are drained for at most this long (and
// this much) before closing, so that the client is not reset before it has read the response.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 1024 * 1024;
// The read that waits for a connection's next request: most request heads fit, and an idle connection holds
// no more than this.
constexpr std::size_t kIdleReadSize = 1024;
// Response bodies of at most this many bytes are written together with their head.
constexpr std::uint64_t kJoinedWriteLimit = 64 * 1024;

using RequestParser = MessageParser<true>;

bool is_beast_http_error(const boost::system::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category();
}

HttpError io_error(std::string_view what, const boost::system::error_code& ec) {
  if (ec == asio::error::eof || ec == bhttp::error::partial_message) {
    return HttpError::unexpected_eof(fmt::format("{}: the connection ended early", what));
  }
  return HttpError::io(fmt::format("{}: {}", what, ec.message()));
}

// One connection: the stream, its read buffer and the exchange in progress. Request bodies hold it too, so
// it lives as long as the longest of the serving coroutine and the bodies it handed out.
struct Connection : std::enable_shared_from_this<Connection> {
  enum class Phase { Detecting, AwaitingHead, Exchange, Finished };

  Connection(AnyStream s, ServerSettings set, Service svc, std::shared_ptr<GracefulShutdown> sd)
      : stream(std::move(s)), settings(set), service(std::move(svc)), shutdown(std::move(sd)) {}

  AnyStream stream;
  // The executor of the serving coroutine, taken as it starts: the connection's timers and wake-ups run
  // there, beside the coroutine, whatever executor the stream itself was made with.
  asio::any_io_executor executor;
  beast::flat_buffer buffer;
  ServerSettings settings;
  Service service;
  std::shared_ptr<GracefulShutdown> shutdown;

  Phase phase = Phase::Detecting;
  bool handed_over = false;  // the stream went to the HTTP/2 server or to an upgrade
  bool closed_for_shutdown = false;
  bool head_timed_out = false;
  // Between requests with nothing read, the stream goes back to the caller instead of being waited on
  // here (`parked`); a `resumed` stream is one handed back earlier, whose next request has begun to arrive.
  bool park_when_idle = false;
  bool resumed = false;
  bool parked = false;
  // The bytes a resumed stream came with, in the caller's memory: parsed where they lie before the first
  // wait, and only what the first head leaves of them is copied into `buffer`.
  std::string_view handed_in;
  bool watching_shutdown = false;
  // A read waits for the next request with nothing of it read; since `idle_since`, the end of the last
  // answer (or the connection's start).
  bool waiting_idle = false;
  std::chrono::steady_clock::time_point idle_since = std::chrono::steady_clock::now();
  // A graceful shutdown cancelled that read to close the connection, unless a request turns out to be on
  // its way.
  bool idle_close_wanted = false;
  // Made when a graceful shutdown finds the connection idle before its grace has passed.
  std::optional<asio::steady_timer> grace_timer;
  std::uint64_t head_timer_id = 0;
  // Made when first armed: a server without a header read timeout never arms it.
  std::optional<asio::steady_timer> head_timer;

  // The exchange in progress; bodies of earlier exchanges refuse to read.
  std::uint64_t exchange = 0;
  std::optional<RequestParser> parser;
  bool expect_continue = false;
  bool continue_sent = false;
  bool continue_writing = false;
  bool response_started = false;
  bool body_reading = false;  // a request body read is outstanding on the stream
  // The status the exchange is refused with, in place of the service's answer, when reading its request
  // body broke a limit of the framing.
  std::optional<std::uint16_t> refusal;
  bool body_released = false;  // the service let go of the request body
  // Made by the first 100 Continue, whose write the response waits for.
  std::optional<asio::steady_timer> continue_done;

  bool is_idle() const { return phase == Phase::Detecting || phase == Phase::AwaitingHead; }

  void close_stream() {
    if (!handed_over) stream.close();
  }

  // The header read timeout: the stream is closed when the head is not complete in time.
  void arm_head_timer() {
    if (!settings.header_read_timeout) return;
    auto id = ++head_timer_id;
    if (!head_timer) head_timer.emplace(executor);
    head_timer->expires_after(*settings.header_read_timeout);
    head_timer->async_wait([weak = weak_from_this(), id](boost::system::error_code ec) {
      auto self = weak.lock();
      if (ec || !self || self->head_timer_id != id) return;
      self->head_timed_out = true;
      self->close_stream();
    });
  }
  void disarm_head_timer() {
    ++head_timer_id;
    if (head_timer) head_timer->cancel();
  }

  // A graceful shutdown closes the connection while it waits for a request. The watch is set before the
  // first such wait: a resumed connection whose head has arrived whole may never wait, and then costs the
  // shutdown nothing.
  void watch_shutdown() {
    if (!shutdown || watching_shutdown) return;
    watching_shutdown = true;
    shutdown->on_begin([weak = weak_from_this(), executor = executor] {
      asio::post(executor, [weak] {
        if (auto self = weak.lock()) self->close_if_idle();
      });
    });
  }

  // Under a graceful shutdown: ends the idle wait once the connection has been idle for the grace. Only
  // the reading coroutine can tell whether its read brought a request after all (a completed read may be
  // queued behind this), so the read is cancelled and the coroutine decides.
  void close_if_idle() {
    if (!waiting_idle || idle_close_wanted || handed_over || buffer.size() != 0) return;
    const auto due = idle_since + settings.shutdown_idle_grace;
    if (std::chrono::steady_clock::now() < due) {
      if (!grace_timer) grace_timer.emplace(executor);
      grace_timer->expires_at(due);
      grace_timer->async_wait([weak = weak_from_this()](boost::system::error_code ec) {
        if (auto self = weak.lock(); self && !ec) self->close_if_idle();
      });
      return;
    }
    idle_close_wanted = true;
    boost::system::error_code ignored;
    if (stream.has_tcp_layer()) {
      stream.lowest_layer().cancel(ignored);
    } else {
      closed_for_shutdown = true;
      close_stream();
    }
  }

  // Whether bytes have arrived that no read has taken yet.
  bool bytes_waiting() {
    if (!stream.has_tcp_layer()) return false;
    boost::system::error_code ec;
    const std::size_t n = stream.lowest_layer().available(ec);
    return !ec && n > 0;
  }

  // Reads the first bytes of a next request into `buffer`, which holds nothing. Under a graceful shutdown
  // the wait ends once the connection has been idle for its grace: a request whose bytes have arrived by
  // then is read and answered (the answer closes); otherwise the connection is half-closed and what the
  // client still sends is read and dropped for a moment, so that a request that crossed our close meets a
  // clean end of stream rather than a reset, and its client can send it again elsewhere. Then
  // `closed_for_shutdown` is set and the read fails.
  asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_while_idle() {
    waiting_idle = true;
    if (shutdown_requested()) close_if_idle();
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = 0;
      // A close wanted before this read began found no read to cancel: it counts as this read's cancel.
      if (idle_close_wanted) {
        ec = asio::error::operation_aborted;
      } else {
        std::tie(ec, n) = co_await stream.async_read_some(buffer.prepare(kIdleReadSize), kUseTuple);
      }
      if (ec == asio::error::operation_aborted && idle_close_wanted && !head_timed_out) {
        if (bytes_waiting()) {
          idle_close_wanted = false;
          continue;
        }
        waiting_idle = false;
        closed_for_shutdown = true;
        co_await finish_connection();
        co_return std::pair{ec, std::size_t{0}};
      }
      waiting_idle = false;
      idle_close_wanted = false;
      if (grace_timer) grace_timer->cancel();
      co_return std::pair{ec, n};
    }
  }
  void unwatch_shutdown() {
    if (watching_shutdown) shutdown->on_begin({});
    watching_shutdown = false;
  }
  bool shutdown_requested() const { return shutdown && shutdown->requested(); }

  // The serving is over: no timer, stream or shutdown watch is held any more.
  void let_go() {
    disarm_head_timer();
    if (grace_timer) grace_timer->cancel();
    close_stream();
    unwatch_shutdown();
  }
  // What the serving ends with, once it has let go: the stream when it was handed back.
  std::expected<std::optional<AnyStream>, HttpError> finish(std::expected<void, HttpError> outcome) {
    let_go();
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    if (parked) return std::optional<AnyStream>{std::move(stream)};
    return std::optional<AnyStream>{};
  }

  // The plain steps of an exchange, around the waits of serve_exchange.
  void begin_exchange();
  boost::system::error_code parse_buffered_head();
  Request take_request();
  void attach_body(Request& request, const std::shared_ptr<PendingUpgrade>& pending);
  void hand_over_upgrade(PendingUpgrade& pending);

  asio::awaitable<std::expected<std::optional<AnyStream>, HttpError>> run(std::shared_ptr<Connection> self);
  asio::awaitable<std::expected<bool, HttpError>> serve_exchange();
  asio::awaitable<std::expected<void, HttpError>> write_response(Response& response, bool head_request,
                                                                 Version version, bool& keep_alive);
  asio::awaitable<void> refuse(std::uint16_t status);
  asio::awaitable<void> finish_connection();
  asio::awaitable<std::expected<void, HttpError>> send_continue();
};

// The request body: pulled by the service straight from the connection's parser.
class RequestBody final : public Body {
 public:
  RequestBody(std::shared_ptr<Connection> connection, std::uint64_t exchange)
      : connection_(std::move(connection)), exchange_(exchange) {}
  ~RequestBody() override {
    if (connection_->exchange == exchange_) connection_->body_released = true;
  }

  asio::awaitable<FrameResult> next_frame() override {
    auto c = connection_;
    if (failed_) co_return std::unexpected(HttpError::closed("request body already failed"));
    if (c->exchange != exchange_ || c->handed_over || !c->parser) {
      co_return std::unexpected(HttpError::closed("the request is over"));
    }
    if (c->parser->is_done()) co_return std::optional<Frame>{};
    if (c->expect_continue && !c->continue_sent && !c->response_started) {
      auto sent = co_await c->send_continue();
      if (!sent) co_return fail(sent.error());
    }
    for (;;) {
      if (c->exchange != exchange_ || c->handed_over) {
        co_return std::unexpected(HttpError::closed("the request is over"));
      }
      std::string data;
      c->body_reading = true;
      auto ec = co_await read_body_piece(c->stream, c->buffer, *c->parser, kBodyReadSize, kHeaderLimit, data);
      c->body_reading = false;
      // A chunk-size line or trailer section past the head's limit is refused as an oversized head is.
      if (ec == bhttp::error::header_limit && c->exchange == exchange_) c->refusal = 431;
      if (ec) co_return fail(io_error("request body", ec));
      if (!data.empty()) co_return std::optional<Frame>{Frame::of_data(std::move(data))};
      if (c->parser->is_done()) co_return std::optional<Frame>{};
    }
  }

  bool is_end_stream() const override {
    return connection_->exchange == exchange_ && connection_->parser && connection_->parser->is_done();
  }

  std::optional<std::uint64_t> exact_size() const override {
    if (connection_->exchange != exchange_ || !connection_->parser) return std::nullopt;
    if (connection_->parser->is_done()) return 0;
    auto remaining = connection_->parser->content_length_remaining();
    if (!remaining) return std::nullopt;
    return *remaining;
  }

 private:
  FrameResult fail(HttpError error) {
    failed_ = true;
    return std::unexpected(std::move(error));
  }

  std::shared_ptr<Connection> connection_;
  std::uint64_t exchange_;
  bool failed_ = false;
};

asio::awaitable<std::expected<void, HttpError>> Connection::send_continue() {
  continue_sent = true;
  continue_writing = true;
  if (!continue_done) continue_done.emplace(executor);
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  auto self = shared_from_this();
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(kContinue), kUseTuple);
  (void)n;
  continue_writing = false;
  continue_done->cancel();
  if (ec) co_return std::unexpected(io_error("write", ec));
  co_return std::expected<void, HttpError>{};
}

// A connection that opened with the HTTP/2 preface, served as HTTP/2 with every byte read so far (the
// preface first). Nothing of its HTTP/1 state is kept while the HTTP/2 server runs it.
asio::awaitable<std::expected<std::optional<AnyStream>, HttpError>> serve_as_http2(
    std::shared_ptr<Connection> connection, std::string already_read) {
  AnyStream stream = std::move(connection->stream);
  Service service = std::move(connection->service);
  std::shared_ptr<GracefulShutdown> shutdown = std::move(connection->shutdown);
  const Http2Settings settings = connection->settings.http2;
  connection.reset();
  auto served = co_await serve_http2(std::move(stream), std::move(already_read), settings, std::move(service),
                                     std::move(shutdown));
  if (!served) co_return std::unexpected(std::move(served.error()));
  co_return std::optional<AnyStream>{};
}

// Serves the connection to its end, its hand-back or its hand-over to HTTP/2, in one coroutine with its
// requests; `self` keeps the connection alive meanwhile.
asio::awaitable<std::expected<std::optional<AnyStream>, HttpError>> Connection::run(
    std::shared_ptr<Connection> self) {
  executor = co_await asio::this_coro::executor;
  bool http2 = false;
  std::optional<HttpError> dropped;
  try {
    if (!resumed) {
      watch_shutdown();
      arm_head_timer();
    }

    // Protocol detection: read until the bytes either differ from the HTTP/2 preface or hold all of it.
    while (!resumed && buffer.size() < kHttp2Preface.size()) {
      std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
      if (!kHttp2Preface.starts_with(seen)) break;
      boost::system::error_code ec;
      std::size_t n = 0;
      if (buffer.size() == 0) {
        std::tie(ec, n) = co_await read_while_idle();
      } else {
        std::tie(ec, n) = co_await stream.async_read_some(buffer.prepare(kIdleReadSize), kUseTuple);
      }
      if (ec) {
        if (head_timed_out)
          co_return finish(std::unexpected(HttpError::timed_out("HTTP header read timed out")));
        if (closed_for_shutdown || (ec == asio::error::eof && buffer.size() == 0)) co_return finish({});
        co_return finish(std::unexpected(io_error("read", ec)));
      }
      buffer.commit(n);
    }
    {
      // A resumed stream's bytes are still where the caller read them.
      std::string_view seen =
          handed_in.empty() ? std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size())
                            : handed_in;
      if (seen.starts_with(kHttp2Preface)) {
        phase = Phase::Finished;
        handed_over = true;
        std::string already_read(seen);
        let_go();
        // From here the connection, and any failure of it, is the HTTP/2 server's.
        http2 = true;
        co_return co_await serve_as_http2(std::move(self), std::move(already_read));
      }
    }

    phase = Phase::AwaitingHead;
    bool first = !resumed;
    for (;;) {
      if (!first) {
        // Between requests the connection is idle: the header timer starts with the next request's first
        // byte, and a graceful shutdown closes it once its grace has passed (a connection shut down is not
        // handed back: its caller would keep it waiting).
        const bool nothing_read = buffer.size() == 0 && handed_in.empty();
        if (nothing_read && park_when_idle && !shutdown_requested()) {
          phase = Phase::Finished;
          handed_over = true;
          parked = true;
          co_return finish({});
        }
        if (nothing_read) {
          // An idle connection keeps a small buffer only: the room a large request needed goes back.
          if (buffer.capacity() > kIdleReadSize) buffer.shrink_to_fit();
          watch_shutdown();
          auto [ec, n] = co_await read_while_idle();
          if (ec) {
            if (closed_for_shutdown || ec == asio::error::eof) break;
            co_return finish(std::unexpected(io_error("read", ec)));
          }
          buffer.commit(n);
        }
        arm_head_timer();
      }
      first = false;
      auto served = co_await serve_exchange();
      if (!served) co_return finish(std::unexpected(std::move(served.error())));
      if (handed_over) co_return finish({});
      if (!*served) break;
      phase = Phase::AwaitingHead;
      idle_since = std::chrono::steady_clock::now();
    }
    phase = Phase::Finished;
    co_return finish({});
  } catch (const boost::system::system_error& error) {
    if (http2) throw;
    // Cancellation of the serving coroutine arrives here: it drops the connection.
    dropped = HttpError::closed(fmt::format("connection dropped: {}", error.code().message()));
  }
  co_return finish(std::unexpected(std::move(*dropped)));
}

// A new exchange: the state of the last one is forgotten, and a fresh parser waits for the head.
void Connection::begin_exchange() {
  ++exchange;
  parser.emplace();
  parser->header_limit(kHeaderLimit);
  parser->body_limit(boost::none);
  expect_continue = continue_sent = continue_writing = response_started = false;
  refusal.reset();
  body_released = false;
}

// Parses what has been read of the head already. A head that has arrived whole, as a resumed connection's
// usually has, needs no read at all.
boost::system::error_code Connection::parse_buffered_head() {
  boost::system::error_code ec;
  if (!handed_in.empty()) {
    const std::string_view input = std::exchange(handed_in, std::string_view());
    const std::string_view rest = input.substr(parser->put(asio::buffer(input.data(), input.size()), ec));
    if (!rest.empty()) {
      auto room = buffer.prepare(std::max(kIdleReadSize, rest.size()));
      buffer.commit(asio::buffer_copy(room, asio::buffer(rest.data(), rest.size())));
    }
    if (ec == bhttp::error::need_more) ec = {};
  } else if (buffer.size() != 0) {
    buffer.consume(parser->put(buffer.data(), ec));
    if (ec == bhttp::error::need_more) ec = {};
  }
  return ec;
}

// The request of the parsed head. Made at once: its strings are moved in, not assigned over empty ones.
Request Connection::take_request() {
  auto parts = target_parts(parser->target);
  return Request{.method = std::move(parser->method),
                 .target = std::move(parser->target),
                 .scheme = std::move(parts.scheme),
                 .authority = std::move(parts.authority),
                 .version = parser->version == 10 ? Version::Http10 : Version::Http11,
                 .headers = std::move(parser->headers)};
}

// Whether the client keeps the connection for another request. The first Connection field decides, as for
// Beast's messages.
bool client_keeps_alive(unsigned version, const HeaderMap& headers) {
  return version < 11 ? first_field_has_token(headers, "connection", "keep-alive")
                      : !first_field_has_token(headers, "connection", "close");
}

// Gives the request its body, read from this connection as the service pulls it, and the upgrade the
// service may take.
void Connection::attach_body(Request& request, const std::shared_ptr<PendingUpgrade>& pending) {
  request.upgrade = pending;
  if (parser->is_done()) {
    request.body = empty_body();
  } else {
    request.body = std::make_unique<RequestBody>(shared_from_this(), exchange);
  }
}

// The 101 head that accepts an upgrade: the service's fields, without any framing.
bhttp::response<bhttp::empty_body> upgrade_answer(const Response& response) {
  bhttp::response<bhttp::empty_body> out;
  out.version(11);
  out.result(101);
  out.reason(reason_phrase(101));
  for (const auto& field : response.headers) {
    if (field.name == "content-length"sv || field.name == "transfer-encoding"sv) continue;
    if (!is_valid_header_name(field.name) || !is_valid_header_value(field.value)) continue;
    out.insert(field.name, field.value);
  }
  return out;
}

// Once the 101 is written: the stream, with the bytes read beyond the head, goes to the upgrade.
void Connection::hand_over_upgrade(PendingUpgrade& pending) {
  std::string rest(static_cast<const char*>(buffer.data().data()), buffer.size());
  buffer.consume(buffer.size());
  handed_over = true;
  phase = Phase::Finished;
  pending.fulfil(Upgraded{std::move(stream), std::move(rest)});
}

// One request and its response. True when the connection goes on with the next request.
asio::awaitable<std::expected<bool, HttpError>> Connection::serve_exchange() {
  begin_exchange();
  boost::system::error_code ec = parse_buffered_head();
  if (!ec && !parser->is_header_done()) {
    watch_shutdown();
    ec = co_await read_header(stream, buffer, *parser);
  }
  disarm_head_timer();
  if (ec) {
    if (head_timed_out) co_return std::unexpected(HttpError::timed_out("HTTP header read timed out"));
    if (closed_for_shutdown || ec == bhttp::error::end_of_stream) co_return false;
    if (is_beast_http_error(ec) && ec != bhttp::error::partial_message) {
      watch_shutdown();
      co_await refuse(ec == bhttp::error::header_limit ? 431 : 400);
      co_return std::unexpected(HttpError::invalid_input(fmt::format("invalid request: {}", ec.message())));
    }
    co_return std::unexpected(io_error("read", ec));
  }
  phase = Phase::Exchange;

  const unsigned version = parser->version;
  Request request = take_request();
  if (auto refusal = check_request_framing(request.headers)) {
    co_await refuse(refusal->status);
    co_return std::unexpected(HttpError::invalid_input(fmt::format("invalid request: {}", refusal->reason)));
  }
  bool asked_upgrade = parser->upgrade();
  bool keep_alive = client_keeps_alive(version, request.headers);
  expect_continue =
      version == 11 && !parser->is_done() && has_token(request.headers, "expect", "100-continue");
  auto pending = std::make_shared<PendingUpgrade>();
  attach_body(request, pending);
  // What the response writer needs of the request.
  const bool head_request = request.method == "HEAD"sv;
  const Version request_version = request.version;

  std::optional<Response> response;
  try {
    response.emplace(co_await service(std::move(request)));
  } catch (const std::exception&) {
    response.reset();
  }
  response_started = true;
  if (continue_writing) {
    continue_done->expires_at(asio::steady_timer::time_point::max());
    co_await continue_done->async_wait(kUseTuple);
  }
  if (!response) {
    pending->fail(HttpError::closed("the connection was not upgraded"));
    co_await refuse(500);
    co_return std::unexpected(HttpError::protocol("the service failed"));
  }
  if (refusal) {
    // Nothing of the service's answer has been written: the client hears what was wrong with its request.
    response.reset();
    pending->fail(HttpError::closed("the connection was not upgraded"));
    co_await refuse(*refusal);
    co_return std::unexpected(HttpError::invalid_input("invalid request: header limit exceeded"));
  }

  if (response->status == 101 && asked_upgrade && parser->is_done()) {
    auto out = upgrade_answer(*response);
    bhttp::response_serializer<bhttp::empty_body> serializer(out);
    auto [wec, wn] = co_await bhttp::async_write_header(stream, serializer, kUseTuple);
    (void)wn;
    if (wec) {
      pending->fail(io_error("write", wec));
      co_return std::unexpected(io_error("write", wec));
    }
    hand_over_upgrade(*pending);
    co_return false;
  }
  // With the request gone, nobody holds the upgrade to wait for it: the outcome would be made for nothing.
  if (pending.use_count() > 1) pending->fail(HttpError::closed("the connection was not upgraded"));
  if (response->status < 200) {
    // An interim status cannot end an exchange, and a 101 nobody asked for would leave the client
    // speaking a protocol it never chose.
    co_await refuse(500);
    co_return std::unexpected(HttpError::protocol(fmt::format("the service answered {}", response->status)));
  }

  if (shutdown_requested()) keep_alive = false;
  // A request body nobody reads any more would be taken for the next request: the connection ends with
  // this answer, and the answer says so (the service's own 413, for one).
  if (body_released && !parser->is_done()) keep_alive = false;
  auto written = co_await write_response(*response, head_request, request_version, keep_alive);
  // Delivered (or abandoned): the service learns it by the body's release, before any lingering close.
  response.reset();
  if (!written) co_return std::unexpected(written.error());
  // A request body left unread would be taken for the next request.
  if (!parser->is_done()) keep_alive = false;
  // An answer that kept the connection alive has told the client it may send its next request, and it may
  // be on its way already: a shutdown begun since then closes the connection only through its idle grace,
  // never at once under that request.
  if (!keep_alive) {
    co_await finish_connection();
    co_return false;
  }
  co_return true;
}

// The head of a response as it is written, and the framing it announces for the body.
struct ResponseHead {
  std::string text;
  std::optional<std::uint64_t> length;  // of the body sent, when known
  bool chunked = false;
  bool more = false;  // body bytes follow the head
};

// The head of `response` (status at most 999) to a request of `version`. `keep_alive` becomes false when
// the answer ends the connection: it asks to, or its body ends only with the connection.
ResponseHead response_head(const Response& response, bool head_request, Version version, bool& keep_alive) {
  const unsigned status = response.status;
  const bool bodiless_status = status == 204 || status == 304;
  const bool send_body = !bodiless_status && !head_request;

  ResponseHead head;
  std::string& out = head.text;
  out.reserve(256);
  out.append("HTTP/1.1 "sv);
  out.push_back(static_cast<char>('0' + status / 100));
  out.push_back(static_cast<char>('0' + (status / 10) % 10));
  out.push_back(static_cast<char>('0' + status % 10));
  out.push_back(' ');
  out.append(reason_phrase(status));
  out.append("\r\n"sv);
  if (has_token(response.headers, "connection", "close")) keep_alive = false;
  bool dated = false;
  append_fields(out, response.headers, [&](const HeaderField& field) {
    if (field.name == "date"sv) dated = true;
    if (field.name == "connection"sv || field.name == "transfer-encoding"sv || field.name == "keep-alive"sv)
      return false;
    // The length of a body that is sent is ours to state; a HEAD or 304 answer keeps the service's.
    if (field.name == "content-length"sv && (send_body || status == 204)) return false;
    return field.checked || (is_valid_header_name(field.name) && is_valid_header_value(field.value));
  });

  // Every response carries a Date: one passed on keeps its own, one of ours (or of an upstream without a
  // clock) gets the time it is sent.
  if (!dated) {
    out.append("Date: "sv);
    out.append(http_date_now());
    out.append("\r\n"sv);
  }

  if (head_request && !response.headers.contains("content-length") && response.body) {
    // A HEAD answer states the length the body would have had, when the service knows it.
    if (auto size = response.body->exact_size()) {
      out.append("Content-Length: "sv);
      append_number(out, *size);
      out.append("\r\n"sv);
    }
  }
  if (send_body) {
    if (!response.body || response.body->is_end_stream()) {
      head.length = 0;
    } else {
      head.length = response.body->exact_size();
    }
    if (head.length) {
      out.append("Content-Length: "sv);
      append_number(out, *head.length);
      out.append("\r\n"sv);
    } else if (version == Version::Http11) {
      head.chunked = true;
      out.append("Transfer-Encoding: chunked\r\n"sv);
    } else {
      keep_alive = false;  // the end of the body is the end of the connection
    }
  }
  if (!keep_alive) {
    out.append("Connection: close\r\n"sv);
  } else if (version == Version::Http10) {
    out.append("Connection: keep-alive\r\n"sv);
  }
  out.append("\r\n"sv);
  head.more = send_body && head.length != std::uint64_t{0};
  return head;
}

// A small body of known length leaves with its head in one write; any other body streams after the head.
bool joins_head(const ResponseHead& head) {
  return head.more && head.length && *head.length <= kJoinedWriteLimit;
}

asio::awaitable<std::expected<void, HttpError>> Connection::write_response(Response& response,
                                                                           bool head_request, Version version,
                                                                           bool& keep_alive) {
  if (response.status > 999)
    co_return std::unexpected(HttpError::protocol(fmt::format("the service answered {}", response.status)));
  const ResponseHead head = response_head(response, head_request, version, keep_alive);
  const std::string& out = head.text;
  const std::optional<std::uint64_t>& length = head.length;
  const bool chunked = head.chunked;
  const bool more = head.more;
  // A body that joins its head has its first frame awaited before the head goes out.
  std::optional<FrameResult> first;
  bool head_sent = false;
  if (joins_head(head)) {
    first = response.body->ready_frame();
    if (!first) first = co_await response.body->next_frame();
  } else {
    const std::array<asio::const_buffer, 4> pieces{asio::buffer(out)};
    auto ec = co_await write_all(stream, pieces);
    if (ec) co_return std::unexpected(io_error("write", ec));
    head_sent = true;
  }

  if (more) {
    std::uint64_t sent = 0;
    for (;;) {
      std::optional<FrameResult> next = std::exchange(first, std::nullopt);
      if (!next) next = response.body->ready_frame();
      if (!next) next = co_await response.body->next_frame();
      FrameResult& frame = *next;
      if (!frame) co_return std::unexpected(frame.error());
      if (!frame->has_value()) break;
      auto& data = (*frame)->data;
      if ((*frame)->is_trailers() || data.empty()) continue;
      if (length && data.size() > *length - sent) {
        co_return std::unexpected(HttpError::protocol("response body longer than its length"));
      }
      sent += data.size();
      std::array<char, 18> room;
      const std::string_view size_line = chunked ? chunk_header(room, data.size()) : std::string_view();
      const std::string_view crlf = chunked ? std::string_view("\r\n") : std::string_view();
      const std::array<asio::const_buffer, 4> pieces{head_sent ? asio::const_buffer() : asio::buffer(out),
                                                     asio::buffer(size_line), asio::buffer(data),
                                                     asio::buffer(crlf)};
      // One write nearly always takes every piece; only what it leaves needs the write loop.
      auto [ec, n] = co_await stream.async_write_some(pieces, kUseTuple);
      if (!ec && n != asio::buffer_size(pieces)) ec = co_await write_all(stream, drop_front(pieces, n));
      if (ec) co_return std::unexpected(io_error("write", ec));
      head_sent = true;
      // Every byte of the length is out and the body says nothing follows: asking it for its end would
      // only run its layers once more.
      if (length && sent == *length && response.body->is_end_stream()) break;
    }
    if (length && sent != *length) {
      co_return std::unexpected(HttpError::protocol("response body shorter than its length"));
    }
  }
  if (!head_sent || chunked) {
    const std::string_view last = chunked ? std::string_view("0\r\n\r\n") : std::string_view();
    const std::array<asio::const_buffer, 4> pieces{head_sent ? asio::const_buffer() : asio::buffer(out),
                                                   asio::buffer(last)};
    auto ec = co_await write_all(stream, pieces);
    if (ec) co_return std::unexpected(io_error("write", ec));
  }
  co_return std::expected<void, HttpError>{};
}

asio::awaitable<void> Connection::refuse(std::uint16_t status) {
  auto text = fmt::format("HTTP/1.1 {} {}\r\nDate: {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                          status, reason_phrase(status), http_date_now());
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(text), kUseTuple);
  (void)n;
  if (!ec) co_await finish_connection();
  close_stream();
}

// Ends the connection after its last response: half-close, then read what the client still sends for a
// moment, so the response is not lost to a reset caused by unread bytes.
asio::awaitable<void> Connection::finish_connection() {
  phase = Phase::Finished;
  auto [sec] = co_await stream.async_shutdown_send(kUseTuple);
  // A body still being read by someone owns the reading side; then there is nothing to drain here.
  if (!sec && !body_reading) {
    asio::steady_timer linger(executor);
    linger.expires_after(kLingerTime);
    linger.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      if (auto self = weak.lock(); self && !ec) self->close_stream();
    });
    std::size_t drained = 0;
    std::array<char, 4096> sink{};
    while (drained < kLingerBytes) {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kUseTuple);
      if (ec) break;
      drained += n;
    }
    linger.cancel();
  }
  close_stream();
}

}  // namespace

asio::awaitable<std::expected<std::optional<AnyStream>, HttpError>> serve(
    AnyStream stream, ServerSettings settings, Service service, std::shared_ptr<GracefulShutdown> shutdown,
    IdleMode mode) {
  auto connection =
      std::make_shared<Connection>(std::move(stream), settings, std::move(service), std::move(shutdown));
  connection->park_when_idle = mode.hand_back;
  connection->resumed = mode.resumed;
  if (mode.resumed) connection->handed_in = mode.already_read;
  Connection& served = *connection;
  return served.run(std::move(connection));
}

}  // namespace tolvane::http::h1
