// The proxy's HTTP serving end to end on loopback sockets: a raw HTTP/1.1 client, the worker's
// serve_http_connection, and a small raw upstream that records what reached it.
#include "serve.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <tolvane/harness/h2.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/harness/http.hpp>
#include <tolvane/http/executor.hpp>
#include <tolvane/http/stream.hpp>

#include "fixtures.hpp"
#include "runtime.hpp"

namespace tolvane::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
namespace h2 = harness::h2;
using testing::addr;

// The raw client and the upstream's requests read HTTP/1.1 messages through the harness.
using Message = harness::HttpMessage;
using harness::RawClient;

std::string get(std::string_view path, std::string_view host, std::string_view extra = "") {
  return fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n{}\r\n", path, host, extra);
}

// ---------------------------------------------------------------------------------------------------------
// The upstream: answers by path and records every request head and body it got.

// The part of /stall-big sent before the stall: far more than any socket buffers hold.
const std::string& stall_big_part() {
  static const std::string kBig(32 << 20, 'x');
  return kBig;
}

class Upstream {
 public:
  Upstream() {
    // Made before any test's clock runs: filling 32 MiB takes more than a second on a busy machine, which
    // the first stalled answer would otherwise spend before its head, past a one-second deadline.
    (void)stall_big_part();
  }
  std::string address() const { return server_.address(); }
  void stop() { server_.stop(); }
  std::vector<Message> received() { return server_.received(); }
  // Called on the upstream's thread with each request head, before its body is read.
  void on_head(std::function<void(const Message&)> callback) { server_.on_head(std::move(callback)); }
  // Stalled answers whose connection has ended (closed by the proxy, or given up after 30 seconds).
  int stalls_closed() const { return stalls_closed_.load(); }

 private:
  bool answer(const Message& m, harness::UpstreamConnection& connection) {
    const std::string path = m.path();
    if (path == "/slow") {
      // The answer comes three seconds late, unless the proxy gives up on it first.
      if (connection.wait_closed(3s)) return false;
    }
    if (path == "/upgrade") {
      if (!connection.send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "x-extra: 1\r\n\r\nearly"))
        return false;
      // Echoes in upper case until the proxy closes its side.
      for (;;) {
        std::string chunk = connection.receive_some(1h);
        if (chunk.empty()) return false;
        for (auto& c : chunk)
          c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (!connection.send(chunk)) return false;
      }
    }
    if (path == "/reset-part") {
      // A head promising far more than follows, part of the body, then a reset in place of the rest: the
      // reset reaches the proxy together with the last bytes. Dissolving the connection (connect to
      // AF_UNSPEC) resets it and keeps the descriptor, which the upstream closes later.
      connection.send("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(1000, 'r'));
      sockaddr unspecified{};
      unspecified.sa_family = AF_UNSPEC;
      (void)::connect(connection.fd(), &unspecified, sizeof unspecified);
      return false;
    }
    if (path == "/stall-body" || path == "/stall-big") {
      // The head at once, then part of the body, then nothing for a long time: only the proxy closing the
      // connection ends the wait early, and that moment is recorded.
      const std::string_view part = path == "/stall-big" ? std::string_view(stall_big_part()) : "xx";
      if (connection.send(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", part.size() * 2)) &&
          connection.send(part))
        connection.wait_closed(30s);
      ++stalls_closed_;
      return false;
    }
    const std::string body = fmt::format("upstream saw {} bytes", m.body.size());
    return connection.send(harness::ScriptedUpstream::answer(
        body,
        "x-tolvane-slot: spoofed\r\nConnection: keep-alive, x-drop\r\nx-drop: 1\r\nKeep-Alive: timeout=5\r\n"
        "x-kept: 1\r\n"));
  }

  std::atomic<int> stalls_closed_{0};
  // Last: its threads answer through the members above.
  harness::ScriptedUpstream server_{
      [this](const Message& m, harness::UpstreamConnection& connection) { return answer(m, connection); }};
};

// The write timeout of the stalled-answer tests, in units: the body's deadline and the write deadline.
constexpr std::uint64_t kStallWriteTimeout = 2;

// What the client of a stalled answer was sent, which tells in what order the deadlines met the answer.
enum class Stall : std::uint8_t {
  // The reply deadline passed before the upstream's head came: a 504, on a connection that goes on.
  Answered504,
  // HTTP/2: the body's deadline reset the stream while the window and the socket had room, and the reset
  // reached the client; once the request is let go no write deadline holds, and the connection goes on.
  StreamReset,
  // The connection ended before the answer was whole: at the body's deadline (HTTP/1.1) or at the write
  // deadline.
  Cut,
};

const char* name_of(Stall stall) {
  switch (stall) {
    case Stall::Answered504:
      return "answered 504";
    case Stall::StreamReset:
      return "stream reset";
    case Stall::Cut:
      return "cut short";
  }
  return "?";
}

// Reads what `client` was sent until it tells which Stall happened, for at most `limit`; none when it
// tells none of them. `account` receives a description of what came, for a failure's message.
std::optional<Stall> stall_outcome(RawClient& client, bool http2, std::chrono::milliseconds limit,
                                   std::string& account) {
  if (!http2) {
    const auto got = client.receive(limit, [](const std::string& bytes) {
      return bytes.starts_with("HTTP/1.1 504") && bytes.ends_with("upstream timed out");
    });
    account = got.bytes.substr(0, 160);
    if (got.bytes.starts_with("HTTP/1.1 504")) return Stall::Answered504;
    // Cut before its head too: the server may take the body's first bytes before it writes the head.
    if (got.ended && (got.bytes.empty() || got.bytes.starts_with("HTTP/1.1 200"))) return Stall::Cut;
    return std::nullopt;
  }
  std::optional<h2::StreamEnd> end;
  const auto got = client.receive(limit, [&](const std::string& bytes) {
    end = h2::stream_end_in(h2::parse_frames(bytes), 1);
    return end.has_value();
  });
  account = h2::describe(got.bytes);
  if (!end && got.ended) return Stall::Cut;
  if (!end) return std::nullopt;
  switch (end->kind) {
    case h2::StreamEnd::Kind::Ended:
      return Stall::Answered504;
    case h2::StreamEnd::Kind::Reset:
      return Stall::StreamReset;
    case h2::StreamEnd::Kind::ConnectionEnded:
      return Stall::Cut;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------------------
// The proxy side: accepts on loopback and serves every connection as a listener of the runtime and kind
// chosen last with `use`, so one test can walk through several snapshots.

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    upstream_.emplace();
    acceptor_.emplace(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port_ = acceptor_->local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    for (int i = 0; i < 2; ++i)
      threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    asio::post(io_, [this] {
      boost::system::error_code ignored;
      acceptor_->close(ignored);
      upstream_->stop();
    });
    work_.reset();
    // Connections still open (an upgrade relay, a stalled upstream) end with the loop.
    std::this_thread::sleep_for(50ms);
    io_.stop();
    for (auto& t : threads_)
      t.join();
  }

  // One public plain listener on 80, a probe and a tunnel listener, a plain route for app.example to the
  // test upstream (slot "blue") and the probe route to the same upstream.
  Snapshot snapshot() {
    Snapshot s;
    s.generation = 1;
    s.listeners = {{addr("0.0.0.0:80"), ListenerKind::Public},
                   {addr("127.0.0.1:9080"), ListenerKind::Probe},
                   {addr("127.0.0.1:9081"), ListenerKind::Tunnel}};
    HttpRoute route;
    route.hostname = "app.example";
    route.path_prefix = "/";
    route.listen_port = 80;
    route.target = Endpoint{addr(upstream_->address().c_str()), "app-1"};
    route.slot = "blue";
    s.http = {route};
    s.probe = ProbeRoute{route.target, "blue"};
    // Thirty seconds on the tests' short unit: no connection idles out unless a test asks for it.
    s.tuning.idle_timeout_seconds = 600;
    return s;
  }

  // Connections accepted from now on are served from `s` as a listener of `listen_port` and `kind`.
  std::shared_ptr<WorkerRuntime> use(Snapshot s, std::uint16_t listen_port = 80,
                                     ListenerKind kind = ListenerKind::Public) {
    auto runtime = build_worker_runtime(std::move(s), testing::kShortSecond);
    EXPECT_TRUE(runtime) << runtime.error().display();
    if (!runtime) return nullptr;
    std::lock_guard lock(mutex_);
    runtime_ = *runtime;
    listen_port_ = listen_port;
    kind_ = kind;
    return runtime_;
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      // As in the worker, each connection's handlers run one at a time, on a strand of its own: the loop has
      // two threads, and a deadline's timer handler must not run beside the serving it cancels.
      const asio::any_io_executor strand = http::serial_executor(io_.get_executor());
      tcp::socket socket(strand);
      auto [ec] = co_await acceptor_->async_accept(socket, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      socket.set_option(tcp::no_delay(true));
      // A small send buffer makes a client that stops reading hold the server back at once.
      if (send_buffer_ > 0) socket.set_option(asio::socket_base::send_buffer_size(send_buffer_));
      const auto remote = socket.remote_endpoint();
      const auto peer =
          *SocketAddress::parse(fmt::format("{}:{}", remote.address().to_string(), remote.port()));
      std::shared_ptr<WorkerRuntime> runtime;
      std::uint16_t listen_port = 0;
      ListenerKind kind{};
      {
        std::lock_guard lock(mutex_);
        runtime = runtime_;
        listen_port = listen_port_;
        kind = kind_;
      }
      asio::co_spawn(strand, serve(std::move(socket), peer, runtime, listen_port, kind), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket, SocketAddress peer, std::shared_ptr<WorkerRuntime> runtime,
                              std::uint16_t listen_port, ListenerKind kind) {
    auto result = co_await serve_http_connection(http::make_tcp_stream(std::move(socket)), peer, runtime,
                                                 listen_port, false, kind);
    std::lock_guard lock(mutex_);
    results_.push_back(result ? std::string("ok") : result.error().display());
  }

  std::vector<std::string> results() {
    std::lock_guard lock(mutex_);
    return results_;
  }

  // One stalled answer asked for with `request` on a new connection whose client reads nothing until the
  // deadlines have passed; judged by what the client was then sent. A connection cut by a deadline must
  // have ended its task (with `cut_result`, when given), no earlier than the deadline; one that goes on
  // must serve the next request. In every case the upstream is let go.
  Stall stall_once(WorkerRuntime& runtime, const std::string& request, bool http2,
                   const std::optional<std::string>& cut_result) {
    const auto within = [](auto done, std::chrono::milliseconds limit = 10s) {
      return harness::wait_until(done, limit);
    };
    // A whole answer first: the stalled request then goes out on the upstream connection it left open,
    // so that the upstream's head comes long before the reply deadline, as it usually does. On a busy
    // machine the short deadlines may cut this answer too; the stalled request then opens a connection
    // of its own, and its outcome is judged all the same.
    const std::size_t warm_before = results().size();
    {
      RawClient warm(port_);
      EXPECT_TRUE(warm.send(get("/warm", "app.example")));
      (void)warm.response();
    }
    EXPECT_TRUE(within([&] { return results().size() == warm_before + 1; }));
    const std::size_t before = results().size();
    const int stalls_before = upstream_->stalls_closed();
    const auto write_timeout = static_cast<int>(kStallWriteTimeout) * testing::kTuningUnit;

    const auto start = std::chrono::steady_clock::now();
    std::optional<RawClient> client;
    client.emplace(port_, RawClient::Options{.receive_buffer = 16 << 10});
    EXPECT_TRUE(client->send(request));
    EXPECT_TRUE(within([&] { return upstream_->stalls_closed() == stalls_before + 1; }))
        << "the upstream connection is still open";
    EXPECT_TRUE(within([&] { return runtime.drain_statuses().empty(); })) << "the upstream is still in use";
    // The write deadline comes a moment after the body's: a connection it ends ends now, before the client
    // reads a byte, which would let the server's writes go on.
    (void)within([&] { return results().size() == before + 1; }, 5 * write_timeout);

    std::string account;
    const auto seen = stall_outcome(*client, http2, 10s, account);
    if (!seen) {
      ADD_FAILURE() << "the client was sent neither a 504, nor a reset, nor a cut answer: " << account;
      return Stall::Cut;
    }
    SCOPED_TRACE(name_of(*seen));
    switch (*seen) {
      case Stall::Cut:
        EXPECT_TRUE(within([&] { return results().size() == before + 1; }))
            << "the connection task still runs; the client was sent: " << account;
        if (cut_result && results().size() == before + 1) {
          EXPECT_EQ(results().back(), *cut_result);
        }
        EXPECT_GE(std::chrono::steady_clock::now() - start, write_timeout);
        return *seen;
      case Stall::StreamReset:
        EXPECT_TRUE(http2) << "an HTTP/1.1 answer has no stream to reset";
        // The write deadline, armed with the head a moment after the body's deadline began to count, may
        // pass before the reset lets the request go: then it has ended the connection.
        if (results().size() == before + 1) {
          EXPECT_EQ(results().back(), "HTTP write deadline exceeded");
          return *seen;
        }
        break;
      case Stall::Answered504:
        EXPECT_EQ(results().size(), before) << "a connection whose answer was whole ended";
        break;
    }
    // Nothing is left in flight: the connection goes on and serves the next request.
    if (http2) {
      h2::Client next(std::move(*client));
      EXPECT_TRUE(next.send_frame(h2::Type::Headers, h2::kEndStream | h2::kEndHeaders, 3,
                                  h2::request_block("GET", "/after", "app.example")));
      const auto ended = next.stream_end(3, 10s);
      if (*seen == Stall::StreamReset && ended && ended->kind == h2::StreamEnd::Kind::ConnectionEnded) {
        // The reset reached the client, but the write deadline passed before the server let the request
        // go: it ended the connection after all.
        EXPECT_TRUE(within([&] { return results().size() == before + 1; }));
        if (results().size() == before + 1) {
          EXPECT_EQ(results().back(), "HTTP write deadline exceeded");
        }
      } else {
        // Answered, or on a busy machine reset at its own short deadline: served either way.
        EXPECT_TRUE(ended && ended->kind != h2::StreamEnd::Kind::ConnectionEnded)
            << "the next request went unanswered: " << (ended ? h2::name_of(ended->kind) : "no end in time");
      }
    } else {
      EXPECT_TRUE(client->send(get("/after", "app.example")));
      const auto next = client->response();
      EXPECT_TRUE(next && (next->status() == 200 || next->status() == 504))
          << "the next request went unanswered";
    }
    // A connection left open ends with its client.
    client.reset();
    EXPECT_TRUE(within([&] { return results().size() == before + 1; }));
    return *seen;
  }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  std::optional<Upstream> upstream_;
  std::optional<tcp::acceptor> acceptor_;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::shared_ptr<WorkerRuntime> runtime_;
  std::uint16_t listen_port_ = 80;
  ListenerKind kind_ = ListenerKind::Public;
  std::atomic<int> send_buffer_{0};
  std::vector<std::string> results_;
};

// The response's headers apart from the framing, persistence and date that the server adds to every
// response.
std::vector<std::pair<std::string, std::string>> answer_headers(const Message& m) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& h : m.headers)
    if (h.first != "content-length" && h.first != "date" && h.first != "connection") out.push_back(h);
  return out;
}

TEST_F(ServeTest, ForwardsWithForwardingHeadersAndTheSlotHeader) {
  auto runtime = use(snapshot());
  RawClient client(port_);
  ASSERT_TRUE(client.send(get("/hello?x=1", "App.Example:80",
                              "X-Forwarded-For: 6.6.6.6\r\nX-Real-IP: 6.6.6.6\r\nConnection: keep-alive, "
                              "x-secret, Host, x-forwarded-host\r\nx-secret: 1\r\nx-other: 2\r\n")));
  auto response = client.response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status(), 200);
  EXPECT_EQ(response->body, "upstream saw 0 bytes");
  EXPECT_EQ(response->header("x-tolvane-slot"), "blue");
  EXPECT_EQ(response->count("x-tolvane-slot"), 1u);
  EXPECT_FALSE(response->header("x-drop"));
  EXPECT_FALSE(response->header("keep-alive"));
  EXPECT_EQ(response->header("x-kept"), "1");

  auto seen = upstream_->received();
  ASSERT_EQ(seen.size(), 1u);
  const Message& up = seen[0];
  EXPECT_EQ(up.start_line, "GET /hello?x=1 HTTP/1.1");
  // Host names the request's target: Connection cannot take it, nor the forwarding fields made from it.
  EXPECT_EQ(up.header("host"), "App.Example:80");
  EXPECT_EQ(up.count("x-forwarded-for"), 1u);
  EXPECT_EQ(up.header("x-forwarded-for"), "127.0.0.1");
  EXPECT_EQ(up.header("x-real-ip"), "127.0.0.1");
  EXPECT_EQ(up.header("x-forwarded-proto"), "http");
  EXPECT_EQ(up.header("x-forwarded-host"), "App.Example:80");
  EXPECT_EQ(up.header("x-forwarded-port"), "80");
  EXPECT_FALSE(up.header("x-secret"));
  EXPECT_EQ(up.header("x-other"), "2");

  // The same connection serves its next request from the generation installed meanwhile.
  Snapshot next = snapshot();
  next.generation = 2;
  next.http[0].slot = "green";
  ASSERT_TRUE(runtime->apply_route_generation(next));
  ASSERT_TRUE(client.send(get("/again", "app.example")));
  auto again = client.response();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->header("x-tolvane-slot"), "green");
}

TEST_F(ServeTest, TunnelRequestsKeepTheirForwardingHeaders) {
  use(snapshot(), 9081, ListenerKind::Tunnel);
  RawClient client(port_);
  ASSERT_TRUE(client.send(get("/t", "app.example", "X-Forwarded-For: 198.51.100.4\r\n")));
  auto response = client.response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status(), 200);
  auto seen = upstream_->received();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("x-forwarded-for"), "198.51.100.4");
  EXPECT_FALSE(seen[0].header("x-real-ip"));
}

using Fields = std::vector<std::pair<std::string, std::string>>;

const Fields kPlainTextPage = {
    {"content-type", "text/plain; charset=utf-8"}, {"cache-control", "no-store"}, {"vary", "Accept"}};

TEST_F(ServeTest, EveryFailureHasItsStatusBodyAndHeaders) {
  struct Case {
    std::string name;
    std::function<void(Snapshot&)> configure;
    std::uint16_t listen_port;
    ListenerKind kind;
    std::string request;
    int status;
    std::string body;
    Fields headers;
  };
  const harness::RefusingPort refusing;
  const std::uint16_t nobody = refusing.port();
  const auto html = "Accept: text/html,application/xhtml+xml;q=0.9\r\n";
  const std::vector<Case> cases = {
      {"invalid host", nullptr, 80, ListenerKind::Public, get("/", "[::1]"), 400, "invalid host", {}},
      {"pattern host", nullptr, 80, ListenerKind::Public, get("/", "*.app.example"), 400, "invalid host", {}},
      {"no route", nullptr, 80, ListenerKind::Public, get("/", "other.example"), 404, "not found", {}},
      {"probe path",
       nullptr,
       9080,
       ListenerKind::Probe,
       get("/readyz/", "app.example"),
       404,
       "not found",
       {}},
      {"no probe route",
       [](Snapshot& s) { s.probe.reset(); },
       9080,
       ListenerKind::Probe,
       get("/readyz", "app.example", html),
       503,
       "no ready upstream",
       {}},
      {"upstream refused",
       [&](Snapshot& s) { s.http[0].target.address = addr(fmt::format("127.0.0.1:{}", nobody).c_str()); }, 80,
       ListenerKind::Public, get("/", "app.example"), 502, "upstream unavailable", kPlainTextPage},
      {"upstream slow", [](Snapshot& s) { s.tuning.write_timeout_seconds = 1; }, 80, ListenerKind::Public,
       get("/slow", "app.example"), 504, "upstream timed out", kPlainTextPage},
      {"body too large",
       [](Snapshot& s) { s.tuning.max_request_body_bytes = 10; },
       80,
       ListenerKind::Public,
       "POST / HTTP/1.1\r\nHost: app.example\r\nContent-Length: 11\r\n\r\nhello world",
       413,
       "request body too large",
       {}},
      {"non-ASCII target",
       nullptr,
       80,
       ListenerKind::Public,
       "GET /caf\xc3\xa9 HTTP/1.1\r\nHost: app.example\r\n\r\n",
       400,
       "invalid target",
       {}},
      {"body late",
       [](Snapshot& s) {
         s.tuning.max_request_body_bytes = 100;
         s.tuning.read_timeout_seconds = 1;
       },
       80,
       ListenerKind::Public,
       "POST / HTTP/1.1\r\nHost: app.example\r\nContent-Length: 11\r\n\r\nhello",
       400,
       "request body failed",
       {}},
      // A streamed body (no body limit) that fails is the client's failure, not the upstream's.
      {"malformed chunk, streamed",
       nullptr,
       80,
       ListenerKind::Public,
       "POST / HTTP/1.1\r\nHost: app.example\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
       400,
       "request body failed",
       {}},
      {"malformed chunk, buffered",
       [](Snapshot& s) { s.tuning.max_request_body_bytes = 100; },
       80,
       ListenerKind::Public,
       "POST / HTTP/1.1\r\nHost: app.example\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
       400,
       "request body failed",
       {}},
      {"body late, streamed",
       [](Snapshot& s) { s.tuning.read_timeout_seconds = 1; },
       80,
       ListenerKind::Public,
       "POST / HTTP/1.1\r\nHost: app.example\r\nContent-Length: 11\r\n\r\nhello",
       408,
       "request body timed out",
       {}},
      // Port 443 with no timeouts set: the read and reply deadlines of 60 seconds, whichever passes first.
      {"body late on 443 by default, streamed",
       [](Snapshot& s) {
         s.listeners.push_back({addr("0.0.0.0:443"), ListenerKind::Public});
         s.http[0].listen_port = 443;
       },
       443,
       ListenerKind::Public,
       "POST / HTTP/1.1\r\nHost: app.example\r\nContent-Length: 11\r\n\r\nhello",
       408,
       "request body timed out",
       {}},
      // The upstream waits for the rest of the body when the reply deadline passes: the client was slow.
      {"body slower than the reply deadline, streamed",
       [](Snapshot& s) { s.tuning.write_timeout_seconds = 1; },
       80,
       ListenerKind::Public,
       "POST / HTTP/1.1\r\nHost: app.example\r\nContent-Length: 11\r\n\r\nhello",
       408,
       "request body timed out",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Snapshot s = snapshot();
    if (c.configure) c.configure(s);
    use(std::move(s), c.listen_port, c.kind);
    RawClient client(port_);
    ASSERT_TRUE(client.send(c.request));
    auto response = client.response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status(), c.status);
    EXPECT_EQ(response->body, c.body);
    EXPECT_EQ(answer_headers(*response), c.headers);
  }
}

// What the worker answers itself carries a Date, says Connection: close when it ends the connection, and
// to a HEAD states the length the GET of the same answer has.
TEST_F(ServeTest, TheWorkersOwnAnswersAreDatedAndFramedAsTheyAreSent) {
  Snapshot s = snapshot();
  s.tuning.max_request_body_bytes = 10;
  const harness::RefusingPort refusing;  // the themed 502
  s.http[0].target.address = addr(fmt::format("127.0.0.1:{}", refusing.port()).c_str());
  use(std::move(s));
  {
    // The rest of a body too large is left unread: the connection ends with the answer, which says so.
    RawClient client(port_);
    ASSERT_TRUE(client.send("POST / HTTP/1.1\r\nHost: app.example\r\nContent-Length: 100000\r\n\r\n" +
                            std::string(100000, 'b')));
    auto refused = client.response();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status(), 413);
    EXPECT_EQ(refused->header("connection"), "close");
    EXPECT_EQ(refused->header("date").value_or("").size(), 29u);
    EXPECT_TRUE(client.closed_within(10s));
  }
  RawClient client(port_);
  const std::string html = "Accept: text/html\r\n";
  ASSERT_TRUE(client.send(get("/", "other.example") + get("/", "app.example", html) +
                          "HEAD / HTTP/1.1\r\nHost: app.example\r\n" + html + "\r\n"));
  auto not_found = client.response();
  ASSERT_TRUE(not_found);
  EXPECT_EQ(not_found->status(), 404);
  EXPECT_EQ(not_found->header("date").value_or("").size(), 29u);
  EXPECT_FALSE(not_found->header("connection"));
  auto page = client.response();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status(), 502);
  EXPECT_GT(page->body.size(), 1000u);
  auto head = client.response(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status(), 502);
  EXPECT_EQ(head->header("content-length"), std::to_string(page->body.size()));
  EXPECT_EQ(head->header("date").value_or("").size(), 29u);
}

TEST_F(ServeTest, AFencedUpstreamGetsTheThemedPage) {
  auto runtime = use(snapshot());
  runtime->fence_incarnation("app-1");
  RawClient client(port_);
  ASSERT_TRUE(client.send(get("/", "app.example", "Accept: text/html\r\n")));
  auto page = client.response();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status(), 503);
  EXPECT_EQ(page->body, *runtime->error_page());
  const Fields html_page = {
      {"content-type", "text/html; charset=utf-8"},
      {"cache-control", "no-store"},
      {"vary", "Accept"},
      {"content-security-policy",
       "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; frame-ancestors 'none'"},
      {"x-content-type-options", "nosniff"}};
  EXPECT_EQ(answer_headers(*page), html_page);

  ASSERT_TRUE(client.send(get("/", "app.example")));
  auto text = client.response();
  ASSERT_TRUE(text);
  EXPECT_EQ(text->status(), 503);
  EXPECT_EQ(text->body, "upstream draining");
  EXPECT_EQ(answer_headers(*text), kPlainTextPage);
  EXPECT_TRUE(upstream_->received().empty());
}

TEST_F(ServeTest, APlainRequestForATlsRouteIsRedirected) {
  Snapshot s = snapshot();
  s.listeners.push_back({addr("0.0.0.0:443"), ListenerKind::Public});
  s.listeners.push_back({addr("0.0.0.0:8443"), ListenerKind::Public});
  s.certificates = {testing::certificate("*.example.com")};
  s.http.push_back(testing::http_route("shop.example.com", "/", 443, true, 80));
  s.http.push_back(testing::http_route("alt.example.com", "/", 8443, true, 80));
  use(std::move(s));
  struct Case {
    std::string host;
    std::string target;
    std::string location;
  };
  const std::vector<Case> cases = {
      {"Shop.Example.COM.:80", "/a/b?c=d", "https://shop.example.com/a/b?c=d"},
      {"alt.example.com", "/", "https://alt.example.com:8443/"},
  };
  for (const auto& c : cases) {
    RawClient client(port_);
    ASSERT_TRUE(client.send(get(c.target, c.host)));
    auto response = client.response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status(), 301);
    EXPECT_EQ(response->body, "");
    EXPECT_EQ(answer_headers(*response), (Fields{{"location", c.location}}));
  }
  EXPECT_TRUE(upstream_->received().empty());
}

TEST_F(ServeTest, TheProbeListenerForwardsReadyzWithAnyQuery) {
  use(snapshot(), 9080, ListenerKind::Probe);
  RawClient client(port_);
  ASSERT_TRUE(client.send(get("/readyz?verbose=1", "app.example")));
  auto response = client.response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status(), 200);
  EXPECT_EQ(response->header("x-tolvane-slot"), "blue");
  auto seen = upstream_->received();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path(), "/readyz?verbose=1");
}

std::string post(std::string_view path, std::size_t declared, std::string_view body) {
  return fmt::format("POST {} HTTP/1.1\r\nHost: app.example\r\nContent-Length: {}\r\n\r\n{}", path, declared,
                     body);
}

TEST_F(ServeTest, ALargeBodyIsSpooledAndSentWithItsLength) {
  Snapshot s = snapshot();
  s.tuning.max_request_body_bytes = 8 << 20;
  s.tuning.request_buffer_bytes = 1 << 20;
  s.tuning.max_spool_bytes = 16 << 20;
  auto runtime = use(std::move(s));
  std::atomic<std::uint64_t> free_while_forwarding{0};
  upstream_->on_head([&](const Message&) { free_while_forwarding = runtime->spool_permits().available(); });
  const std::string body(5 << 20, 'p');
  RawClient client(port_);
  ASSERT_TRUE(client.send(post("/upload", body.size(), body)));
  auto response = client.response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status(), 200);
  EXPECT_EQ(response->body, "upstream saw 5242880 bytes");
  auto seen = upstream_->received();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("content-length"), "5242880");
  EXPECT_FALSE(seen[0].header("transfer-encoding"));
  EXPECT_EQ(seen[0].body, body);
  // While it was on its way upstream, the body held its bytes of the spool quota.
  EXPECT_EQ(free_while_forwarding.load(), (16u << 20) - (5u << 20));
  EXPECT_EQ(runtime->spool_permits().available(), 16u << 20);
}

TEST_F(ServeTest, TwoSpillsOverTheQuotaGiveOneSpoolFull) {
  Snapshot s = snapshot();
  s.tuning.max_request_body_bytes = 4 << 20;
  s.tuning.request_buffer_bytes = 256 << 10;
  s.tuning.max_spool_bytes = 1536 << 10;
  auto runtime = use(std::move(s));
  const std::string mib(1 << 20, 'a');
  // The first upload spills and holds 1 MiB of the quota while its last byte is outstanding.
  RawClient first(port_);
  ASSERT_TRUE(first.send(post("/first", mib.size() + 1, mib)));
  for (int i = 0; i < 200 && runtime->spool_permits().available() > (512u << 10); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(runtime->spool_permits().available(), 512u << 10);

  RawClient second(port_);
  ASSERT_TRUE(second.send(post("/second", mib.size(), mib)));
  auto refused = second.response();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status(), 503);
  EXPECT_EQ(refused->body, "request spool full");
  EXPECT_EQ(answer_headers(*refused), kPlainTextPage);

  ASSERT_TRUE(first.send("b"));
  auto accepted = first.response();
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->status(), 200);
  EXPECT_EQ(accepted->body, "upstream saw 1048577 bytes");
  for (int i = 0; i < 200 && runtime->spool_permits().available() != (1536u << 10); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(runtime->spool_permits().available(), 1536u << 10);
}

TEST_F(ServeTest, AnUpgradeRelaysBothWaysAndCountsAsInFlight) {
  auto runtime = use(snapshot());
  RawClient client(port_);
  ASSERT_TRUE(client.send(get("/upgrade", "app.example", "Connection: Upgrade\r\nUpgrade: websocket\r\n")));
  auto response = client.response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status(), 101);
  EXPECT_EQ(response->header("upgrade"), "websocket");
  EXPECT_EQ(response->header("connection"), "upgrade");
  EXPECT_EQ(response->header("x-tolvane-slot"), "blue");
  EXPECT_EQ(response->header("x-extra"), "1");
  auto seen = upstream_->received();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("connection"), "upgrade");
  EXPECT_EQ(seen[0].header("upgrade"), "websocket");
  // The bytes the upstream sent right behind its 101 come first.
  EXPECT_EQ(client.take(5), "early");
  ASSERT_TRUE(client.send("ping"));
  EXPECT_EQ(client.take(4), "PING");
  EXPECT_EQ(runtime->drain_statuses().at("app-1"), 1u);
  client.shutdown_send();
  EXPECT_TRUE(client.closed_within(10s));
  for (int i = 0; i < 200 && !runtime->drain_statuses().empty(); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(runtime->drain_statuses().empty());
}

// A request waiting for its answer is one use of its upstream in a drain's count, although its request
// body and its answer each hold the use.
TEST_F(ServeTest, ARequestInFlightCountsOnceInTheDrain) {
  auto runtime = use(snapshot());
  std::atomic<int> heads{0};
  upstream_->on_head([&](const Message&) { ++heads; });
  RawClient client(port_);
  ASSERT_TRUE(client.send(get("/slow", "app.example")));
  ASSERT_TRUE(harness::wait_until([&] { return heads.load() == 1; }));
  EXPECT_EQ(runtime->drain_statuses(), (std::map<std::string, std::uint64_t>{{"app-1", 1}}));
  EXPECT_EQ(runtime->fence_incarnation("app-1"), (DrainStatus{"app-1", true, 1}));
  (void)client.response();
  EXPECT_TRUE(harness::wait_until([&] { return runtime->drain_statuses().empty(); }));
}

// Lower bounds of a deadline count from before the test's own first step: the proxy's clock starts later.
TEST_F(ServeTest, AnIdleConnectionIsClosedAfterTheIdleTimeout) {
  Snapshot s = snapshot();
  s.tuning.idle_timeout_seconds = 4;
  use(std::move(s));
  const auto timeout = 4 * testing::kTuningUnit;
  {
    const auto start = std::chrono::steady_clock::now();
    RawClient silent(port_);
    EXPECT_TRUE(silent.closed_within(10s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, timeout);
  }
  RawClient client(port_);
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.send(get("/", "app.example")));
  ASSERT_TRUE(client.response());
  EXPECT_TRUE(client.closed_within(10s));
  EXPECT_GE(std::chrono::steady_clock::now() - asked, timeout);
}

// Between requests a connection waits with nothing of its serving alive; each next request wakes it,
// however its bytes arrive: in pieces, larger than the first read after waking, or two at once.
TEST_F(ServeTest, AnIdleConnectionIsServedAgainHoweverItsNextRequestArrives) {
  use(snapshot());
  RawClient client(port_);
  ASSERT_TRUE(client.send(get("/one", "app.example")));
  auto first = client.response();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status(), 200);

  std::this_thread::sleep_for(50ms);
  const std::string second = get("/two", "app.example");
  ASSERT_TRUE(client.send(second.substr(0, 5)));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(client.send(second.substr(5)));
  auto answer = client.response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status(), 200);

  std::this_thread::sleep_for(50ms);
  const std::string long_value(3000, 'v');
  ASSERT_TRUE(client.send(get("/three", "app.example", "x-long: " + long_value + "\r\n")));
  answer = client.response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status(), 200);

  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(client.send(get("/four", "app.example") + get("/five", "app.example")));
  for (int i = 0; i < 2; ++i) {
    answer = client.response();
    ASSERT_TRUE(answer) << i;
    EXPECT_EQ(answer->status(), 200);
  }

  const auto received = upstream_->received();
  std::vector<std::string> paths;
  for (const auto& m : received)
    paths.push_back(m.path());
  EXPECT_EQ(paths, (std::vector<std::string>{"/one", "/two", "/three", "/four", "/five"}));
  ASSERT_EQ(received.size(), 5U);
  EXPECT_EQ(received[2].header("x-long"), long_value);
  EXPECT_TRUE(results().empty()) << "the connection ended early";
}

// The header read timeout starts again with the first byte of a request on an idle connection.
TEST_F(ServeTest, AHeadBegunOnAnIdleConnectionMustArriveWithinTheReadTimeout) {
  Snapshot s = snapshot();
  s.tuning.read_timeout_seconds = 4;
  use(std::move(s));
  const auto timeout = 4 * testing::kTuningUnit;
  RawClient client(port_);
  ASSERT_TRUE(client.send(get("/", "app.example")));
  ASSERT_TRUE(client.response());
  std::this_thread::sleep_for(timeout * 3 / 2);  // idle longer than the read timeout: no head has begun
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: app"));
  EXPECT_TRUE(client.closed_within(10s));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, timeout);
  EXPECT_LT(waited, 5s);
}

TEST_F(ServeTest, HeadersMustArriveWithinTheReadTimeout) {
  Snapshot s = snapshot();
  s.tuning.read_timeout_seconds = 2;
  use(std::move(s));
  RawClient client(port_);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: app"));
  EXPECT_TRUE(client.closed_within(10s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2 * testing::kTuningUnit);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(ServeTest, AResponseBodyPastItsDeadlineEndsTheConnection) {
  Snapshot s = snapshot();
  s.tuning.write_timeout_seconds = kStallWriteTimeout;
  auto runtime = use(std::move(s));
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    // Unless the reply deadline came before the upstream's head (a 504), the body's deadline cut the
    // response and ended its connection.
    (void)stall_once(*runtime, get("/stall-body", "app.example"), false, std::nullopt);
  }
}

// A connection that its client closes ends at once, however it was served: its task must not outlive it
// (the connection permit goes with the task).
TEST_F(ServeTest, AConnectionEndsWhenItsClientClosesIt) {
  use(snapshot());
  for (const auto& [name, request] :
       {std::pair{"http/1.1", get("/", "app.example")},
        std::pair{"http/2", h2::prior_knowledge_get("/", "app.example", false)}}) {
    SCOPED_TRACE(name);
    const std::size_t before = results().size();
    {
      RawClient client(port_);
      ASSERT_TRUE(client.send(request));
      ASSERT_TRUE(client.take(9).size() == 9);  // some of the answer: the request was served
    }
    for (int i = 0; i < 300 && results().size() == before; ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_EQ(results().size(), before + 1) << "the connection task still runs";
  }
}

// A response whose upstream stalls halfway and whose client stops reading: when its deadline passes, the
// connection (or, on HTTP/2, the stream) is dropped at once, not when the upstream next sends something.
// The upstream's in-flight count falls to 0 and the upstream connection closes; a connection that the
// deadline ended has its task ended, one that goes on serves the next request. Which deadline meets the
// answer first depends on how fast the machine is: each run is judged by what its client was sent.
TEST_F(ServeTest, AStalledResponseIsDroppedWithItsUpstreamAtTheDeadline) {
  struct Case {
    std::string name;
    std::string request;
    // The usual outcome, once the upstream connection is warm.
    Stall usual;
  };
  // The body's deadline counts from before the upstream was asked, the write deadline from its answer:
  // the first passes a moment before the second.
  const std::vector<Case> cases = {
      // The upstream read is in progress when the body's deadline passes.
      {"http/1.1, upstream read pending", get("/stall-body", "app.example"), Stall::Cut},
      // Writes to the client trickle or block until one of the deadlines ends the connection.
      {"http/1.1, client write pending", get("/stall-big", "app.example"), Stall::Cut},
      // The stream is reset at the body's deadline, and the reset reaches the socket at once.
      {"http/2, upstream read pending", h2::prior_knowledge_get("/stall-body", "app.example", false),
       Stall::StreamReset},
      // The client's windows close before the body's deadline: the body is not read any more, and the
      // write deadline drops the connection.
      {"http/2, flow control closed", h2::prior_knowledge_get("/stall-big", "app.example", false),
       Stall::Cut},
      // The stream is reset at the body's deadline, but the reset waits behind the data the client does
      // not read: the write deadline still holds and drops the connection.
      {"http/2, client write pending", h2::prior_knowledge_get("/stall-big", "app.example", true),
       Stall::Cut},
  };
  Snapshot s = snapshot();
  s.tuning.write_timeout_seconds = kStallWriteTimeout;
  auto runtime = use(std::move(s));
  // Small buffers on both sides: a client that stops reading holds the server back after a few dozen
  // KiB, long before the deadline, however slow the machine.
  send_buffer_ = 16 << 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool http2 = c.name.starts_with("http/2");
    const Stall seen =
        stall_once(*runtime, c.request, http2,
                   http2 ? std::optional<std::string>("HTTP write deadline exceeded") : std::nullopt);
    // Not a failure: on a busy machine the other ordering happens, and was judged above by its own rule.
    if (seen != c.usual)
      std::cout << c.name << ": " << name_of(seen) << " rather than " << name_of(c.usual) << std::endl;
  }
}

// An upstream that resets its connection right after part of a promised body: every attempt fails at
// once, as a 502 or as a response cut short (HTTP/1.1: the connection closes; HTTP/2: the stream is reset),
// and no connection or upstream use is left behind. The reset arrives with the last bytes, which a reader
// that stops at "nothing left to read" would never learn of.
TEST_F(ServeTest, AnUpstreamResetWithItsLastBytesFailsTheResponseAtOnce) {
  use(snapshot());
  constexpr int kTries = 200;
  for (const bool http2 : {false, true}) {
    SCOPED_TRACE(http2 ? "http/2" : "http/1.1");
    const std::size_t before = results().size();
    for (int i = 0; i < kTries; ++i) {
      SCOPED_TRACE(i);
      RawClient client(port_);
      if (http2) {
        h2::Client h2_client(std::move(client));
        ASSERT_TRUE(h2_client.send(h2::prior_knowledge_get("/reset-part", "app.example", true)));
        const auto ended = h2_client.stream_end(1, 10s);
        ASSERT_TRUE(ended) << "the stream neither ended nor was reset";
        EXPECT_TRUE(ended->kind != h2::StreamEnd::Kind::Ended || ended->data < 1000000) << ended->data;
      } else {
        ASSERT_TRUE(client.send(get("/reset-part", "app.example")));
        const std::string head = client.take(12);
        ASSERT_EQ(head.size(), 12u) << "no answer";
        if (head != "HTTP/1.1 502") {
          EXPECT_EQ(head, "HTTP/1.1 200");
          ASSERT_TRUE(client.closed_within(10s)) << "the cut response did not end its connection";
        }
      }
    }
    EXPECT_TRUE(harness::wait_until([&] { return results().size() == before + kTries; }, 10s))
        << results().size() - before << " of " << kTries << " connection tasks ended";
  }
  EXPECT_TRUE(harness::wait_until([&] { return runtime_->drain_statuses().empty(); }, 10s))
      << "upstream uses are still counted";
}

// A body declared beyond the limit is refused with 413 at once: the client asking whether to send it is
// never told to continue, and the connection ends without its body being read.
TEST_F(ServeTest, ADeclaredBodyBeyondTheLimitIsRefusedBeforeAContinue) {
  Snapshot s = snapshot();
  s.tuning.max_request_body_bytes = 1000;
  use(std::move(s));
  RawClient client(port_);
  ASSERT_TRUE(
      client.send("POST / HTTP/1.1\r\nHost: app.example\r\nContent-Length: 10000000\r\n"
                  "Expect: 100-continue\r\n\r\n"));
  const auto got =
      client.receive(10s, [](const std::string& bytes) { return bytes.ends_with("request body too large"); });
  EXPECT_TRUE(got.bytes.starts_with("HTTP/1.1 413 ")) << got.bytes;
  EXPECT_TRUE(got.bytes.ends_with("request body too large")) << got.bytes;
  EXPECT_TRUE(client.closed_within(10s)) << "the connection stays open for a body it refused";
  EXPECT_TRUE(upstream_->received().empty());
}

// The status of a response HEADERS block as the worker's HPACK encoder writes the common ones: an indexed
// field of the static table (":status" 200, 204, 206, 304, 400, 404, 500 at indices 8 to 14). Zero for
// any other encoding.
int h2_static_status(std::string_view block) {
  static constexpr std::array<int, 7> kStatuses = {200, 204, 206, 304, 400, 404, 500};
  if (block.empty()) return 0;
  const auto first = static_cast<unsigned char>(block.front());
  if ((first & 0x80) == 0) return 0;
  const unsigned index = first & 0x7f;
  return index >= 8 && index <= 14 ? kStatuses[index - 8] : 0;
}

// A route scoped to a path prefix cannot be left with a dot segment, whatever its spelling and whatever
// the protocol or target form: the upstream would resolve it to a path outside the prefix. Paths that
// merely hold dots still pass.
TEST_F(ServeTest, APathWithADotSegmentIsRefusedOnEveryProtocol) {
  Snapshot s = snapshot();
  s.http[0].path_prefix = "/public/";
  use(std::move(s));
  const std::vector<std::string> escaping = {
      "/public/../internal/secret.txt",
      "/public/%2e%2e/internal/secret.txt",
      "/public/%2E%2E/internal/secret.txt",
      "/public/.%2e/internal/secret.txt",
      "/public/..%2finternal/secret.txt",
      "/public/..%2Finternal/secret.txt",
      "/public/..%5cinternal/secret.txt",
      "/public/..\\internal/secret.txt",
      "/public/%2e%2e%5Cinternal/secret.txt",
      "/public/./../internal/secret.txt",
      "/public/..",
      "/public/.",
      "/public/x/..?q=1",
  };
  const std::vector<std::string> passing = {
      "/public/file.txt", "/public/..file", "/public/a..b/c",    "/public/.well-known/x",
      "/public/...",      "/public/a%2eb",  "/public/x?p=/../y",
  };
  const auto h1_status = [&](const std::string& target) {
    RawClient client(port_);
    EXPECT_TRUE(client.send(get(target, "app.example")));
    const auto response = client.response();
    if (!response) return std::pair(0, std::string());
    return std::pair(response->status(), response->body);
  };
  const auto h2_status = [&](const std::string& path) {
    h2::Client client(port_);
    EXPECT_TRUE(client.start());
    EXPECT_TRUE(client.send_frame(h2::Type::Headers, h2::kEndStream | h2::kEndHeaders, 1,
                                  h2::request_block("GET", path, "app.example")));
    int status = 0;
    std::string body;
    for (;;) {
      const auto frame = client.read_frame();
      if (!frame) break;
      if (frame->stream != 1) continue;
      if (frame->type == h2::Type::Headers && status == 0) status = h2_static_status(frame->payload);
      if (frame->type == h2::Type::Data) body += frame->payload;
      if (frame->has(h2::kEndStream) || frame->type == h2::Type::RstStream) break;
    }
    return std::pair(status, body);
  };
  for (const auto& path : escaping) {
    SCOPED_TRACE(path);
    const std::size_t seen = upstream_->received().size();
    EXPECT_EQ(h1_status(path), std::pair(400, std::string("invalid path"))) << "HTTP/1.1 origin form";
    EXPECT_EQ(h1_status("http://app.example" + path), std::pair(400, std::string("invalid path")))
        << "HTTP/1.1 absolute form";
    EXPECT_EQ(h2_status(path), std::pair(400, std::string("invalid path"))) << "HTTP/2";
    EXPECT_EQ(upstream_->received().size(), seen) << "the upstream was asked";
  }
  for (const auto& path : passing) {
    SCOPED_TRACE(path);
    EXPECT_EQ(h1_status(path).first, 200) << "HTTP/1.1 origin form";
    EXPECT_EQ(h1_status("http://app.example" + path).first, 200) << "HTTP/1.1 absolute form";
    EXPECT_EQ(h2_status(path).first, 200) << "HTTP/2";
  }
}

}  // namespace
}  // namespace tolvane::proxy
