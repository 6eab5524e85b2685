#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <tolvane/http/client.hpp>
#include <tolvane/http/client_connection.hpp>

#include "drain_aware.hpp"
#include "h1_rules.hpp"
#include "h1_wire.hpp"

namespace tolvane::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

using namespace std::string_view_literals;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kBodyChunk = 16 * 1024;
// Interim (1xx) answers skipped before the final one; more is an upstream gone wrong.
constexpr int kMaxInterim = 16;

using ResponseParser = h1::MessageParser<false>;

// Writes what the socket takes at once, without waiting: the bytes written, or the error of the socket
// (would_block, when it takes nothing now, is no error). A request head nearly always fits the send
// buffer, and going through the reactor for it would cost an operation, a queued completion and a
// coroutine resumption.
std::size_t write_now(tcp::socket& socket, std::string_view bytes, boost::system::error_code& ec) {
  for (;;) {
    const auto n = ::send(socket.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      ec = boost::system::error_code(errno, asio::error::get_system_category());
    return 0;
  }
}

HttpError io_error(std::string_view what, const boost::system::error_code& ec) {
  if (ec == asio::error::eof || ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream) {
    return HttpError::unexpected_eof(fmt::format("{}: the upstream closed the connection", what));
  }
  return HttpError::io(fmt::format("{}: {}", what, ec.message()));
}

// A connection to an upstream, with the bytes read beyond the last response.
struct UpstreamConnection {
  UpstreamConnection(asio::any_io_executor executor, tcp protocol)
      : socket(executor), context(&asio::query(executor, asio::execution::context)), protocol(protocol) {}
  DrainAwareSocket socket;
  beast::flat_buffer buffer;
  std::string key;                   // "address port"
  asio::execution_context* context;  // the context the socket is registered with
  tcp protocol;
};

// An idle connection the upstream closed, or one it sent unasked bytes on (a 408 before closing, say),
// cannot carry a request. The kernel is asked, without waiting, when the connection is taken: it knows
// of a close the moment it arrives. A read left standing on the parked socket would know only once the
// reactor of the socket's context had run its completion, and a context busy with other work hands out
// a connection its upstream closed a while ago; a request with a body is not sent twice, so its caller
// would see the failure. (A close still on its way when the request goes out is the retry's to handle.)
bool peer_silent(UpstreamConnection& connection) {
  char byte = 0;
  for (;;) {
    const auto n = ::recv(connection.socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n >= 0) return false;  // 0: closed; more: unasked bytes
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

class Pool;

// Closes the parked connections of an I/O context when the context shuts down: a socket must not outlive
// the context it is registered with, and a pool may outlive every context its requests ran on.
class ParkedConnections final : public asio::execution_context::service {
 public:
  using key_type = ParkedConnections;
  static inline asio::execution_context::id id;

  explicit ParkedConnections(asio::execution_context& context) : service(context) {}

  void watch(std::weak_ptr<Pool> pool) {
    std::lock_guard lock(mutex_);
    std::erase_if(pools_, [](const std::weak_ptr<Pool>& p) { return p.expired(); });
    pools_.push_back(std::move(pool));
  }

 private:
  void shutdown() override;

  std::mutex mutex_;
  std::vector<std::weak_ptr<Pool>> pools_;
};

// The idle connections of one client, most recently used last. A parked connection stays registered with
// the context it was opened on, so that taking it again there costs no registration; a request running on
// another context adopts its bare descriptor.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  explicit Pool(ClientSettings settings) : settings_(settings) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The most recently parked connection to `key` that is still usable, on `executor`'s context.
  // Connections idle for longer than the idle timeout are closed here and whenever one is parked.
  std::unique_ptr<UpstreamConnection> take(const std::string& key, const asio::any_io_executor& executor) {
    std::vector<std::unique_ptr<UpstreamConnection>> stale;
    std::unique_ptr<UpstreamConnection> found;
    {
      std::lock_guard lock(mutex_);
      drop_expired(Clock::now(), stale);
      for (std::size_t i = idle_.size(); i-- > 0;) {
        if (idle_[i].connection->key != key) continue;
        auto connection = std::move(idle_[i].connection);
        idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
        if (!still_open(*connection)) {
          stale.push_back(std::move(connection));
          continue;
        }
        if (connection->context != &asio::query(executor, asio::execution::context)) {
          connection = adopt(std::move(connection), executor);
          if (!connection) continue;
        }
        found = std::move(connection);
        break;
      }
    }
    return found;  // stale connections close here, outside the lock
  }

  void put(std::unique_ptr<UpstreamConnection> connection) {
    if (connection->buffer.size() != 0) return;  // unasked bytes: the socket closes with `connection`
    if (settings_.max_idle_connections == 0 || settings_.idle_timeout.count() <= 0) return;
    std::vector<std::unique_ptr<UpstreamConnection>> stale;
    asio::execution_context* context = connection->context;
    bool new_context = false;
    {
      std::lock_guard lock(mutex_);
      drop_expired(Clock::now(), stale);
      if (idle_.size() >= settings_.max_idle_connections) {
        stale.push_back(std::move(idle_.front().connection));
        idle_.erase(idle_.begin());
      }
      idle_.push_back(Idle{std::move(connection), Clock::now()});
      if (std::find(contexts_.begin(), contexts_.end(), context) == contexts_.end()) {
        contexts_.push_back(context);
        new_context = true;
      }
    }
    if (new_context) asio::use_service<ParkedConnections>(*context).watch(weak_from_this());
  }

  // The context is shutting down: its parked sockets close now, while it can still close them.
  void forget(asio::execution_context* context) {
    std::vector<std::unique_ptr<UpstreamConnection>> closing;
    std::lock_guard lock(mutex_);
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (it->connection->context == context) {
        closing.push_back(std::move(it->connection));
        it = idle_.erase(it);
      } else {
        ++it;
      }
    }
    std::erase(contexts_, context);
  }

 private:
  struct Idle {
    std::unique_ptr<UpstreamConnection> connection;
    Clock::time_point since;
  };

  static bool still_open(UpstreamConnection& connection) { return peer_silent(connection); }

  // The same connection, registered with `executor`'s context instead of its own.
  static std::unique_ptr<UpstreamConnection> adopt(std::unique_ptr<UpstreamConnection> connection,
                                                   const asio::any_io_executor& executor) {
    boost::system::error_code ec;
    const int fd = connection->socket.release(ec);
    if (ec) return nullptr;
    auto adopted = std::make_unique<UpstreamConnection>(executor, connection->protocol);
    adopted->key = std::move(connection->key);
    adopted->socket.assign(adopted->protocol, fd, ec);
    if (ec) {
      ::close(fd);
      return nullptr;
    }
    return adopted;
  }

  void drop_expired(Clock::time_point now, std::vector<std::unique_ptr<UpstreamConnection>>& stale) {
    while (!idle_.empty() && now - idle_.front().since >= settings_.idle_timeout) {
      stale.push_back(std::move(idle_.front().connection));
      idle_.erase(idle_.begin());
    }
  }

  ClientSettings settings_;
  std::mutex mutex_;
  std::vector<Idle> idle_;
  std::vector<asio::execution_context*> contexts_;  // the contexts whose shutdown this pool watches
};

void ParkedConnections::shutdown() {
  std::vector<std::weak_ptr<Pool>> pools;
  {
    std::lock_guard lock(mutex_);
    pools.swap(pools_);
  }
  for (auto& weak : pools)
    if (auto pool = weak.lock()) pool->forget(&context());
}

class Http1Connection;

// The request head as it is written and the framing of the body that follows it.
struct Outgoing {
  std::string head;
  std::optional<std::uint64_t> length;  // Content-Length when sized
  bool chunked = false;
};

// One request and response on one connection. The request body writer and the response body both hold
// it; the connection goes back to the pool when both have ended cleanly.
// Where a caller-owned connection (ClientConnection) waits between its requests.
struct ConnectionHome {
  std::unique_ptr<UpstreamConnection> parked;
  bool busy = false;
  std::shared_ptr<asio::steady_timer> settled;  // cancelled when the exchange in flight has ended
};

struct Exchange : std::enable_shared_from_this<Exchange> {
  std::weak_ptr<Pool> pool;
  std::shared_ptr<ConnectionHome> home;  // set instead of `pool` for a caller-owned connection
  std::unique_ptr<UpstreamConnection> connection;
  std::optional<ResponseParser> parser;
  bool reusable = true;
  int open_parts = 1;  // the response; one more while the request body is being written
  bool writer_running = false;
  std::optional<HttpError> writer_error;
  bool response_started = false;  // the response head has been handed out

  void close_connection() {
    if (!connection) return;
    boost::system::error_code ignored;
    connection->socket.close(ignored);
  }

  void part_done(bool clean) {
    if (!clean) reusable = false;
    if (--open_parts > 0) return;
    if (home) {
      home->busy = false;
      if (auto waiting = std::exchange(home->settled, nullptr)) waiting->cancel();
      if (reusable && connection && connection->socket.is_open()) {
        home->parked = std::move(connection);
      } else {
        close_connection();
      }
      return;
    }
    if (!connection) return;
    auto owner = pool.lock();
    if (reusable && owner && connection->socket.is_open()) {
      owner->put(std::move(connection));
    } else {
      close_connection();
    }
  }
};

// `length` and `chunked` are the framing the head announced.
asio::awaitable<void> write_request_body(std::shared_ptr<Exchange> exchange,
                                         std::optional<std::uint64_t> length, bool chunked, BodyPtr body) {
  auto fail = [&](HttpError error) {
    exchange->writer_error = std::move(error);
    exchange->writer_running = false;
    // Before the response head, nothing else may come of this exchange; after it, the answer may still
    // arrive, but the connection is spent.
    if (!exchange->response_started) exchange->close_connection();
    exchange->part_done(false);
  };
  try {
    std::uint64_t sent = 0;
    for (;;) {
      auto frame = co_await body->next_frame();
      if (!frame) {
        fail(HttpError::io(fmt::format("request body failed: {}", frame.error().display())));
        co_return;
      }
      if (!frame->has_value()) break;
      auto& data = (*frame)->data;
      if ((*frame)->is_trailers() || data.empty()) continue;
      if (length && data.size() > *length - sent) {
        fail(HttpError::protocol("request body longer than its length"));
        co_return;
      }
      sent += data.size();
      if (!exchange->connection) {
        fail(HttpError::closed("the upstream connection is gone"));
        co_return;
      }
      std::array<char, 18> room;
      const std::string_view size_line = chunked ? h1::chunk_header(room, data.size()) : "";
      const std::string_view crlf = chunked ? "\r\n" : "";
      const std::array<asio::const_buffer, 4> pieces{asio::buffer(size_line), asio::buffer(data),
                                                     asio::buffer(crlf)};
      auto ec = co_await h1::write_all(exchange->connection->socket, pieces);
      if (ec) {
        fail(io_error("write request body", ec));
        co_return;
      }
    }
    if (length && sent != *length) {
      fail(HttpError::protocol("request body shorter than its length"));
      co_return;
    }
    if (chunked && exchange->connection) {
      const std::array<asio::const_buffer, 4> pieces{asio::buffer(std::string_view("0\r\n\r\n"))};
      auto ec = co_await h1::write_all(exchange->connection->socket, pieces);
      if (ec) {
        fail(io_error("write request body", ec));
        co_return;
      }
    }
    exchange->writer_running = false;
    exchange->part_done(true);
  } catch (const std::exception& error) {
    fail(HttpError::io(fmt::format("request body failed: {}", error.what())));
  }
}

// The response body, read from the connection as it is pulled.
class ResponseBody final : public Body {
 public:
  ResponseBody(std::shared_ptr<Exchange> exchange, bool connection_close)
      : exchange_(std::move(exchange)), connection_close_(connection_close) {}
  ~ResponseBody() override {
    if (!ended_) {
      // Unread answer bytes make the connection useless for another request.
      exchange_->close_connection();
      exchange_->part_done(false);
    }
  }

  asio::awaitable<FrameResult> next_frame() override {
    if (ended_) {
      if (failed_) co_return std::unexpected(HttpError::closed("response body already failed"));
      co_return std::optional<Frame>{};
    }
    auto exchange = exchange_;
    auto& parser = *exchange->parser;
    for (;;) {
      if (parser.is_done()) {
        finish(true);
        co_return std::optional<Frame>{};
      }
      if (!exchange->connection) co_return fail(HttpError::closed("the upstream connection is gone"));
      std::string data;
      const std::size_t limit = std::exchange(next_limit_, h1::kBodyReadSize);
      auto ec = co_await h1::read_body_piece(exchange->connection->socket, exchange->connection->buffer,
                                             parser, limit, kHeaderLimit, data);
      if (ec) co_return fail(io_error("read response body", ec));
      if (!data.empty()) {
        if (parser.is_done()) finish(true);
        co_return std::optional<Frame>{Frame::of_data(std::move(data))};
      }
    }
  }

  // For a caller-owned connection only: the body bytes that have already arrived (in the buffer, else
  // what the socket holds now), without waiting, so its caller can fill a piece from them.
  std::optional<FrameResult> ready_frame() override {
    if (!exchange_->home || ended_ || !exchange_->connection) return std::nullopt;
    auto& parser = *exchange_->parser;
    if (parser.is_done()) return std::nullopt;
    auto& connection = *exchange_->connection;
    auto& buffer = connection.buffer;
    if (buffer.size() == 0) {
      boost::system::error_code ec;
      const std::size_t available = connection.socket.available(ec);
      if (ec || available == 0) return std::nullopt;
      const std::size_t n = static_cast<asio::ip::tcp::socket&>(connection.socket)
                                .read_some(buffer.prepare(std::min(available, h1::kBodyReadSize)), ec);
      if (ec) return std::nullopt;  // the next read meets the error
      buffer.commit(n);
    }
    std::size_t room = std::exchange(next_limit_, h1::kBodyReadSize);
    if (auto remaining = parser.content_length_remaining(); remaining && *remaining < room)
      room = *remaining > 0 ? static_cast<std::size_t>(*remaining) : 1;
    room = std::min(room, buffer.size());
    std::string data(room, '\0');
    parser.set_body_window(data.data(), room);
    auto ec = h1::put_buffered(buffer, parser);
    const std::size_t got = room - parser.body_room();
    parser.set_body_window(nullptr, 0);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec && ec != bhttp::error::need_more) return fail(io_error("read response body", ec));
    if (got == 0) return std::nullopt;
    data.resize(got);
    if (parser.is_done()) finish(true);
    return FrameResult{std::optional<Frame>{Frame::of_data(std::move(data))}};
  }

  bool is_end_stream() const override { return ended_ || exchange_->parser->is_done(); }
  void limit_next_frame(std::size_t bytes) override {
    next_limit_ = std::clamp<std::size_t>(bytes, 1, h1::kBodyReadSize);
  }

  std::optional<std::uint64_t> exact_size() const override {
    if (ended_ || exchange_->parser->is_done()) return 0;
    auto remaining = exchange_->parser->content_length_remaining();
    if (!remaining) return std::nullopt;
    return *remaining;
  }

 private:
  void finish(bool clean) {
    if (ended_) return;
    ended_ = true;
    auto& parser = *exchange_->parser;
    bool reusable = clean && parser.keep_alive() && !parser.need_eof() && !connection_close_;
    if (!clean) exchange_->close_connection();
    exchange_->part_done(reusable);
  }

  FrameResult fail(HttpError error) {
    failed_ = true;
    finish(false);
    return std::unexpected(std::move(error));
  }

  std::shared_ptr<Exchange> exchange_;
  bool connection_close_;
  bool ended_ = false;
  bool failed_ = false;
  std::size_t next_limit_ = h1::kBodyReadSize;
};

class Http1Client final : public Client {
 public:
  explicit Http1Client(ClientSettings settings)
      : settings_(settings), pool_(std::make_shared<Pool>(settings)) {}

  const ClientSettings& settings() const override { return settings_; }

  asio::awaitable<std::expected<Response, HttpError>> send(Request request) override {
    // One coroutine for the whole request: each frame less is an allocation and a resumption less. What
    // needs no waiting is done by the plain functions below, so this reads as the steps of an exchange.
    try {
      std::optional<Upstream> parsed;
      auto where = resolve(request, parsed);
      if (!where) co_return std::unexpected(where.error());
      const auto [upstream, path] = *where;
      auto executor = co_await asio::this_coro::executor;

      // A reused connection may have been closed by the upstream just before the request went out; such a
      // request is sent once more on a new connection, when nothing of it can have been acted on (an attempt
      // that may be repeated goes on with the next turn). Both attempts run in this one coroutine.
      std::unique_ptr<UpstreamConnection> connection = pool_->take(upstream->key, executor);
      for (bool reused = connection != nullptr;; reused = false) {
        if (!connection) {
          auto connected = co_await connect(upstream->target, upstream->key);
          if (!connected) co_return std::unexpected(connected.error());
          connection = std::move(*connected);
        }
        const bool body_less = is_body_less(request);
        auto exchange = start_exchange(std::move(connection));
        // Whatever ends this attempt early also ends its connection.
        struct Abandon {
          std::shared_ptr<Exchange>& exchange;
          bool armed = true;
          ~Abandon() {
            if (armed) exchange->close_connection();
          }
        } abandon{exchange};

        const auto outgoing = build_head(request, upstream->target.authority, path, body_less);
        auto& socket = exchange->connection->socket;
        boost::system::error_code hec;
        const std::size_t written = write_now(socket, outgoing.head, hec);
        if (!hec && written < outgoing.head.size()) {
          const std::array<asio::const_buffer, 4> head{asio::buffer(outgoing.head) + written};
          hec = co_await h1::write_all(socket, head);
        }
        if (hec) {
          if (reused) continue;
          co_return std::unexpected(io_error("write request", hec));
        }
        if (!body_less) start_body_writer(executor, exchange, outgoing, std::move(request.body));

        // The final answer's head, interim ones skipped.
        std::optional<HttpError> failed;
        bool retry = false;
        for (int interim = 0;; ++interim) {
          auto& parser = start_head(*exchange, request.method == "HEAD"sv);
          if (!exchange->connection) co_return std::unexpected(HttpError::closed("upstream connection gone"));
          auto ec =
              co_await h1::read_header(exchange->connection->socket, exchange->connection->buffer, parser);
          if (ec) {
            if (exchange->writer_error) co_return std::unexpected(*exchange->writer_error);
            retry = may_retry_after(ec, *exchange, request.method, reused && body_less);
            if (!retry) failed = io_error("read response", ec);
            break;
          }
          if (!is_interim(parser.status)) break;
          if (interim >= kMaxInterim) {
            failed = HttpError::protocol("too many interim responses");
            break;
          }
        }
        if (retry) continue;
        if (failed) co_return std::unexpected(std::move(*failed));

        abandon.armed = false;
        co_return finish_response(exchange, request);
      }
    } catch (const boost::system::system_error& error) {
      co_return std::unexpected(
          HttpError::closed(fmt::format("request abandoned: {}", error.code().message())));
    }
  }

 private:
  friend class Http1Connection;

  asio::awaitable<std::expected<std::unique_ptr<UpstreamConnection>, HttpError>> connect(
      const h1::UpstreamTarget& target, const std::string& key) {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    boost::system::error_code ec;
    auto address = asio::ip::make_address(target.address, ec);
    if (ec) co_return std::unexpected(HttpError::invalid_input("invalid upstream address"));
    tcp::endpoint endpoint(address, target.port);
    auto connection = std::make_unique<UpstreamConnection>(executor, endpoint.protocol());
    connection->key = key;
    asio::steady_timer timer(executor);
    timer.expires_after(settings_.connect_timeout);
    auto outcome =
        co_await (connection->socket.async_connect(endpoint, kUseTuple) || timer.async_wait(kUseTuple));
    auto where = fmt::format("connect to {}", target.authority);
    if (outcome.index() == 1) {
      co_return std::unexpected(HttpError::timed_out(fmt::format("{}: timed out", where)));
    }
    auto [connect_error] = std::get<0>(outcome);
    if (connect_error)
      co_return std::unexpected(HttpError::io(fmt::format("{}: {}", where, connect_error.message())));
    connection->socket.set_option(tcp::no_delay(true), ec);
    co_return connection;
  }

  // Builds the head that goes upstream: the caller's fields without any framing of theirs, the length or
  // chunking of the body actually sent, and Host when the caller gave none.
  static Outgoing build_head(const Request& request, std::string_view authority, std::string_view path,
                             bool body_less) {
    Outgoing outgoing;
    auto& out = outgoing.head;
    out.reserve(512);
    out.append(request.method);
    out.push_back(' ');
    out.append(path);
    out.append(" HTTP/1.1\r\n"sv);
    h1::append_fields(out, request.headers, [](const HeaderField& field) {
      if (field.name == "content-length"sv || field.name == "transfer-encoding"sv) return false;
      return field.checked || (is_valid_header_name(field.name) && is_valid_header_value(field.value));
    });
    if (!request.headers.contains("host") && !authority.empty()) {
      out.append("Host: "sv);
      out.append(authority);
      out.append("\r\n"sv);
    }
    if (body_less) {
      if (h1::method_expects_body(request.method)) outgoing.length = 0;
    } else if (auto size = request.body->exact_size()) {
      outgoing.length = *size;
    } else {
      outgoing.chunked = true;
    }
    if (outgoing.length) {
      out.append("Content-Length: "sv);
      h1::append_number(out, *outgoing.length);
      out.append("\r\n"sv);
    } else if (outgoing.chunked) {
      out.append("Transfer-Encoding: chunked\r\n"sv);
    }
    out.append("\r\n"sv);
    return outgoing;
  }

  // Every request of a client goes to one upstream, so the targets it is given begin with the same scheme
  // and authority. Their parse, and the pool key made from it, is kept from the first target; a later one
  // that begins with the same text and goes on with a plain path (no fragment to drop) takes only that
  // path, the rest being what the same text parsed to before.
  struct Upstream {
    std::string prefix;  // "http://" and the authority, as the target spelt them
    h1::UpstreamTarget target;
    std::string key;  // "address port"
  };

  static Upstream upstream_of(std::string_view text, h1::UpstreamTarget target) {
    Upstream upstream;
    upstream.prefix = std::string(text.substr(0, "http://"sv.size() + target.authority.size()));
    upstream.key.reserve(target.address.size() + 6);
    upstream.key += target.address;
    upstream.key += ' ';
    h1::append_number(upstream.key, target.port);
    upstream.target = std::move(target);
    return upstream;
  }

  const Upstream* known_for(std::string_view target) const {
    const Upstream* known = known_.load(std::memory_order_acquire);
    if (known == nullptr) return nullptr;
    const std::size_t end = known->prefix.size();
    if (target.size() <= end || target[end] != '/' || !target.starts_with(known->prefix)) return nullptr;
    if (target.find('#', end) != std::string_view::npos) return nullptr;
    return known;
  }

  void keep_if_first(const Upstream& parsed) {
    if (known_.load(std::memory_order_acquire) != nullptr) return;
    std::lock_guard lock(known_mutex_);
    if (known_storage_) return;
    known_storage_ = std::make_unique<Upstream>(parsed);
    known_storage_->target.path_and_query.clear();  // each request has its own
    known_.store(known_storage_.get(), std::memory_order_release);
  }

  // Where a request goes: the upstream and the path of its request line. A target of the client's known
  // upstream takes the parse kept from the first one; another is parsed into `parsed`.
  struct Where {
    const Upstream* upstream;
    std::string_view path;
  };
  std::expected<Where, HttpError> resolve(const Request& request, std::optional<Upstream>& parsed) {
    const Upstream* upstream = known_for(request.target);
    std::string_view path;
    if (upstream != nullptr) {
      path = std::string_view(request.target).substr(upstream->prefix.size());
    } else {
      auto target = h1::parse_upstream_target(request.target);
      if (!target) return std::unexpected(target.error());
      upstream = &parsed.emplace(upstream_of(request.target, std::move(*target)));
      path = parsed->target.path_and_query;
      keep_if_first(*parsed);
    }
    if (!is_valid_header_name(request.method))
      return std::unexpected(HttpError::invalid_input("invalid request method"));
    // Visible ASCII without the space: nothing that could end the request line early.
    if (!std::all_of(path.begin(), path.end(), [](char c) {
          return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f;
        })) {
      return std::unexpected(HttpError::invalid_input("invalid upstream target"));
    }
    return Where{upstream, path};
  }

  // A request that sends no body bytes: its head goes out without a body writer.
  static bool is_body_less(const Request& request) {
    return !request.body || request.body->is_end_stream() || request.body->exact_size() == std::uint64_t{0};
  }

  std::shared_ptr<Exchange> start_exchange(std::unique_ptr<UpstreamConnection> connection) const {
    auto exchange = std::make_shared<Exchange>();
    exchange->pool = pool_;
    exchange->connection = std::move(connection);
    return exchange;
  }

  // The request body goes out beside the reading of the answer, which may come before the body has ended.
  static void start_body_writer(const asio::any_io_executor& executor,
                                const std::shared_ptr<Exchange>& exchange, const Outgoing& outgoing,
                                BodyPtr body) {
    exchange->open_parts += 1;
    exchange->writer_running = true;
    asio::co_spawn(executor, write_request_body(exchange, outgoing.length, outgoing.chunked, std::move(body)),
                   asio::detached);
  }

  // A fresh parser for the next head of the answer.
  static ResponseParser& start_head(Exchange& exchange, bool head_request) {
    auto& parser = exchange.parser.emplace();
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);
    if (head_request) parser.skip(true);
    return parser;
  }

  static bool is_interim(unsigned status) { return status >= 100 && status < 200 && status != 101; }

  // Whether a head that could not be read may be asked for again on a new connection: only on a reused
  // connection the upstream closed before any of the answer came, for a request without a body that may
  // be repeated (`repeatable_attempt` says the first two).
  static bool may_retry_after(const boost::system::error_code& ec, const Exchange& exchange,
                              std::string_view method, bool repeatable_attempt) {
    const bool nothing_came = !exchange.parser->got_some() && exchange.connection->buffer.size() == 0;
    return repeatable_attempt && nothing_came && h1::method_is_idempotent(method) &&
           (ec == bhttp::error::end_of_stream || ec == asio::error::connection_reset);
  }

  // The response of the head just read: an upgrade handed over with its connection, a small sized body
  // that came with its head taken whole (the connection goes back to the pool at once, and whoever reads
  // the body never waits for it), any other body read from the connection as it is pulled.
  static std::expected<Response, HttpError> finish_response(const std::shared_ptr<Exchange>& exchange,
                                                            const Request& request) {
    auto& parser = *exchange->parser;
    Response response;
    response.status = static_cast<std::uint16_t>(parser.status);
    response.headers = std::move(parser.headers);
    exchange->response_started = true;
    if (response.status == 101) return hand_over_upgrade(*exchange, std::move(response));

    const bool connection_close = h1::has_token(request.headers, "connection", "close");
    std::string whole;
    if (auto remaining = parser.content_length_remaining();
        !parser.is_done() && remaining && *remaining <= kBodyChunk &&
        exchange->connection->buffer.size() >= *remaining) {
      auto& buffered = exchange->connection->buffer;
      whole.resize(static_cast<std::size_t>(*remaining));
      parser.set_body_window(whole.data(), whole.size());
      boost::system::error_code ec;
      buffered.consume(parser.put(buffered.data(), ec));
      // Sized body bytes are opaque: with all of them at hand the parser cannot but finish.
      if (ec || !parser.is_done()) {
        exchange->close_connection();
        return std::unexpected(HttpError::protocol("the response body could not be read"));
      }
    }
    if (parser.is_done()) {
      const bool reusable = parser.keep_alive() && !parser.need_eof() && !connection_close;
      exchange->part_done(reusable);
      response.body = whole.empty() ? empty_body() : full_body(std::move(whole));
    } else {
      response.body = std::make_unique<ResponseBody>(exchange, connection_close);
    }
    return response;
  }

  // A 101: the connection, with the bytes read beyond the head, becomes the caller's.
  static std::expected<Response, HttpError> hand_over_upgrade(Exchange& exchange, Response response) {
    if (exchange.writer_running) {
      exchange.close_connection();
      return std::unexpected(HttpError::protocol("upgrade answered before the request was sent"));
    }
    auto& buffered = exchange.connection->buffer;
    std::string rest(static_cast<const char*>(buffered.data().data()), buffered.size());
    buffered.consume(buffered.size());
    response.upgrade = std::make_shared<PendingUpgrade>();
    response.upgrade->fulfil(
        Upgraded{make_tcp_stream(std::move(exchange.connection->socket)), std::move(rest)});
    exchange.connection.reset();
    exchange.reusable = false;
    exchange.part_done(false);
    response.body = empty_body();
    return response;
  }

  ClientSettings settings_;
  std::shared_ptr<Pool> pool_;
  std::mutex known_mutex_;
  std::unique_ptr<Upstream> known_storage_;  // set once, then read without the lock through `known_`
  std::atomic<const Upstream*> known_{nullptr};
};

// A connection its caller owns: each request takes it from its home and the exchange's end puts it back
// when the answer was read cleanly.
class Http1Connection final : public ClientConnection {
 public:
  explicit Http1Connection(std::unique_ptr<UpstreamConnection> connection)
      : home_(std::make_shared<ConnectionHome>()) {
    home_->parked = std::move(connection);
  }

  bool ready() override { return !home_->busy && home_->parked && !closed(); }

  asio::awaitable<bool> settle(std::chrono::milliseconds limit) override {
    if (home_->busy) {
      auto waiting = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, limit);
      home_->settled = waiting;
      (void)co_await waiting->async_wait(asio::as_tuple(asio::use_awaitable));
      if (home_->settled == waiting) home_->settled.reset();
    }
    co_return ready();
  }

  bool closed() override {
    if (home_->busy) return false;
    return !home_->parked || !home_->parked->socket.is_open() || !peer_silent(*home_->parked);
  }

  asio::awaitable<std::expected<Response, HttpError>> send(Request request) override {
    try {
      if (home_->busy || !home_->parked)
        co_return std::unexpected(HttpError::closed("the connection is not ready for a request"));
      if (!is_valid_header_name(request.method))
        co_return std::unexpected(HttpError::invalid_input("invalid request method"));
      if (request.target.empty() || !std::all_of(request.target.begin(), request.target.end(), [](char c) {
            return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f;
          }))
        co_return std::unexpected(HttpError::invalid_input("invalid request target"));
      auto executor = co_await asio::this_coro::executor;
      auto exchange = std::make_shared<Exchange>();
      exchange->home = home_;
      exchange->connection = std::move(home_->parked);
      home_->busy = true;
      struct Abandon {
        std::shared_ptr<Exchange>& exchange;
        bool armed = true;
        ~Abandon() {
          if (!armed) return;
          exchange->close_connection();
          exchange->reusable = false;
          if (exchange->home) exchange->home->busy = exchange->open_parts > 1;
        }
      } abandon{exchange};

      const bool body_less = Http1Client::is_body_less(request);
      const auto outgoing = Http1Client::build_head(request, "", request.target, body_less);
      auto& socket = exchange->connection->socket;
      boost::system::error_code hec;
      const std::size_t written = write_now(socket, outgoing.head, hec);
      if (!hec && written < outgoing.head.size()) {
        const std::array<asio::const_buffer, 4> head{asio::buffer(outgoing.head) + written};
        hec = co_await h1::write_all(socket, head);
      }
      if (hec) co_return std::unexpected(io_error("write request", hec));
      if (!body_less) Http1Client::start_body_writer(executor, exchange, outgoing, std::move(request.body));

      for (int interim = 0;; ++interim) {
        auto& parser = Http1Client::start_head(*exchange, request.method == "HEAD"sv);
        if (!exchange->connection) co_return std::unexpected(HttpError::closed("upstream connection gone"));
        auto ec =
            co_await h1::read_header(exchange->connection->socket, exchange->connection->buffer, parser);
        if (ec) {
          if (exchange->writer_error) co_return std::unexpected(*exchange->writer_error);
          co_return std::unexpected(io_error("read response", ec));
        }
        if (!Http1Client::is_interim(parser.status)) break;
        if (interim >= kMaxInterim)
          co_return std::unexpected(HttpError::protocol("too many interim responses"));
      }
      abandon.armed = false;
      co_return Http1Client::finish_response(exchange, request);
    } catch (const boost::system::system_error& error) {
      co_return std::unexpected(
          HttpError::closed(fmt::format("request abandoned: {}", error.code().message())));
    }
  }

 private:
  std::shared_ptr<ConnectionHome> home_;
};

}  // namespace

std::shared_ptr<Client> Client::create(ClientSettings settings) {
  return std::make_shared<Http1Client>(settings);
}

asio::awaitable<std::expected<std::unique_ptr<ClientConnection>, ConnectError>> ClientConnection::connect(
    std::string address, std::uint16_t port, std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(address, ec);
  if (ec) co_return std::unexpected(ConnectError{ConnectFailure::Other, "invalid address"});
  tcp::endpoint endpoint(ip, port);
  auto connection = std::make_unique<UpstreamConnection>(executor, endpoint.protocol());
  asio::steady_timer timer(executor);
  timer.expires_after(timeout);
  auto outcome =
      co_await (connection->socket.async_connect(endpoint, kUseTuple) || timer.async_wait(kUseTuple));
  if (outcome.index() == 1)
    co_return std::unexpected(ConnectError{ConnectFailure::TimedOut, "connect timed out"});
  auto [connect_error] = std::get<0>(outcome);
  if (connect_error) {
    auto kind = ConnectFailure::Other;
    if (connect_error == asio::error::connection_refused) kind = ConnectFailure::Refused;
    if (connect_error == boost::system::errc::address_not_available)
      kind = ConnectFailure::AddressUnavailable;
    co_return std::unexpected(ConnectError{kind, connect_error.message()});
  }
  connection->socket.set_option(tcp::no_delay(true), ec);
  if (ec) co_return std::unexpected(ConnectError{ConnectFailure::NoDelayFailed, ec.message()});
  co_return std::make_unique<Http1Connection>(std::move(connection));
}

}  // namespace tolvane::http
