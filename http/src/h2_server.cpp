#include "h2_server.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

#include <tolvane/http/executor.hpp>
#include <tolvane/platform/text.hpp>

#include "date.hpp"

namespace tolvane::http {
namespace {

namespace asio = boost::asio;

// Bytes read from the socket per call; one buffer per connection. A connection without open streams
// reads into a small one, since most connections wait idle most of the time and this is what each holds
// meanwhile; a read that fills the small one brings the large one back.
constexpr std::size_t kReadBufferSize = 16384;
constexpr std::size_t kIdleReadBufferSize = 1024;
// Frames serialised by the session are gathered up to this size into one socket write.
constexpr std::size_t kWriteBatch = 65536;
// What the batch buffer starts with once there is something to send.
constexpr std::size_t kWriteReserve = 4096;
// The header of every HTTP/2 frame.
constexpr std::size_t kFrameHeaderSize = 9;
// The most plaintext one TLS record carries.
constexpr std::size_t kTlsRecordPlaintext = 16384;
// A response body is pulled ahead of what the session has taken while the memory its waiting frames hold
// stays below what the client's flow-control window lets us send now plus this much, and never beyond the
// high-water mark: a client that reads slowly, or opens no window at all, slows the producer instead of
// filling memory, and one that reads fast finds the next frames ready.
constexpr std::size_t kResponseSlack = 16384;
constexpr std::size_t kResponseHighWater = 262144;
constexpr std::size_t kMinimumPull = 4096;
// Request fields reserved per stream (see on_begin_headers).
constexpr std::size_t kRequestFieldsReserve = 16;
constexpr std::uint8_t kShutdownPingData[8] = {'t', 'v', '-', 'c', 'l', 'o', 's', 'e'};
// Control frames (PING, SETTINGS, WINDOW_UPDATE, PRIORITY, RST_STREAM, and DATA that carries nothing and
// ends nothing) cost the server work, and the replies some of them ask for, without asking for anything a
// client needs. A client that reads its replies is never held back by the session's own limits, which only
// count replies left unsent: so they are paid for from an allowance that starts at kControlAllowance, grows
// by kControlPerRequest with every request and by one for every kControlPerDataBytes of DATA either way
// (a client reading a long body sends WINDOW_UPDATEs as it goes), and never holds more than the start. A
// client that spends it all is flooding and the connection ends with ENHANCE_YOUR_CALM.
constexpr std::int64_t kControlAllowance = 1000;
constexpr std::int64_t kControlPerRequest = 16;
constexpr std::size_t kControlPerDataBytes = 1024;

// A wake-up for one waiter on the connection's strand: a timer that never expires, cancelled to notify.
// The waiter re-checks its condition after every wake-up, so a spurious one is harmless, and since
// checker and notifier share the strand no notification falls between the check and the wait. The timer
// is made on the first wait: most streams never wait for their request body or their client, and a
// timer costs a look-up of the timer service under its lock.
class Signal {
 public:
  void notify() {
    if (timer_) timer_->cancel();
  }
  // Resumes on `strand`, whichever executor the awaiting coroutine has. Every wait of one Signal passes
  // the same strand.
  asio::awaitable<void> wait(const asio::any_io_executor& strand) {
    if (!timer_) timer_.emplace(strand, asio::steady_timer::time_point::max());
    co_await timer_->async_wait(
        asio::bind_executor(timer_->get_executor(), asio::as_tuple(asio::use_awaitable)));
  }

 private:
  std::optional<asio::steady_timer> timer_;
};

// One request stream, shared by the connection's stream table, its task and its request body. Touched
// only on the connection's strand.
struct H2Stream {
  explicit H2Stream(std::int32_t stream_id) : id(stream_id) {}

  std::int32_t id;

  // The request head, filled by the header callbacks.
  std::string method;
  std::string path;
  std::string scheme;
  std::string authority;
  HeaderMap headers;
  HeaderMap trailers_in_progress;
  std::size_t header_list_size = 0;

  // The request body: data received and not yet pulled, and bytes not yet given back to the windows.
  // (Vectors, not deques: most streams carry no body, and an empty deque already costs two allocations.)
  std::vector<std::string> in_chunks;
  std::size_t in_unconsumed = 0;
  bool in_end = false;
  std::optional<HeaderMap> in_trailers;
  bool in_body_dropped = false;
  Signal in_signal;

  // The response body: data pulled from the service's body and not yet taken by the session.
  std::vector<std::string> out_chunks;
  std::size_t out_head = 0;    // chunks before this one are all taken
  std::size_t out_offset = 0;  // bytes of out_chunks[out_head] already taken
  std::size_t out_held = 0;    // the memory the chunks not wholly taken hold (their capacity)
  bool out_end = false;
  bool out_deferred = false;
  bool out_waiting = false;
  std::optional<HeaderMap> out_trailers;
  bool response_complete = false;  // the final frame (END_STREAM) has been serialised
  Signal out_signal;

  bool closed = false;
  // The stream's last frame (END_STREAM or RST_STREAM) has been written to the socket, not merely
  // serialised: until then a client that stopped reading still holds the response back.
  bool flushed = false;
  bool task_running = false;
  asio::cancellation_signal cancel;
  // The response whose task has ended before the stream was over: its body (and what that holds, such
  // as the request's activity) lives until the last frame has reached the socket or the connection ends.
  std::optional<Response> held;
};

using StreamPtr = std::shared_ptr<H2Stream>;

bool is_connection_specific(std::string_view name, std::string_view value) {
  // These fields have no meaning on HTTP/2 and make a compliant client refuse the whole response. The
  // length picks the one name to compare with.
  switch (name.size()) {
    case 2:
      return name == "te" && value != "trailers";
    case 7:
      return name == "upgrade";
    case 10:
      return name == "connection" || name == "keep-alive";
    case 16:
      return name == "proxy-connection";
    case 17:
      return name == "transfer-encoding";
    default:
      return false;
  }
}

// The token characters of a field name, one flag per byte: this runs for every field of every response.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c)
    table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c)
    table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c)
    table[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~"))
    table[static_cast<unsigned char>(c)] = true;
  return table;
}();

bool is_token(std::string_view name) {
  for (char c : name)
    if (!kTokenChars[static_cast<unsigned char>(c)]) return false;
  return !name.empty();
}

bool is_line_break_or_nul(char c) {
  return c == '\r' || c == '\n' || c == '\0';
}

// Whether `value` holds CR, LF or NUL. Every value of every response passes here, and nearly none holds a
// control byte at all: eight bytes are tested at once for any byte below 0x20 (the test is exact for
// "some byte is below"), and only a word that has one is looked at byte by byte.
bool has_line_break_or_nul(std::string_view value) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  const char* p = value.data();
  std::size_t left = value.size();
  for (; left >= 8; p += 8, left -= 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, sizeof word);
    if (((word - kOnes * 0x20) & ~word & kHighs) == 0) continue;
    for (int i = 0; i < 8; ++i)
      if (is_line_break_or_nul(p[i])) return true;
  }
  for (; left > 0; ++p, --left)
    if (is_line_break_or_nul(*p)) return true;
  return false;
}

bool is_sendable_field(std::string_view name, std::string_view value) {
  if (name.empty() || name.front() == ':' || !is_token(name)) return false;
  if (is_connection_specific(name, value)) return false;
  // HPACK carries any byte, but CR, LF and NUL would break the message when it is turned back into
  // HTTP/1.1 anywhere downstream.
  return !has_line_break_or_nul(value);
}

nghttp2_nv make_nv(std::string_view name, std::string_view value) {
  // nghttp2 copies names and values on submit (no NO_COPY flags), so views into temporaries are fine.
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

// The name-value list of a header block: on the stack for the usual few fields, on the heap beyond. Its
// capacity is the most fields the block can have, so adding one is a plain store.
class NvList {
 public:
  explicit NvList(std::size_t capacity) {
    data_ = inline_.data();
    capacity_ = kInline;
    if (capacity > kInline) {
      heap_.resize(capacity);
      data_ = heap_.data();
      capacity_ = capacity;
    }
  }
  NvList(const NvList&) = delete;
  NvList& operator=(const NvList&) = delete;
  void push_back(const nghttp2_nv& nv) {
    if (size_ == capacity_) grow();
    data_[size_++] = nv;
  }
  [[nodiscard]] const nghttp2_nv* data() const { return data_; }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }

 private:
  static constexpr std::size_t kInline = 24;
  void grow() {
    std::vector<nghttp2_nv> larger(capacity_ * 2);
    std::copy(data_, data_ + size_, larger.begin());
    heap_ = std::move(larger);
    data_ = heap_.data();
    capacity_ = heap_.size();
  }
  // Left uninitialised: only the first size_ entries are ever read, and clearing the whole array would
  // cost more than filling the few used.
  std::array<nghttp2_nv, kInline> inline_;
  std::vector<nghttp2_nv> heap_;
  nghttp2_nv* data_;
  std::size_t capacity_;
  std::size_t size_ = 0;
};

// Adds the fields that may be sent; `nva` was made with room for all of them.
void add_sendable_fields(NvList& nva, const HeaderMap& fields) {
  for (const auto& field : fields) {
    // A field one of our parsers read (an upstream's answer) has a token for a name and no control byte
    // in its value already; only the fields HTTP/2 has no place for are left to find among those.
    const bool sendable = field.checked ? !is_connection_specific(field.name, field.value)
                                        : is_sendable_field(field.name, field.value);
    if (sendable) nva.push_back(make_nv(field.name, field.value));
  }
}

// HTTP/2 clients may split Cookie into several fields; everything downstream expects one.
void join_cookies(HeaderMap& headers) {
  if (headers.count("cookie") < 2) return;
  std::string joined;
  for (auto part : headers.all("cookie")) {
    if (!joined.empty()) joined += "; ";
    joined += part;
  }
  headers.insert("cookie", joined);
}

// A request whose Host field differs from its :authority (letter case aside).
bool names_another_host(const Request& request) {
  if (request.authority.empty()) return false;
  const std::string* host = request.headers.find("host");
  if (host == nullptr) return false;
  return !platform::ascii_iequals(*host, request.authority);
}

std::optional<std::uint64_t> parse_content_length(const HeaderMap& headers) {
  const std::string* value = headers.find("content-length");
  if (value == nullptr) return std::nullopt;
  std::uint64_t size = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), size);
  if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return size;
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(AnyStream stream, asio::any_io_executor strand, Service service, Http2Settings settings)
      : stream_(std::move(stream)),
        strand_(std::move(strand)),
        service_(std::move(service)),
        settings_(settings),
        goaway_timer_(strand_),
        linger_timer_(strand_) {}

  ~Connection() {
    // A held response may refer back to its own stream (an echoed request body); should the connection
    // go without having finished (its I/O context destroyed under it), the two must not keep each other.
    for (auto& [id, s] : streams_)
      s->held.reset();
    for (auto* list : {&closed_unflushed_, &flushing_})
      for (auto& s : *list)
        s->held.reset();
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  std::expected<void, HttpError> start();
  asio::awaitable<std::expected<void, HttpError>> run(std::string already_read,
                                                      std::shared_ptr<GracefulShutdown> shutdown);

  // For request bodies, on the strand.
  [[nodiscard]] bool finished() const { return finished_; }
  void consume(H2Stream& s, std::size_t size);
  void drop_request_body(H2Stream& s);

 private:
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t flags, void* user);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_data_chunk_recv(nghttp2_session*, std::uint8_t flags, std::int32_t stream_id,
                                const std::uint8_t* data, std::size_t len, void* user);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user);
  static ssize_t read_response_data(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf,
                                    std::size_t length, std::uint32_t* data_flags,
                                    nghttp2_data_source* source, void* user);
  static int send_response_data(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd,
                                std::size_t length, nghttp2_data_source* source, void* user);

  // The session's callbacks look streams up for every field and frame: a plain pointer, no count touched,
  // and the stream of the previous look-up (the fields of one header block come one after another) without
  // a search.
  H2Stream* find_stream(std::int32_t id) {
    if (recent_ != nullptr && recent_->id == id) return recent_;
    auto it = streams_.find(id);
    if (it == streams_.end()) return nullptr;
    recent_ = it->second.get();
    return recent_;
  }

  asio::awaitable<void> read_loop(std::string already_read);
  asio::awaitable<void> write_loop();
  bool feed(const std::uint8_t* data, std::size_t size);
  void fail(HttpError error) {
    if (!error_) error_ = std::move(error);
  }
  void wake_writer() {
    // Once woken the writer runs anyway; further wake-ups before it does would be no-ops.
    if (writer_waiting_) {
      writer_waiting_ = false;
      writer_signal_.notify();
    }
  }
  static void mark_flushed(std::vector<StreamPtr>& streams) {
    for (auto& s : streams) {
      s->flushed = true;
      // A held body may hold the stream itself (an echoed request body): released here, not with it.
      s->held.reset();
    }
    streams.clear();
  }

  void begin_graceful();
  void send_final_goaway();
  // Pays for one received frame from the control allowance; false when the client has flooded (the
  // session is then being terminated).
  bool pay_for_frame(const nghttp2_frame& frame);
  void earn_allowance(std::int64_t frames) {
    control_allowance_ = std::min(kControlAllowance, control_allowance_ + frames);
  }
  void earn_by_data(std::size_t bytes) {
    data_toward_allowance_ += bytes;
    earn_allowance(static_cast<std::int64_t>(data_toward_allowance_ / kControlPerDataBytes));
    data_toward_allowance_ %= kControlPerDataBytes;
  }

  void start_stream(StreamPtr s);
  asio::awaitable<void> serve_stream(StreamPtr s);
  Request build_request(const StreamPtr& s);
  bool submit_response(H2Stream& s, const Response& response, bool head_request);
  asio::awaitable<void> pump_body(StreamPtr s, Body& body);
  // How much memory a stream's waiting response frames may hold before its body is pulled again.
  [[nodiscard]] std::size_t hold_limit(const H2Stream& s) const;
  void compact_front(H2Stream& s);
  void wake_pumps();
  void resume(H2Stream& s);
  void reset(H2Stream& s, std::uint32_t code);

  AnyStream stream_;
  asio::any_io_executor strand_;
  Service service_;
  Http2Settings settings_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<std::int32_t, StreamPtr> streams_;
  H2Stream* recent_ = nullptr;               // in streams_, or null
  std::vector<StreamPtr> starts_;            // streams whose request head arrived during the current receive
  std::vector<StreamPtr> starting_;          // those of the previous receive, being started
  std::vector<StreamPtr> closed_unflushed_;  // closed since the writer last took them
  std::vector<StreamPtr> flushing_;          // closed, their last frames in the write in progress
  // The bytes of the next socket write: frames the session serialised, and DATA frames written here from
  // the streams' chunks (send_response_data).
  std::string out_;

  Signal writer_signal_;
  bool writer_waiting_ = false;
  Signal tasks_signal_;
  std::size_t tasks_ = 0;
  asio::steady_timer goaway_timer_;
  asio::steady_timer linger_timer_;

  bool finished_ = false;    // no more session calls; streams are being dropped
  bool hard_close_ = false;  // close without flushing
  // What the client may still send of control frames before it is taken for a flood (kControlAllowance),
  // and the DATA bytes not yet turned into allowance.
  std::int64_t control_allowance_ = kControlAllowance;
  std::size_t data_toward_allowance_ = 0;
  bool reading_done_ = false;  // the client closed or reading failed
  bool graceful_ = false;
  bool final_goaway_ = false;
  std::optional<HttpError> error_;
};

// The request body of one stream: DATA frames as they arrive; the flow-control windows are reopened
// only by what is pulled, so a service that reads slowly slows its client.
class RequestBody final : public Body {
 public:
  RequestBody(std::weak_ptr<Connection> connection, StreamPtr stream, asio::any_io_executor strand,
              std::optional<std::uint64_t> size)
      : connection_(std::move(connection)),
        stream_(std::move(stream)),
        strand_(std::move(strand)),
        remaining_(size) {}

  ~RequestBody() override {
    asio::post(strand_, [connection = connection_, stream = stream_] {
      if (auto c = connection.lock()) c->drop_request_body(*stream);
    });
  }

  asio::awaitable<FrameResult> next_frame() override {
    if (error_) co_return std::unexpected(*error_);
    if (done_) co_return std::optional<Frame>{};
    auto own = co_await asio::this_coro::executor;
    co_await asio::dispatch(asio::bind_executor(strand_, asio::use_awaitable));
    FrameResult result = co_await pull();
    co_await asio::dispatch(asio::bind_executor(own, asio::use_awaitable));
    co_return result;
  }

  bool is_end_stream() const override { return done_; }
  std::optional<std::uint64_t> exact_size() const override { return remaining_; }

 private:
  // On the strand.
  asio::awaitable<FrameResult> pull() {
    H2Stream& s = *stream_;
    for (;;) {
      if (!s.in_chunks.empty()) {
        std::string data;
        if (s.in_chunks.size() == 1) {
          data = std::move(s.in_chunks.front());
        } else {
          std::size_t total = 0;
          for (const auto& chunk : s.in_chunks)
            total += chunk.size();
          data.reserve(total);
          for (const auto& chunk : s.in_chunks)
            data += chunk;
        }
        s.in_chunks.clear();
        if (auto c = connection_.lock()) c->consume(s, data.size());
        if (remaining_) *remaining_ -= std::min<std::uint64_t>(*remaining_, data.size());
        co_return std::optional<Frame>{Frame::of_data(std::move(data))};
      }
      if (s.in_trailers) {
        HeaderMap trailers = std::move(*s.in_trailers);
        s.in_trailers.reset();
        co_return std::optional<Frame>{Frame::of_trailers(std::move(trailers))};
      }
      if (s.in_end) {
        done_ = true;
        co_return std::optional<Frame>{};
      }
      auto c = connection_.lock();
      if (s.closed || !c || c->finished()) {
        error_ = HttpError::closed("HTTP/2 stream closed before the request body ended");
        co_return std::unexpected(*error_);
      }
      c.reset();
      co_await s.in_signal.wait(strand_);
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) {
        co_return std::unexpected(HttpError::closed("reading the HTTP/2 request body was cancelled"));
      }
    }
  }

  std::weak_ptr<Connection> connection_;
  StreamPtr stream_;
  asio::any_io_executor strand_;
  std::optional<std::uint64_t> remaining_;
  bool done_ = false;
  std::optional<HttpError> error_;
};

std::expected<void, HttpError> Connection::start() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return std::unexpected(HttpError::io("out of memory"));
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Connection::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Connection::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Connection::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Connection::on_data_chunk_recv);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &Connection::on_frame_send);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Connection::on_stream_close);
  nghttp2_session_callbacks_set_send_data_callback(callbacks, &Connection::send_response_data);

  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return std::unexpected(HttpError::io("out of memory"));
  }
  // The windows reopen only as request bodies are pulled.
  nghttp2_option_set_no_auto_window_update(option, 1);
  int rv = nghttp2_session_server_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) {
    session_ = nullptr;
    return std::unexpected(HttpError::io(fmt::format("HTTP/2 session: {}", nghttp2_strerror(rv))));
  }

  // The stream limit leads when there is one (the proxy's SETTINGS keep the order its peers have seen);
  // without one it is not announced at all.
  const nghttp2_settings_entry entries[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, settings_.max_concurrent_streams.value_or(0)},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, settings_.initial_stream_window},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, settings_.max_frame_size},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, settings_.max_header_list_size},
  };
  const std::size_t skipped = settings_.max_concurrent_streams ? 0 : 1;
  rv = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, entries + skipped, std::size(entries) - skipped);
  if (rv == 0) {
    // The connection window starts at 65535 whatever SETTINGS say; raising it takes a WINDOW_UPDATE.
    rv = nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                               static_cast<std::int32_t>(std::min<std::uint32_t>(
                                                   settings_.connection_window, NGHTTP2_MAX_WINDOW_SIZE)));
  }
  if (rv != 0)
    return std::unexpected(HttpError::io(fmt::format("HTTP/2 settings: {}", nghttp2_strerror(rv))));
  return {};
}

asio::awaitable<std::expected<void, HttpError>> Connection::run(std::string already_read,
                                                                std::shared_ptr<GracefulShutdown> shutdown) {
  using namespace asio::experimental::awaitable_operators;
  if (shutdown) {
    std::weak_ptr<Connection> weak = shared_from_this();
    shutdown->on_begin([weak, strand = strand_] {
      asio::post(strand, [weak] {
        if (auto c = weak.lock()) c->begin_graceful();
      });
    });
  }

  try {
    co_await (read_loop(std::move(already_read)) && write_loop());
  } catch (...) {
    fail(HttpError::closed("HTTP/2 connection dropped"));
  }

  // Drop whatever is still open, then wait for every stream task to end, so that no task outlives the
  // connection, cancelled or not.
  co_await asio::this_coro::reset_cancellation_state();
  co_await asio::this_coro::throw_if_cancelled(false);
  finished_ = true;
  stream_.close();
  goaway_timer_.cancel();
  linger_timer_.cancel();
  if (shutdown) shutdown->on_begin({});
  auto open = std::move(streams_);
  streams_.clear();
  recent_ = nullptr;
  for (auto& [id, s] : open) {
    s->closed = true;
    s->held.reset();
    s->in_signal.notify();
    s->out_signal.notify();
    if (s->task_running) s->cancel.emit(asio::cancellation_type::terminal);
  }
  open.clear();
  // Streams already closed wait for their flush, which will not come now.
  mark_flushed(flushing_);
  mark_flushed(closed_unflushed_);
  while (tasks_ > 0)
    co_await tasks_signal_.wait(strand_);

  if (error_) co_return std::unexpected(*error_);
  co_return std::expected<void, HttpError>{};
}

asio::awaitable<void> Connection::read_loop(std::string already_read) {
  if (!already_read.empty() &&
      !feed(reinterpret_cast<const std::uint8_t*>(already_read.data()), already_read.size())) {
    co_return;
  }
  std::string().swap(already_read);
  std::vector<std::uint8_t> buffer(kIdleReadBufferSize);
  for (;;) {
    if (buffer.size() > kIdleReadBufferSize && streams_.empty())
      std::vector<std::uint8_t>(kIdleReadBufferSize).swap(buffer);
    auto [ec, n] =
        co_await stream_.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (finished_ || hard_close_) co_return;
    if (ec) {
      if (ec == asio::error::eof) {
        // A client may close an idle connection at any time; with requests open it has gone away.
        if (!streams_.empty()) fail(HttpError::unexpected_eof("client closed the HTTP/2 connection"));
      } else {
        fail(HttpError::io(ec.message()));
      }
      reading_done_ = true;
      linger_timer_.cancel();
      wake_writer();
      co_return;
    }
    if (!feed(buffer.data(), n)) co_return;
    if (n == buffer.size() && buffer.size() < kReadBufferSize)
      std::vector<std::uint8_t>(kReadBufferSize).swap(buffer);
  }
}

bool Connection::feed(const std::uint8_t* data, std::size_t size) {
  const ssize_t rv = nghttp2_session_mem_recv(session_, data, size);
  // Swapped with the list of the previous receive, so that neither grows its storage anew every time.
  starting_.swap(starts_);
  if (rv < 0) {
    starting_.clear();
    fail(HttpError::protocol(fmt::format("HTTP/2: {}", nghttp2_strerror(static_cast<int>(rv)))));
    hard_close_ = true;
    stream_.close();
    wake_writer();
    return false;
  }
  for (auto& s : starting_) {
    if (!s->closed) start_stream(std::move(s));
  }
  starting_.clear();
  wake_writer();
  return true;
}

asio::awaitable<void> Connection::write_loop() {
  // However the writer ends (cancellation included), the reader must not stay blocked on the socket.
  struct CloseOnExit {
    Connection* c;
    ~CloseOnExit() {
      c->finished_ = true;
      c->stream_.close();
    }
  } close_on_exit{this};
  std::string& out = out_;
  bool idle_close = false;
  for (;;) {
    if (hard_close_) break;
    for (;;) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        fail(HttpError::protocol(fmt::format("HTTP/2: {}", nghttp2_strerror(static_cast<int>(n)))));
        hard_close_ = true;
        break;
      }
      // DATA frames went into `out` during the call; n == 0 also ends a batch that they filled.
      if (n == 0) break;
      // One allocation for the usual flush of a few frames, rather than one per doubling.
      if (out.empty()) out.reserve(std::max(static_cast<std::size_t>(n), kWriteReserve));
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      if (out.size() >= kWriteBatch) break;
    }
    if (hard_close_) break;
    // The streams closed so far have their last frames in `out` or in a write already done.
    // (Swapped, not moved: each list keeps its storage for the next batch.)
    flushing_.swap(closed_unflushed_);
    if (!out.empty()) {
      // A full batch has more behind it: it leaves in whole TLS records, and the few bytes past the last
      // whole one (DATA frames are 9 bytes longer than a record holds) open the next batch rather than
      // going out as a record, and a socket write, of their own. Not when they may hold a stream's last
      // frame, whose delivery the closed streams wait for.
      std::size_t take = out.size();
      if (take >= kWriteBatch && flushing_.empty()) take -= take % kTlsRecordPlaintext;
      auto [ec, written] = co_await asio::async_write(stream_, asio::buffer(out.data(), take),
                                                      asio::as_tuple(asio::use_awaitable));
      (void)written;
      if (ec) {
        fail(HttpError::io(ec.message()));
        hard_close_ = true;
        break;
      }
      out.erase(0, take);
      mark_flushed(flushing_);
      continue;
    }
    mark_flushed(flushing_);
    if (reading_done_) break;
    if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) {
      idle_close = true;
      break;
    }
    // Nothing to send: give the batch buffer back while waiting, it matters per idle connection.
    std::string().swap(out);
    writer_waiting_ = true;
    co_await writer_signal_.wait(strand_);
    writer_waiting_ = false;
  }

  if (idle_close) {
    // The session is over (GOAWAY exchanged, no stream open): half-close, then let the reader drain
    // what the client still sends until it closes too, for a bounded time.
    co_await stream_.async_shutdown_send(asio::as_tuple(asio::use_awaitable));
    if (!reading_done_) {
      linger_timer_.expires_after(settings_.linger_time);
      co_await linger_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
}

void Connection::begin_graceful() {
  if (finished_ || graceful_) return;
  graceful_ = true;
  // First a GOAWAY that admits every stream, so requests already on their way are not lost; after one
  // round trip the final GOAWAY names the last stream that will be served.
  nghttp2_submit_shutdown_notice(session_);
  nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, kShutdownPingData);
  std::weak_ptr<Connection> weak = shared_from_this();
  goaway_timer_.expires_after(settings_.shutdown_ping_wait);
  goaway_timer_.async_wait(asio::bind_executor(strand_, [weak](boost::system::error_code ec) {
    if (ec) return;
    if (auto c = weak.lock()) c->send_final_goaway();
  }));
  wake_writer();
}

void Connection::send_final_goaway() {
  if (finished_ || final_goaway_) return;
  final_goaway_ = true;
  goaway_timer_.cancel();
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_NO_ERROR, nullptr, 0);
  wake_writer();
}

void Connection::consume(H2Stream& s, std::size_t size) {
  const std::size_t give = std::min(size, s.in_unconsumed);
  s.in_unconsumed -= give;
  if (give == 0 || finished_ || s.closed) return;
  nghttp2_session_consume(session_, s.id, give);
  wake_writer();
}

void Connection::drop_request_body(H2Stream& s) {
  s.in_body_dropped = true;
  s.in_chunks.clear();
  s.in_trailers.reset();
  consume(s, s.in_unconsumed);
}

int Connection::on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto* c = static_cast<Connection*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  const std::int32_t id = frame->hd.stream_id;
  if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    if (nghttp2_session_find_stream(session, id) == nullptr) return 0;
    auto s = std::make_shared<H2Stream>(id);
    // Room for what a client usually sends plus the fields a proxy adds, so neither the field callbacks
    // nor the forwarding step regrow the list.
    s->headers.reserve(kRequestFieldsReserve);
    c->recent_ = c->streams_.emplace(id, std::move(s)).first->second.get();
  } else if (auto s = c->find_stream(id)) {
    s->header_list_size = 0;
    s->trailers_in_progress.clear();
  }
  return 0;
}

int Connection::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name_data,
                          std::size_t namelen, const std::uint8_t* value_data, std::size_t valuelen,
                          std::uint8_t, void* user) {
  auto* c = static_cast<Connection*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto s = c->find_stream(frame->hd.stream_id);
  if (!s) return 0;
  // The advertised limit is only advice to the client; it is enforced here (the size counts as in
  // SETTINGS_MAX_HEADER_LIST_SIZE: name, value and 32 bytes per field). The stream is reset.
  s->header_list_size += namelen + valuelen + 32;
  if (s->header_list_size > c->settings_.max_header_list_size) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  const std::string_view name(reinterpret_cast<const char*>(name_data), namelen);
  const std::string_view value(reinterpret_cast<const char*>(value_data), valuelen);
  if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
    if (!name.starts_with(':')) s->trailers_in_progress.append(name, value);
    return 0;
  }
  if (name.starts_with(':')) {
    // The length picks the one pseudo-header name to compare with (:method and :scheme share one).
    std::string* target = nullptr;
    switch (name.size()) {
      case 5:
        if (name == ":path") target = &s->path;
        break;
      case 7:
        if (name == ":method") {
          target = &s->method;
        } else if (name == ":scheme") {
          target = &s->scheme;
        }
        break;
      case 10:
        if (name == ":authority") target = &s->authority;
        break;
      default:
        break;
    }
    if (target != nullptr) target->assign(value);
    return 0;
  }
  s->headers.append(name, value);
  return 0;
}

bool Connection::pay_for_frame(const nghttp2_frame& frame) {
  const bool end_stream = (frame.hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  switch (frame.hd.type) {
    case NGHTTP2_HEADERS:
      if (frame.headers.cat == NGHTTP2_HCAT_REQUEST) earn_allowance(kControlPerRequest);
      return true;
    case NGHTTP2_DATA:
      // The payload, padding aside, earned its allowance as it came (on_data_chunk_recv).
      if (end_stream || frame.hd.length > frame.data.padlen) return true;
      break;
    case NGHTTP2_PING:
    case NGHTTP2_SETTINGS:
    case NGHTTP2_WINDOW_UPDATE:
    case NGHTTP2_PRIORITY:
    case NGHTTP2_RST_STREAM:
      break;
    default:
      return true;
  }
  if (--control_allowance_ >= 0) return true;
  if (control_allowance_ == -1) {
    fail(HttpError::protocol("HTTP/2 client flooded the connection with control frames"));
    // GOAWAY, then nothing more is read into the session: what the client still sends is dropped unread.
    nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
    wake_writer();
  }
  return false;
}

int Connection::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* c = static_cast<Connection*>(user);
  if (!c->pay_for_frame(*frame)) return 0;
  const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS: {
      auto s = c->find_stream(frame->hd.stream_id);
      if (!s) break;
      if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        if (end_stream) s->in_end = true;
        c->starts_.push_back(c->streams_.find(frame->hd.stream_id)->second);
      } else if (end_stream) {
        // Trailers: the session only accepts them with END_STREAM.
        if (!s->in_body_dropped && !s->trailers_in_progress.empty())
          s->in_trailers = std::move(s->trailers_in_progress);
        s->trailers_in_progress.clear();
        s->in_end = true;
        s->in_signal.notify();
      }
      break;
    }
    case NGHTTP2_DATA:
      if (end_stream) {
        if (auto s = c->find_stream(frame->hd.stream_id)) {
          s->in_end = true;
          s->in_signal.notify();
        }
      }
      break;
    case NGHTTP2_WINDOW_UPDATE:
      // A stream that found no window waits for one before it pulls its body again.
      if (frame->hd.stream_id == 0) {
        c->wake_pumps();
      } else if (auto s = c->find_stream(frame->hd.stream_id); s && s->out_waiting) {
        s->out_signal.notify();
      }
      break;
    case NGHTTP2_SETTINGS:
      // A new initial window moves every stream's window.
      if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) c->wake_pumps();
      break;
    case NGHTTP2_PING:
      if ((frame->hd.flags & NGHTTP2_FLAG_ACK) != 0 && c->graceful_ &&
          std::memcmp(frame->ping.opaque_data, kShutdownPingData, sizeof kShutdownPingData) == 0) {
        c->send_final_goaway();
      }
      break;
    default:
      break;
  }
  return 0;
}

int Connection::on_data_chunk_recv(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                                   const std::uint8_t* data, std::size_t len, void* user) {
  auto* c = static_cast<Connection*>(user);
  c->earn_by_data(len);
  auto s = c->find_stream(stream_id);
  if (!s || s->in_body_dropped) {
    // Nobody will read it: give the window back at once.
    nghttp2_session_consume(session, stream_id, len);
    return 0;
  }
  s->in_chunks.emplace_back(reinterpret_cast<const char*>(data), len);
  s->in_unconsumed += len;
  s->in_signal.notify();
  return 0;
}

int Connection::on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto* c = static_cast<Connection*>(user);
  if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR) {
    c->fail(HttpError::protocol(
        fmt::format("HTTP/2 connection error: {}", nghttp2_http2_strerror(frame->goaway.error_code))));
    return 0;
  }
  if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
    return 0;
  }
  auto s = c->find_stream(frame->hd.stream_id);
  if (!s) return 0;
  s->response_complete = true;
  // The whole response is out but the client is still sending: ask it to stop without error, or the
  // stream would stay open (and counted) until it has sent a body nobody reads.
  if (!s->in_end) nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
  return 0;
}

int Connection::on_stream_close(nghttp2_session* session, std::int32_t stream_id, std::uint32_t, void* user) {
  auto* c = static_cast<Connection*>(user);
  auto it = c->streams_.find(stream_id);
  if (it == c->streams_.end()) return 0;
  StreamPtr s = std::move(it->second);
  c->streams_.erase(it);
  if (c->recent_ == s.get()) c->recent_ = nullptr;
  s->closed = true;
  // Data still buffered for the body counts against the connection window until given back.
  if (s->in_unconsumed > 0) {
    nghttp2_session_consume_connection(session, s->in_unconsumed);
    s->in_unconsumed = 0;
  }
  s->in_signal.notify();
  s->out_signal.notify();
  if (s->task_running && !s->response_complete) {
    // The client reset the stream (or the connection failed it): stop its service call.
    asio::post(c->strand_, [s] { s->cancel.emit(asio::cancellation_type::terminal); });
  }
  c->closed_unflushed_.push_back(std::move(s));
  c->wake_writer();
  return 0;
}

// How much DATA the next frame of a stream carries; the bytes themselves are written by
// send_response_data straight from the stream's chunks into the batch, rather than being copied into the
// session's frame buffer first and out of it again.
ssize_t Connection::read_response_data(nghttp2_session* session, std::int32_t stream_id, std::uint8_t*,
                                       std::size_t length, std::uint32_t* data_flags,
                                       nghttp2_data_source* source, void*) {
  auto* s = static_cast<H2Stream*>(source->ptr);
  std::size_t ready = 0;
  std::size_t offset = s->out_offset;
  std::size_t i = s->out_head;
  for (; ready < length && i < s->out_chunks.size(); ++i, offset = 0)
    ready += s->out_chunks[i].size() - offset;
  const std::size_t n = std::min(ready, length);
  // The end goes with the frame that takes the last chunk.
  if (n == ready && i == s->out_chunks.size() && s->out_end) {
    *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    if (s->out_trailers) {
      NvList nva(s->out_trailers->size());
      add_sendable_fields(nva, *s->out_trailers);
      if (!nva.empty() && nghttp2_submit_trailer(session, stream_id, nva.data(), nva.size()) == 0)
        *data_flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
    }
  } else if (n == 0) {
    s->out_deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  if (n > 0) *data_flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  return static_cast<ssize_t>(n);
}

int Connection::send_response_data(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd,
                                   std::size_t length, nghttp2_data_source* source, void* user) {
  auto* c = static_cast<Connection*>(user);
  auto* s = static_cast<H2Stream*>(source->ptr);
  c->earn_by_data(length);
  std::string& out = c->out_;
  const std::size_t padding = frame->data.padlen;
  if (out.empty()) out.reserve(kWriteBatch + kFrameHeaderSize + length + padding);
  out.append(reinterpret_cast<const char*>(framehd), kFrameHeaderSize);
  if (padding > 0) out.push_back(static_cast<char>(padding - 1));
  std::size_t copied = 0;
  while (copied < length && s->out_head < s->out_chunks.size()) {
    std::string& front = s->out_chunks[s->out_head];
    const std::size_t n = std::min(length - copied, front.size() - s->out_offset);
    out.append(front, s->out_offset, n);
    copied += n;
    s->out_offset += n;
    if (s->out_offset == front.size()) {
      s->out_held -= front.capacity();
      std::string().swap(front);
      ++s->out_head;
      s->out_offset = 0;
    }
  }
  if (s->out_head == s->out_chunks.size()) {
    s->out_chunks.clear();
    s->out_head = 0;
  }
  // The frame was sized from these chunks, and nothing takes from them in between.
  if (copied != length) return NGHTTP2_ERR_CALLBACK_FAILURE;
  if (padding > 1) out.append(padding - 1, '\0');
  // The pump checks its limit again: a chunk let go, or the window it was waiting for is being used.
  if (s->out_waiting && copied > 0) s->out_signal.notify();
  // A full batch goes to the socket before the session serialises more.
  return out.size() >= kWriteBatch ? NGHTTP2_ERR_PAUSE : 0;
}

void Connection::start_stream(StreamPtr s) {
  if (finished_) return;
  s->task_running = true;
  ++tasks_;
  auto slot = s->cancel.slot();
  // The completion runs on the executor the task was spawned on, the strand: no binding needed.
  asio::co_spawn(strand_, serve_stream(s),
                 asio::bind_cancellation_slot(slot, [self = shared_from_this(), s](std::exception_ptr) {
                   s->task_running = false;
                   if (--self->tasks_ == 0) self->tasks_signal_.notify();
                 }));
}

Request Connection::build_request(const StreamPtr& s) {
  Request request;
  request.method = std::move(s->method);
  request.target = std::move(s->path);
  request.scheme = std::move(s->scheme);
  request.authority = std::move(s->authority);
  request.version = Version::Http2;
  request.headers = std::move(s->headers);
  join_cookies(request.headers);
  if (s->in_end && s->in_chunks.empty() && !s->in_trailers) {
    request.body = empty_body();
  } else {
    request.body =
        std::make_unique<RequestBody>(weak_from_this(), s, strand_, parse_content_length(request.headers));
  }
  return request;
}

asio::awaitable<void> Connection::serve_stream(StreamPtr s) {
  auto self = shared_from_this();
  try {
    Request request = build_request(s);
    const bool head_request = request.method == "HEAD";
    Response response;
    if (names_another_host(request)) {
      // Malformed: routed by one name and answered for the other, such a request could reach a host its
      // authority never named.
      response.status = 400;
      response.body = empty_body();
    } else {
      response = co_await service_(std::move(request));
    }
    if (s->closed || finished_) co_return;
    if (!submit_response(*s, response, head_request)) {
      reset(*s, NGHTTP2_INTERNAL_ERROR);
      co_return;
    }
    if (!s->out_end) co_await pump_body(s, *response.body);
    // The body (and what it holds, such as the request's activity) lives until the stream is over and
    // its last frame has reached the socket. The stream keeps it until then (the writer or the
    // connection's end lets it go), so the task ends here rather than waiting with its frame.
    if (!(s->closed && s->flushed) && !finished_) s->held = std::move(response);
  } catch (...) {
    // The service failed or the stream was cancelled under it.
    if (!s->closed && !finished_) reset(*s, NGHTTP2_INTERNAL_ERROR);
  }
}

bool Connection::submit_response(H2Stream& s, const Response& response, bool head_request) {
  // 1xx answers cannot end an exchange and HTTP/2 has no 101.
  if (response.status < 200 || response.status > 999) return false;
  char status[3];
  std::to_chars(status, status + sizeof status, response.status);
  NvList nva(response.headers.size() + 2);
  nva.push_back(make_nv(":status", std::string_view(status, sizeof status)));
  add_sendable_fields(nva, response.headers);
  // Every response carries a Date: one passed on keeps its own, one of ours gets the time it is sent.
  if (!response.headers.contains("date")) nva.push_back(make_nv("date", http_date_now()));
  const bool no_body = head_request || response.status == 204 || response.status == 304 || !response.body ||
                       response.body->is_end_stream();
  nghttp2_data_provider provider{};
  provider.source.ptr = &s;
  provider.read_callback = &Connection::read_response_data;
  const int rv =
      nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), no_body ? nullptr : &provider);
  if (rv != 0) return false;
  if (no_body) s.out_end = true;
  wake_writer();
  return true;
}

asio::awaitable<void> Connection::pump_body(StreamPtr s, Body& body) {
  for (;;) {
    // A pull asks for at least a few KiB, so that a window that reopens a little at a time is not filled
    // with frames of a few bytes.
    while (!s->closed && !finished_ && s->out_held + kMinimumPull > hold_limit(*s)) {
      compact_front(*s);
      s->out_waiting = true;
      co_await s->out_signal.wait(strand_);
      s->out_waiting = false;
    }
    if (s->closed || finished_) co_return;
    // No more than the stream may hold: a body read from elsewhere then reads no more than that.
    const std::size_t limit = hold_limit(*s);
    body.limit_next_frame(limit - s->out_held);
    // A body held in memory gives its frames without a coroutine each.
    std::optional<FrameResult> ready = body.ready_frame();
    if (!ready) {
      auto awaited = co_await body.next_frame();
      ready.emplace(std::move(awaited));
    }
    FrameResult& frame = *ready;
    if (s->closed || finished_) co_return;
    if (!frame) {
      reset(*s, NGHTTP2_INTERNAL_ERROR);
      co_return;
    }
    if (!frame->has_value()) {
      s->out_end = true;
      resume(*s);
      co_return;
    }
    Frame& f = **frame;
    if (f.is_trailers()) {
      if (!f.trailers->empty()) s->out_trailers = std::move(*f.trailers);
      s->out_end = true;
      resume(*s);
      co_return;
    }
    if (f.data.empty()) continue;
    s->out_held += f.data.capacity();
    s->out_chunks.push_back(std::move(f.data));
    resume(*s);
  }
}

std::size_t Connection::hold_limit(const H2Stream& s) const {
  const std::int32_t stream_window = nghttp2_session_get_stream_remote_window_size(session_, s.id);
  const std::int32_t connection_window = nghttp2_session_get_remote_window_size(session_);
  const std::int32_t window = std::min(stream_window, connection_window);
  // Without a window nothing can be sent: nothing more is pulled until the client opens one.
  if (window <= 0) return 0;
  return std::min(kResponseHighWater, static_cast<std::size_t>(window) + kResponseSlack);
}

void Connection::compact_front(H2Stream& s) {
  // A chunk partly sent holds all its memory while the stream waits: what is left of it, when that is
  // little, is kept in a chunk of its own size instead.
  if (s.out_head >= s.out_chunks.size() || s.out_offset == 0) return;
  std::string& front = s.out_chunks[s.out_head];
  const std::size_t left = front.size() - s.out_offset;
  if (left > front.capacity() / 2) return;
  std::string rest(front, s.out_offset);
  s.out_held -= front.capacity();
  s.out_held += rest.capacity();
  // Swapped, not move-assigned: a rest short enough for the string's inline room would be copied into the
  // old buffer, which would then stay held while counted as let go, and the count would later run below
  // zero and stop the stream for good.
  front.swap(rest);
  s.out_offset = 0;
}

void Connection::wake_pumps() {
  for (auto& [id, s] : streams_)
    if (s->out_waiting) s->out_signal.notify();
}

void Connection::resume(H2Stream& s) {
  if (s.out_deferred) {
    s.out_deferred = false;
    nghttp2_session_resume_data(session_, s.id);
  }
  wake_writer();
}

void Connection::reset(H2Stream& s, std::uint32_t code) {
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, code);
  wake_writer();
}

}  // namespace

asio::awaitable<std::expected<void, HttpError>> serve_http2(AnyStream stream, std::string already_read,
                                                            Http2Settings settings, Service service,
                                                            std::shared_ptr<GracefulShutdown> shutdown) {
  asio::any_io_executor strand = serial_executor(stream.get_executor());
  auto connection = std::make_shared<Connection>(std::move(stream), strand, std::move(service), settings);
  if (auto started = connection->start(); !started) co_return std::unexpected(started.error());
  try {
    co_return co_await asio::co_spawn(strand, connection->run(std::move(already_read), std::move(shutdown)),
                                      asio::use_awaitable);
  } catch (...) {
    co_return std::unexpected(HttpError::closed("HTTP/2 connection dropped"));
  }
}

}  // namespace tolvane::http
