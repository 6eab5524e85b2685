// The HTTP/2 server against independent clients (curl, nghttp, h2load) over real loopback sockets.
#include "../src/h2_server.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <tolvane/harness/h2.hpp>
#include <tolvane/http/executor.hpp>

namespace {

namespace asio = boost::asio;
using namespace tolvane::http;
using namespace std::chrono_literals;

struct CommandResult {
  int status = -1;
  std::string output;
};

// Runs a client program to its end (bounded by `timeout`), stdout and stderr together; `heard` sees the
// output as it grows.
CommandResult run(
    const std::string& command,
    const std::function<void(const std::string&)>& heard = [](const std::string&) {}) {
  CommandResult result;
  FILE* pipe = ::popen(("timeout 60 " + command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  for (ssize_t n = 0; (n = ::read(::fileno(pipe), buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    result.output.append(buffer, static_cast<std::size_t>(n));
    heard(result.output);
  }
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// A body of `chunks` data frames of `chunk_size` bytes (chunk i filled with 'a' + i % 26), then optional
// trailers, failing instead of yielding frame `fail_at` when set.
class PatternBody final : public Body {
 public:
  PatternBody(std::size_t chunks, std::size_t chunk_size, std::optional<HeaderMap> trailers = std::nullopt,
              std::optional<std::size_t> fail_at = std::nullopt)
      : chunks_(chunks), chunk_size_(chunk_size), trailers_(std::move(trailers)), fail_at_(fail_at) {}

  asio::awaitable<FrameResult> next_frame() override {
    if (fail_at_ && next_ == *fail_at_) co_return std::unexpected(HttpError::io("upstream went away"));
    if (next_ < chunks_) {
      std::string data(chunk_size_, static_cast<char>('a' + next_ % 26));
      ++next_;
      co_return std::optional<Frame>{Frame::of_data(std::move(data))};
    }
    if (trailers_) {
      auto trailers = std::move(*trailers_);
      trailers_.reset();
      co_return std::optional<Frame>{Frame::of_trailers(std::move(trailers))};
    }
    co_return std::optional<Frame>{};
  }

  static std::string expected(std::size_t chunks, std::size_t chunk_size) {
    std::string all;
    for (std::size_t i = 0; i < chunks; ++i)
      all.append(chunk_size, static_cast<char>('a' + i % 26));
    return all;
  }

 private:
  std::size_t chunks_;
  std::size_t chunk_size_;
  std::optional<HeaderMap> trailers_;
  std::optional<std::size_t> fail_at_;
  std::size_t next_ = 0;
};

Response text_response(std::uint16_t status, std::string text) {
  Response response;
  response.status = status;
  response.headers.append("content-type", "text/plain");
  response.body = full_body(std::move(text));
  return response;
}

// Sets a flag when destroyed: shows that a service call was unwound rather than left behind.
struct UnwindFlag {
  std::atomic<bool>* flag;
  ~UnwindFlag() { flag->store(true); }
};

struct ServerOptions {
  // Read the connection preface before serving, as the protocol detection does, and hand it over.
  bool detect_preface = false;
  // Serve beside a timer that drop_connections() fires, cancelling the serving coroutine.
  bool droppable = false;
  // Accept each socket onto a strand of its own, as the proxy's listeners do.
  bool socket_on_strand = false;
  int threads = 2;
  // Declare the context run by one thread (threads must then be 1): connections get no strand.
  bool single_threaded = false;
  Http2Settings http2;
};

// One test server: an acceptor on 127.0.0.1 serving every connection with serve_http2 on a pool of
// threads, so the strand discipline of the server is exercised.
class TestServer {
 public:
  explicit TestServer(Service service, ServerOptions options = {})
      : options_(options),
        service_(std::move(service)),
        acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    if (options_.single_threaded) declare_single_threaded(io_);
    asio::co_spawn(io_, accept_loop(), asio::detached);
    for (int i = 0; i < options_.threads; ++i)
      threads_.emplace_back([this] { io_.run(); });
  }

  ~TestServer() {
    asio::post(io_, [this] { acceptor_.close(); });
    // Every connection should have ended by now; a stuck one must not hang the test program.
    wait_until_idle(10s);
    io_.stop();
    for (auto& thread : threads_)
      thread.join();
  }

  [[nodiscard]] std::string url(const std::string& path = "/") const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }

  bool wait_until_idle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return active_ == 0; });
  }

  // The results of the connections that have ended, in order.
  std::vector<std::expected<void, HttpError>> results() {
    std::lock_guard lock(mutex_);
    return results_;
  }

  void drop_connections() {
    asio::post(io_, [this] {
      std::lock_guard lock(mutex_);
      for (auto& timer : drop_timers_)
        timer->cancel();
    });
  }

  void begin_shutdown() {
    std::lock_guard lock(mutex_);
    for (auto& shutdown : shutdowns_)
      shutdown->begin();
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      // Accepted onto a strand when asked, else onto the context's own executor. (Chosen before the
      // co_await: g++ 12 mishandles temporaries of a conditional inside a co_await expression.)
      asio::any_io_executor target = io_.get_executor();
      if (options_.socket_on_strand) target = asio::make_strand(io_);
      auto [ec, socket] = co_await acceptor_.async_accept(target, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto shutdown = std::make_shared<GracefulShutdown>();
      {
        std::lock_guard lock(mutex_);
        ++active_;
        shutdowns_.push_back(shutdown);
      }
      // A socket on a strand is served from that strand, as the proxy serves its connections.
      asio::any_io_executor executor = io_.get_executor();
      if (options_.socket_on_strand) executor = socket.get_executor();
      asio::co_spawn(executor, serve_one(std::move(socket), shutdown), asio::detached);
    }
  }

  asio::awaitable<void> serve_one(asio::ip::tcp::socket socket, std::shared_ptr<GracefulShutdown> shutdown) {
    using namespace asio::experimental::awaitable_operators;
    std::string already_read;
    if (options_.detect_preface) {
      already_read.resize(24);
      auto [ec, n] =
          co_await asio::async_read(socket, asio::buffer(already_read), asio::as_tuple(asio::use_awaitable));
      if (ec) already_read.clear();
    }
    std::expected<void, HttpError> result;
    auto serving = serve_http2(make_tcp_stream(std::move(socket)), std::move(already_read), options_.http2,
                               service_, shutdown);
    if (options_.droppable) {
      auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                        asio::steady_timer::time_point::max());
      {
        std::lock_guard lock(mutex_);
        drop_timers_.push_back(timer);
      }
      auto outcome = co_await (std::move(serving) || timer->async_wait(asio::as_tuple(asio::use_awaitable)));
      if (outcome.index() == 0) {
        result = std::get<0>(std::move(outcome));
      } else {
        result = std::unexpected(HttpError::timed_out("dropped by the test"));
      }
    } else {
      result = co_await std::move(serving);
    }
    std::lock_guard lock(mutex_);
    results_.push_back(std::move(result));
    --active_;
    changed_.notify_all();
  }

  ServerOptions options_;
  Service service_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int active_ = 0;
  std::vector<std::expected<void, HttpError>> results_;
  std::vector<std::shared_ptr<GracefulShutdown>> shutdowns_;
  std::vector<std::shared_ptr<asio::steady_timer>> drop_timers_;
};

// A temporary file removed at the end of the test.
struct TempFile {
  std::filesystem::path path;
  explicit TempFile(const std::string& contents = {}) {
    char name[] = "/tmp/tv-h2-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd >= 0) ::close(fd);
    path = name;
    std::ofstream(path, std::ios::binary) << contents;
  }
  ~TempFile() {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
  [[nodiscard]] std::string read() const {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

std::uint64_t fnv1a(std::string_view data, std::uint64_t hash = 1469598103934665603ULL) {
  for (unsigned char c : data) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  return hash;
}

namespace h2 = tolvane::harness::h2;
using h2::Type;

std::uint32_t goaway_last_stream(const h2::Frame& frame) {
  return h2::read_u32(frame.payload) & 0x7fffffffu;
}

std::string request_block(std::string_view method, std::string_view path) {
  return h2::request_block(method, path, "127.0.0.1");
}

// The harness's frame client: blocking, each read bounded by its timeout. The WINDOW_UPDATE with which the
// server opens its connection window to 1 MiB is passed over by read_until.
class RawClient : public h2::Client {
 public:
  using h2::Client::Client;

  void timeout(std::chrono::milliseconds limit) { set_timeout(limit); }

  std::optional<h2::Frame> read_until(Type type) {
    for (;;) {
      auto frame = read_frame();
      if (!frame) return std::nullopt;
      if (frame->type == Type::WindowUpdate && frame->stream == 0 && h2::read_u32(frame->payload) == 983041)
        continue;
      if (frame->type == type) return frame;
    }
  }
};

// Answers with what it was given: the request's parts, one header per line.
asio::awaitable<Response> echo_service(Request request) {
  auto body = co_await collect_body(*request.body, 1 << 20);
  std::string text = fmt::format("method={}\ntarget={}\nscheme={}\nauthority={}\nhttp2={}\nupgrade={}\n",
                                 request.method, request.target, request.scheme, request.authority,
                                 request.version == Version::Http2, request.upgrade != nullptr);
  for (const auto& field : request.headers)
    text += fmt::format("{}: {}\n", field.name, field.value);
  text += fmt::format("body={}\n", body ? *body : "error: " + body.error().display());
  Response response = text_response(200, std::move(text));
  response.headers.append("x-served-by", "h2");
  co_return response;
}

TEST(H2Server, AdvertisesItsSettingsRaisesTheConnectionWindowAndSendsNoPings) {
  TestServer server(echo_service);
  auto result = run("nghttp -v " + server.url("/"));
  ASSERT_EQ(result.status, 0) << result.output;
  const auto& out = result.output;
  EXPECT_NE(out.find("recv SETTINGS frame <length=24, flags=0x00, stream_id=0>"), std::string::npos) << out;
  EXPECT_NE(out.find("[SETTINGS_MAX_CONCURRENT_STREAMS(0x03):200]"), std::string::npos) << out;
  EXPECT_NE(out.find("[SETTINGS_INITIAL_WINDOW_SIZE(0x04):1048576]"), std::string::npos) << out;
  EXPECT_NE(out.find("[SETTINGS_MAX_FRAME_SIZE(0x05):16384]"), std::string::npos) << out;
  EXPECT_NE(out.find("[SETTINGS_MAX_HEADER_LIST_SIZE(0x06):16384]"), std::string::npos) << out;
  // 65535 + 983041 = 1048576 for the connection.
  EXPECT_NE(out.find("recv WINDOW_UPDATE frame <length=4, flags=0x00, stream_id=0>\n"
                     "          (window_size_increment=983041)"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("recv PING"), std::string::npos) << out;
}

TEST(H2Server, HandsTheRequestToTheServiceWithItsParts) {
  // Served from the first byte, and after a detection that already read the connection preface.
  for (bool detect : {false, true}) {
    SCOPED_TRACE(detect ? "preface read by the detection" : "preface read by the server");
    TestServer server(echo_service, ServerOptions{.detect_preface = detect});
    TempFile body("hello body");
    auto result = run(fmt::format(
        "curl -s -S -i --http2-prior-knowledge -H 'X-Test: One' -H 'Cookie: a=1' -H 'Cookie: b=2' "
        "--data-binary @{} '{}'",
        body.path.string(), server.url("/echo?q=1")));
    ASSERT_EQ(result.status, 0) << result.output;
    const auto& out = result.output;
    EXPECT_NE(out.find("HTTP/2 200"), std::string::npos) << out;
    EXPECT_NE(out.find("x-served-by: h2"), std::string::npos) << out;
    EXPECT_NE(out.find("method=POST\n"), std::string::npos) << out;
    EXPECT_NE(out.find("target=/echo?q=1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("scheme=http\n"), std::string::npos) << out;
    EXPECT_NE(out.find(fmt::format("authority=127.0.0.1:{}\n", server.port())), std::string::npos) << out;
    EXPECT_NE(out.find("http2=true\nupgrade=false\n"), std::string::npos) << out;
    EXPECT_NE(out.find("x-test: One\n"), std::string::npos) << out;
    // Pseudo-headers stay out of the map; split cookies are joined into one field.
    EXPECT_EQ(out.find("\n:"), std::string::npos) << out;
    EXPECT_NE(out.find("cookie: a=1; b=2\n"), std::string::npos) << out;
    EXPECT_NE(out.find("body=hello body\n"), std::string::npos) << out;
    // The service set no Date: the server adds one.
    EXPECT_NE(out.find("\ndate: "), std::string::npos) << out;
    ASSERT_TRUE(server.wait_until_idle(5s));
    auto results = server.results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].has_value()) << results[0].error().display();
  }
}

TEST(H2Server, RunsManyStreamsAtOnceEachAsItsOwnTask) {
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  TestServer server([&](Request) -> asio::awaitable<Response> {
    const int now = ++running;
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    co_await sleep_for(20ms);
    --running;
    co_return text_response(200, "ok");
  });
  auto result = run(fmt::format("h2load -n 400 -c 2 -m 100 {}", server.url("/")));
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_NE(result.output.find("400 succeeded, 0 failed, 0 errored"), std::string::npos) << result.output;
  // With 100 streams in flight per connection, the service calls overlap.
  EXPECT_GE(most.load(), 50) << result.output;
}

TEST(H2Server, ServesASocketThatAlreadyHasAStrandOnAPoolOfThreads) {
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  TestServer server(
      [&](Request request) -> asio::awaitable<Response> {
        const int now = ++running;
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        co_await sleep_for(5ms);
        --running;
        co_return text_response(200, request.target);
      },
      ServerOptions{.socket_on_strand = true, .threads = 4});
  auto result = run(fmt::format("h2load -n 2000 -c 4 -m 50 {}", server.url("/s")));
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_NE(result.output.find("2000 succeeded, 0 failed, 0 errored"), std::string::npos) << result.output;
  EXPECT_GE(most.load(), 25) << result.output;
  ASSERT_TRUE(server.wait_until_idle(5s));
  for (const auto& outcome : server.results())
    EXPECT_TRUE(outcome.has_value()) << outcome.error().display();
}

TEST(H2Server, ServesOnAContextRunByOneThreadWithoutAStrand) {
  TestServer server(
      [&](Request request) -> asio::awaitable<Response> {
        co_await sleep_for(1ms);
        co_return text_response(200, request.target);
      },
      ServerOptions{.threads = 1, .single_threaded = true});
  auto result = run(fmt::format("h2load -n 2000 -c 4 -m 50 {}", server.url("/s")));
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_NE(result.output.find("2000 succeeded, 0 failed, 0 errored"), std::string::npos) << result.output;
  ASSERT_TRUE(server.wait_until_idle(5s));
  for (const auto& outcome : server.results())
    EXPECT_TRUE(outcome.has_value()) << outcome.error().display();
}

TEST(H2Server, LeavesOutResponseFieldsThatHttp2CannotCarry) {
  struct Field {
    const char* name;
    const char* value;
    bool sent;
  };
  const Field fields[] = {
      {"connection", "close", false},
      {"keep-alive", "timeout=5", false},
      {"proxy-connection", "keep-alive", false},
      {"transfer-encoding", "chunked", false},
      {"upgrade", "h2c", false},
      {"te", "gzip", false},
      {"te", "trailers", true},
      {"bad name", "space in the name", false},
      {"x-cr", "a\rb", false},
      {"x-lf", "a\nb", false},
      // Longer values, the line break inside the second eight bytes or after the last whole eight; a tab
      // and bytes above 0x7f pass.
      {"x-cr-long", "abcdefghij\rklmnopq", false},
      {"x-lf-late", "abcdefghijklmnop\nq", false},
      {"x-tab-long", "sixteen\tbytes and more", true},
      {"x-high-bytes", "caf\xc3\xa9 au lait, and more", true},
      // Names as long as the refused ones, and one of every token character.
      {"ab", "two", true},
      {"x-ten-char", "ten", true},
      {"x-seventeen-chars", "seventeen", true},
      {"x-tokens!#$%&'*+.^_`|~09az", "tokens", true},
  };
  // As any service sets them, and as an upstream's answer read by our HTTP/1.1 parser carries them
  // (marked as checked: only the fields that parser takes).
  for (const bool checked : {false, true}) {
    SCOPED_TRACE(checked ? "read by our parser" : "set by a service");
    TestServer server([&](Request) -> asio::awaitable<Response> {
      Response response = text_response(200, "fields");
      for (const Field& field : fields) {
        if (!checked) {
          response.headers.append(field.name, field.value);
        } else if (is_valid_header_name(field.name) && is_valid_header_value(field.value)) {
          response.headers.append_checked(field.name, field.value);
        }
      }
      co_return response;
    });
    auto result = run(fmt::format("curl -s -S -i --http2-prior-knowledge {}", server.url("/")));
    ASSERT_EQ(result.status, 0) << result.output;
    const auto& out = result.output;
    EXPECT_NE(out.find("HTTP/2 200"), std::string::npos) << out;
    EXPECT_NE(out.find("fields"), std::string::npos) << out;
    for (const Field& field : fields) {
      SCOPED_TRACE(field.name);
      const std::string line = fmt::format("\n{}: {}\r\n", field.name, field.value);
      EXPECT_EQ(out.find(line) != std::string::npos, field.sent) << out;
    }
    EXPECT_EQ(out.find("\nx-cr:"), std::string::npos) << out;
    EXPECT_EQ(out.find("\nx-lf:"), std::string::npos) << out;
    EXPECT_EQ(out.find("\nbad name:"), std::string::npos) << out;
  }
}

TEST(H2Server, PullsALargeRequestBodyUnderFlowControl) {
  std::string payload(5 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i)
    payload[i] = static_cast<char>('A' + (i * 7) % 53);
  std::atomic<std::size_t> first_frame{0};
  TestServer server([&](Request request) -> asio::awaitable<Response> {
    // Nothing is pulled for a while: the client may only send what the windows allow meanwhile.
    co_await sleep_for(300ms);
    std::size_t total = 0;
    std::uint64_t hash = 1469598103934665603ULL;
    for (;;) {
      auto frame = co_await request.body->next_frame();
      if (!frame) co_return text_response(500, frame.error().display());
      if (!frame->has_value()) break;
      if (first_frame == 0) first_frame = (*frame)->data.size();
      total += (*frame)->data.size();
      hash = fnv1a((*frame)->data, hash);
    }
    co_return text_response(200, fmt::format("{} {:x}", total, hash));
  });
  TempFile body(payload);
  // Not curl: the HTTP/2 upload of Debian 12's curl (7.88) has faults of its own when its socket takes no
  // more for a moment, fixed in later releases; on a busy machine it gave up with "(55) Failed sending data
  // to the peer" and no word of the server. nghttp sends the body under the same flow control.
  auto result = run(fmt::format("nghttp -d {} {}", body.path.string(), server.url("/upload")));
  ASSERT_EQ(result.status, 0) << result.output << "\nserver: " << [&] {
    server.wait_until_idle(5s);
    std::string ends;
    for (const auto& end : server.results())
      ends += end ? "ended; " : end.error().display() + "; ";
    return ends;
  }();
  EXPECT_EQ(result.output, fmt::format("{} {:x}", payload.size(), fnv1a(payload)));
  EXPECT_GT(first_frame.load(), 0u);
  EXPECT_LE(first_frame.load(), 1048576u);
}

TEST(H2Server, StreamsALargeResponseWhole) {
  constexpr std::size_t kChunks = 256;
  constexpr std::size_t kChunkSize = 65536;
  TestServer server([&](Request) -> asio::awaitable<Response> {
    Response response;
    response.body = std::make_unique<PatternBody>(kChunks, kChunkSize);
    co_return response;
  });
  TempFile out;
  auto result =
      run(fmt::format("curl -s -S --http2-prior-knowledge -o {} {}", out.path.string(), server.url("/")));
  ASSERT_EQ(result.status, 0) << result.output;
  const std::string received = out.read();
  ASSERT_EQ(received.size(), kChunks * kChunkSize);
  EXPECT_TRUE(received == PatternBody::expected(kChunks, kChunkSize));
}

TEST(H2Server, SendsResponseTrailersAndDeliversRequestTrailers) {
  std::mutex mutex;
  std::string seen;
  TestServer server([&](Request request) -> asio::awaitable<Response> {
    std::string log;
    for (;;) {
      auto frame = co_await request.body->next_frame();
      if (!frame || !frame->has_value()) break;
      if ((*frame)->is_trailers()) {
        for (const auto& field : *(*frame)->trailers)
          log += fmt::format("{}: {}\n", field.name, field.value);
      } else {
        log += fmt::format("data {}\n", (*frame)->data.size());
      }
    }
    {
      std::lock_guard lock(mutex);
      seen = log;
    }
    HeaderMap trailers;
    trailers.append("grpc-status", "0");
    trailers.append("grpc-message", "fine");
    Response response;
    response.headers.append("content-type", "application/grpc");
    response.body = std::make_unique<PatternBody>(2, 100, std::move(trailers));
    co_return response;
  });
  TempFile body("0123456789");
  auto result =
      run(fmt::format("nghttp -v -d {} --trailer 'x-checksum: 42' {}", body.path.string(), server.url("/")));
  ASSERT_EQ(result.status, 0) << result.output;
  const auto& out = result.output;
  const auto data_at = out.find("recv DATA frame");
  const auto trailer_at = out.find(") grpc-status: 0");
  ASSERT_NE(data_at, std::string::npos) << out;
  ASSERT_NE(trailer_at, std::string::npos) << out;
  EXPECT_LT(data_at, trailer_at) << out;
  EXPECT_NE(out.find(") grpc-message: fine"), std::string::npos) << out;
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, "data 10\nx-checksum: 42\n");
}

TEST(H2Server, ResetsTheStreamWhenTheResponseCannotBeCompleted) {
  struct Case {
    const char* name;
    int mode;
  };
  const Case cases[] = {{"body fails after its first frame", 0}, {"service throws", 1}, {"status 101", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int mode = c.mode;
    TestServer server([mode](Request) -> asio::awaitable<Response> {
      if (mode == 1) throw std::runtime_error("service bug");
      Response response;
      if (mode == 2) response.status = 101;
      response.body = std::make_unique<PatternBody>(3, 1000, std::nullopt, 1);
      co_return response;
    });
    auto result = run("nghttp -v " + server.url("/"));
    const auto reset = result.output.find("recv RST_STREAM frame");
    ASSERT_NE(reset, std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("(error_code=INTERNAL_ERROR(0x02))", reset),
              result.output.find('\n', reset) + 11)
        << result.output;
  }
}

TEST(H2Server, GracefulShutdownSendsGoawayAndLetsOpenStreamsFinish) {
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  TestServer server([&](Request) -> asio::awaitable<Response> {
    entered = true;
    while (!release)
      co_await sleep_for(10ms);
    co_return text_response(200, "finished after goaway");
  });
  std::thread shutdown([&] {
    for (int i = 0; i < 500 && !entered; ++i)
      std::this_thread::sleep_for(10ms);
    server.begin_shutdown();
  });
  // The stream finishes once the client has heard both GOAWAY frames (its output is line-buffered, so
  // each frame shows as it arrives); a client that never hears the second lets it finish at its end.
  auto result = run("stdbuf -oL nghttp -v " + server.url("/slow"), [&](const std::string& out) {
    const auto first = out.find("recv GOAWAY");
    if (first != std::string::npos && out.find("recv GOAWAY", first + 1) != std::string::npos) release = true;
  });
  release = true;
  shutdown.join();
  ASSERT_EQ(result.status, 0) << result.output;
  const auto& out = result.output;
  const auto notice = out.find("(last_stream_id=2147483647, error_code=NO_ERROR(0x00)");
  ASSERT_NE(notice, std::string::npos) << out;
  // The final GOAWAY names the open stream as the last one served.
  const auto final_goaway = out.find("recv GOAWAY", notice);
  ASSERT_NE(final_goaway, std::string::npos) << out;
  const auto final_text =
      out.substr(final_goaway, out.find('\n', out.find('\n', final_goaway) + 1) - final_goaway);
  EXPECT_EQ(final_text.find("2147483647"), std::string::npos) << final_text;
  EXPECT_NE(final_text.find("error_code=NO_ERROR(0x00)"), std::string::npos) << final_text;
  const auto response = out.find("finished after goaway");
  ASSERT_NE(response, std::string::npos) << out;
  EXPECT_LT(notice, final_goaway) << out;
  EXPECT_LT(final_goaway, response) << out;
  ASSERT_TRUE(server.wait_until_idle(5s));
  auto results = server.results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].has_value()) << results[0].error().display();
}

TEST(H2Server, AnIdleConnectionEndsCleanlyOnGracefulShutdown) {
  TestServer server(echo_service);
  RawClient client(server.port());
  client.start();
  server.begin_shutdown();
  // The notice GOAWAY admitting every stream, and a PING to measure one round trip.
  std::optional<h2::Frame> notice;
  std::optional<h2::Frame> ping;
  while (!notice || !ping) {
    auto frame = client.read_frame();
    ASSERT_TRUE(frame) << client.log;
    if (frame->type == Type::Goaway) notice = frame;
    if (frame->type == Type::Ping) ping = frame;
  }
  EXPECT_EQ(goaway_last_stream(*notice), 0x7fffffffu);
  client.send_frame(Type::Ping, h2::kAck, 0, ping->payload);
  auto final_goaway = client.read_until(Type::Goaway);
  ASSERT_TRUE(final_goaway) << client.log;
  EXPECT_EQ(goaway_last_stream(*final_goaway), 0u);
  // Then the server half-closes: nothing more arrives.
  EXPECT_FALSE(client.read_until(Type::Data)) << client.log;
  client.close();
  ASSERT_TRUE(server.wait_until_idle(5s));
  auto results = server.results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].has_value()) << results[0].error().display();
}

// A client may have a request on its way when the notice GOAWAY reaches it, and may open one until it
// has read the notice: each such stream is served, and the final GOAWAY names it, whether the final one
// follows the answer to the PING or the PING's wait running out.
TEST(H2Server, StreamsOpenedBeforeTheFinalGoawayAreServed) {
  struct Case {
    const char* name;
    bool answer_ping;
  };
  const Case cases[] = {{"the client answers the PING", true}, {"the PING's wait runs out", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions options;
    options.http2.shutdown_ping_wait = 300ms;
    TestServer server(echo_service, options);
    RawClient client(server.port());
    ASSERT_TRUE(client.start());
    // One stream before the shutdown, answered at once, so the next is not the first the server sees.
    client.send_frame(Type::Headers, h2::kEndHeaders | h2::kEndStream, 1, request_block("GET", "/before"));
    auto first = client.stream_end(1, 5s);
    ASSERT_TRUE(first && first->kind == h2::StreamEnd::Kind::Ended) << client.log;
    server.begin_shutdown();
    std::optional<h2::Frame> notice;
    std::optional<h2::Frame> ping;
    while (!notice || !ping) {
      auto frame = client.read_frame();
      ASSERT_TRUE(frame) << client.log;
      if (frame->type == Type::Goaway) notice = frame;
      if (frame->type == Type::Ping && !frame->has(h2::kAck)) ping = frame;
    }
    EXPECT_EQ(goaway_last_stream(*notice), 0x7fffffffu);
    // Opened after the notice went out, before this client could have heard it.
    client.send_frame(Type::Headers, h2::kEndHeaders | h2::kEndStream, 3, request_block("GET", "/between"));
    if (c.answer_ping) client.send_frame(Type::Ping, h2::kAck, 0, ping->payload);
    std::optional<h2::Frame> final_goaway;
    std::optional<h2::StreamEnd> between;
    std::vector<h2::Frame> frames;
    while (!final_goaway || !between) {
      auto frame = client.read_frame();
      ASSERT_TRUE(frame) << client.log;
      // The final GOAWAY is looked at by itself: the stream's end is read from the other frames.
      if (frame->type == Type::Goaway) {
        final_goaway = frame;
        continue;
      }
      frames.push_back(*frame);
      if (!between) between = h2::stream_end_in(frames, 3);
    }
    EXPECT_EQ(goaway_last_stream(*final_goaway), 3u) << client.log;
    EXPECT_EQ(between->kind, h2::StreamEnd::Kind::Ended) << client.log;
    EXPECT_GT(between->data, 0u) << client.log;
    client.close();
    ASSERT_TRUE(server.wait_until_idle(5s));
    auto results = server.results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].has_value()) << results[0].error().display();
  }
}

TEST(H2Server, OpensTheWindowsOnlyAsTheServicePullsTheBody) {
  std::atomic<bool> release{false};
  TestServer server([&](Request request) -> asio::awaitable<Response> {
    while (!release)
      co_await sleep_for(10ms);
    auto body = co_await collect_body(*request.body, 4 << 20);
    co_return text_response(200, body ? std::to_string(body->size()) : body.error().display());
  });
  RawClient client(server.port());
  client.start();
  client.send_frame(Type::Headers, h2::kEndHeaders, 1, request_block("POST", "/up"));
  // Exactly the stream window: the client may send no more until the server reopens it.
  const std::string chunk(16384, 'z');
  for (int i = 0; i < 64; ++i)
    client.send_frame(Type::Data, 0, 1, chunk);
  client.timeout(400ms);
  EXPECT_FALSE(client.read_until(Type::WindowUpdate)) << "the window reopened before anything was pulled\n"
                                                      << client.log;
  release = true;
  client.timeout(5s);
  bool stream_window = false;
  bool connection_window = false;
  while (!(stream_window && connection_window)) {
    auto update = client.read_until(Type::WindowUpdate);
    ASSERT_TRUE(update) << client.log;
    (update->stream == 1 ? stream_window : connection_window) = true;
  }
  client.send_frame(Type::Data, h2::kEndStream, 1, "tail");
  auto headers = client.read_until(Type::Headers);
  ASSERT_TRUE(headers) << client.log;
  auto data = client.read_until(Type::Data);
  ASSERT_TRUE(data) << client.log;
  EXPECT_EQ(data->payload, std::to_string(64 * 16384 + 4));
}

TEST(H2Server, AClientThatDoesNotReadSlowsTheResponseBody) {
  std::atomic<std::size_t> pulled{0};
  class CountingBody final : public Body {
   public:
    explicit CountingBody(std::atomic<std::size_t>& pulled) : pulled_(pulled) {}
    asio::awaitable<FrameResult> next_frame() override {
      pulled_ += 16384;
      co_return std::optional<Frame>{Frame::of_data(std::string(16384, 'p'))};
    }

   private:
    std::atomic<std::size_t>& pulled_;
  };
  TestServer server([&](Request) -> asio::awaitable<Response> {
    Response response;
    response.body = std::make_unique<CountingBody>(pulled);
    co_return response;
  });
  RawClient client(server.port());
  client.start();
  client.send_frame(Type::Headers, h2::kEndHeaders | h2::kEndStream, 1, request_block("GET", "/endless"));
  // The client's windows stay at 65535 bytes; it never sends WINDOW_UPDATE.
  std::size_t received = 0;
  while (received < 65535) {
    auto data = client.read_until(Type::Data);
    ASSERT_TRUE(data) << client.log;
    received += data->payload.size();
  }
  EXPECT_EQ(received, 65535u);
  std::this_thread::sleep_for(300ms);
  // What the client took, plus what the server may hold ready for it, plus the frame in hand.
  EXPECT_LE(pulled.load(), 65535u + 65536u + 2 * 16384u);
  client.close();
}

TEST(H2Server, ReleasesAResponseBodyOnceItsLastFrameIsWritten) {
  // Sets its flag when destroyed; otherwise the body it wraps.
  class ReleaseFlagBody final : public Body {
   public:
    ReleaseFlagBody(BodyPtr inner, std::atomic<bool>& released)
        : inner_(std::move(inner)), released_(released) {}
    ~ReleaseFlagBody() override { released_ = true; }
    asio::awaitable<FrameResult> next_frame() override { return inner_->next_frame(); }
    bool is_end_stream() const override { return inner_->is_end_stream(); }
    std::optional<std::uint64_t> exact_size() const override { return inner_->exact_size(); }

   private:
    BodyPtr inner_;
    std::atomic<bool>& released_;
  };
  struct Case {
    const char* name;
    bool echo;  // the response body is the request's own, which refers back to its stream
  };
  for (const Case c : {Case{"a body of its own", false}, Case{"the request body echoed", true}}) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> released{false};
    TestServer server([&](Request request) -> asio::awaitable<Response> {
      Response response;
      response.body =
          std::make_unique<ReleaseFlagBody>(c.echo ? std::move(request.body) : full_body("hello"), released);
      co_return response;
    });
    RawClient client(server.port());
    client.start();
    client.send_frame(Type::Headers, h2::kEndHeaders, 1, request_block("POST", "/echo"));
    client.send_frame(Type::Data, h2::kEndStream, 1, "hello");
    std::string received;
    for (;;) {
      auto data = client.read_until(Type::Data);
      ASSERT_TRUE(data) << client.log;
      received += data->payload;
      if ((data->flags & h2::kEndStream) != 0) break;
    }
    EXPECT_EQ(received, "hello");
    // The connection stays open: the body goes once its stream is over, not with the connection.
    for (int i = 0; i < 500 && !released; ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(released.load());
    client.close();
  }
}

TEST(H2Server, DroppingTheConnectionUnwindsEveryStream) {
  struct Case {
    const char* name;
    bool server_drops;  // the serving coroutine is cancelled; otherwise the client goes away
  };
  for (const Case c : {Case{"client goes away", false}, Case{"server drops the connection", true}}) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> unwound[2] = {false, false};
    std::atomic<int> started{0};
    TestServer server(
        [&](Request request) -> asio::awaitable<Response> {
          UnwindFlag guard{&unwound[request.target == "/b" ? 1 : 0]};
          ++started;
          // Waits far longer than the test; only cancellation ends it.
          co_await sleep_for(std::chrono::hours(1));
          co_return text_response(200, request.target);
        },
        ServerOptions{.droppable = true});
    RawClient client(server.port());
    client.start();
    client.send_frame(Type::Headers, h2::kEndHeaders | h2::kEndStream, 1, request_block("GET", "/a"));
    client.send_frame(Type::Headers, h2::kEndHeaders | h2::kEndStream, 3, request_block("GET", "/b"));
    for (int i = 0; i < 1000 && started < 2; ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_EQ(started.load(), 2);
    if (c.server_drops) {
      server.drop_connections();
      // The connection just ends: no frame for the open streams.
      EXPECT_FALSE(client.read_until(Type::Headers)) << client.log;
    }
    client.close();
    ASSERT_TRUE(server.wait_until_idle(5s));
    EXPECT_TRUE(unwound[0].load());
    EXPECT_TRUE(unwound[1].load());
    auto results = server.results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0].has_value());
  }
}

// What a flood of one frame came to: the frames sent until the server's GOAWAY, and that GOAWAY.
struct FloodOutcome {
  std::size_t sent = 0;
  std::optional<h2::Frame> goaway;
};

// Sends `frame` in batches, each followed by a PING whose ACK shows that every reply to the batch has been
// read (a flooding client that reads its replies never lets the server's queue of them fill), until the
// server sends GOAWAY or `limit` frames are out.
FloodOutcome flood(RawClient& client, const std::string& frame, std::size_t limit) {
  constexpr std::size_t kBatch = 100;
  const std::string mark = "tv-mark!";
  FloodOutcome outcome;
  std::string batch;
  for (std::size_t i = 0; i < kBatch; ++i)
    batch += frame;
  batch += h2::frame(Type::Ping, 0, 0, mark);
  while (outcome.sent < limit) {
    // A refused send is the server closing after its GOAWAY, which the reads below still find.
    (void)client.send(batch);
    outcome.sent += kBatch + 1;
    for (;;) {
      auto next = client.read_frame();
      if (!next) return outcome;
      if (next->type == Type::Goaway) {
        outcome.goaway = std::move(next);
        return outcome;
      }
      if (next->type == Type::Ping && next->has(h2::kAck) && next->payload == mark) break;
    }
  }
  return outcome;
}

std::uint32_t goaway_error(const h2::Frame& goaway) {
  return goaway.payload.size() >= 8 ? h2::read_u32(std::string_view(goaway.payload).substr(4)) : 0;
}

constexpr std::uint32_t kEnhanceYourCalm = 0xb;
// The server's allowance of control frames, and the most a flood may send beyond it before the GOAWAY
// is seen (the batch in flight and what one request earns).
constexpr std::size_t kFloodCutBy = 1000 + 2 * 101 + 16;
constexpr std::size_t kFloodLimit = 5000;

// A client that sends control frames as fast as the server answers them, reading every answer, is cut
// off within a bounded count of frames, whatever the frame: GOAWAY ENHANCE_YOUR_CALM. Each flood rides on
// an open request whose body never ends, so that empty DATA has a stream to go to.
TEST(H2Server, EndsAConnectionThatFloodsControlFrames) {
  struct Case {
    const char* name;
    std::string frame;
  };
  const Case cases[] = {
      {"PING", h2::frame(Type::Ping, 0, 0, "flooding")},
      {"SETTINGS", h2::settings()},
      {"WINDOW_UPDATE", h2::window_update(0, 1)},
      {"PRIORITY", h2::frame(Type::Priority, 0, 1, h2::u32(0) + std::string(1, '\x0f'))},
      {"empty DATA", h2::frame(Type::Data, 0, 1, "")},
  };
  TestServer server([](Request request) -> asio::awaitable<Response> {
    auto body = co_await collect_body(*request.body, 1 << 20);
    co_return text_response(200, body ? "whole" : "cut");
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    ASSERT_TRUE(client.start());
    client.send_frame(Type::Headers, h2::kEndHeaders, 1, request_block("POST", "/upload"));
    const FloodOutcome outcome = flood(client, c.frame, kFloodLimit);
    ASSERT_TRUE(outcome.goaway) << "no GOAWAY after " << outcome.sent << " frames";
    EXPECT_EQ(goaway_error(*outcome.goaway), kEnhanceYourCalm);
    EXPECT_LE(outcome.sent, kFloodCutBy);
    client.close();
  }
  ASSERT_TRUE(server.wait_until_idle(5s));
  for (const auto& result : server.results())
    EXPECT_FALSE(result.has_value());
}

// Control frames that come with real work are not a flood: a client that sends more PINGs and PRIORITY
// frames in all than the allowance, but a few per request, is served to the end. What it earned is
// bounded, though: a flood after all those requests is cut off as soon as one on a fresh connection.
TEST(H2Server, ControlFramesThatComeWithRequestsAreNotAFlood) {
  TestServer server([](Request) -> asio::awaitable<Response> { co_return text_response(200, "ok"); });
  RawClient client(server.port());
  ASSERT_TRUE(client.start());
  constexpr std::uint32_t kRequests = 200;
  std::string pings;
  for (int i = 0; i < 8; ++i)
    pings += h2::frame(Type::Ping, 0, 0, "keepaliv");
  for (std::uint32_t i = 0; i < kRequests; ++i) {
    const std::uint32_t stream = 1 + 2 * i;
    ASSERT_TRUE(
        client.send(pings + h2::frame(Type::Priority, 0, stream, h2::u32(0) + std::string(1, '\x0f'))));
    client.send_frame(Type::Headers, h2::kEndHeaders | h2::kEndStream, stream, request_block("GET", "/"));
    auto end = client.stream_end(stream, 5s);
    ASSERT_TRUE(end) << "request " << i;
    ASSERT_EQ(end->kind, h2::StreamEnd::Kind::Ended) << "request " << i << ": " << h2::name_of(end->kind);
  }
  const FloodOutcome outcome = flood(client, h2::frame(Type::Ping, 0, 0, "flooding"), kFloodLimit);
  ASSERT_TRUE(outcome.goaway) << "no GOAWAY after " << outcome.sent << " frames";
  EXPECT_EQ(goaway_error(*outcome.goaway), kEnhanceYourCalm);
  EXPECT_LE(outcome.sent, kFloodCutBy);
}

// A Host field that names another authority than :authority makes the request malformed: it is refused
// with 400 before the service sees it. The same name in another letter case is the same authority.
TEST(H2Server, RefusesARequestWhoseHostDiffersFromItsAuthority) {
  struct Case {
    const char* host;
    std::uint16_t status;
  };
  // Literal :status fields of the static table, as nghttp2 encodes them: 200 and 400.
  const std::map<std::uint16_t, char> indexed_status = {{200, '\x88'}, {400, '\x8c'}};
  for (const Case& c : {Case{"127.0.0.1", 200}, Case{"127.0.0.1:8080", 400}, Case{"other.example", 400}}) {
    SCOPED_TRACE(c.host);
    std::atomic<int> calls{0};
    TestServer server([&](Request) -> asio::awaitable<Response> {
      ++calls;
      co_return text_response(200, "served");
    });
    RawClient client(server.port());
    client.start();
    std::string block = request_block("GET", "/");
    block += '\0';
    block += static_cast<char>(4);
    block += "host";
    block += static_cast<char>(std::string_view(c.host).size());
    block += c.host;
    client.send_frame(Type::Headers, h2::kEndHeaders | h2::kEndStream, 1, block);
    auto headers = client.read_until(Type::Headers);
    ASSERT_TRUE(headers) << client.log;
    ASSERT_FALSE(headers->payload.empty());
    EXPECT_EQ(headers->payload[0], indexed_status.at(c.status));
    EXPECT_EQ(calls.load(), c.status == 200 ? 1 : 0);
  }
}

TEST(H2Server, RefusesAHeaderListOverTheAdvertisedLimit) {
  TestServer server(echo_service);
  auto result = run(fmt::format("nghttp -v -H 'x-big: {}' {}", std::string(17000, 'x'), server.url("/")));
  EXPECT_NE(result.output.find("recv RST_STREAM frame"), std::string::npos) << result.output;
  EXPECT_EQ(result.output.find(") :status:"), std::string::npos) << result.output;
}

TEST(H2Server, H2LoadCompletesWithoutFailures) {
  TestServer server([](Request) -> asio::awaitable<Response> { co_return text_response(200, "hello"); });
  auto result = run(fmt::format("h2load -n 10000 -c 10 -m 10 {}", server.url("/")));
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_NE(result.output.find("10000 succeeded, 0 failed, 0 errored"), std::string::npos) << result.output;
}

}  // namespace
