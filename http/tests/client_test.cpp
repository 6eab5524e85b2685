/*
 * Tests the HTTP client over loopback connections against two kinds of upstream. A TestServer with
 * `recording_service` logs what arrived as one line per request and answers with a text built from
 * the request body. ScriptedServer plays raw bytes from its own thread where a test needs faults,
 * closes or exact timing. The client side runs in coroutines, mostly through `send_and_read`, and
 * connection reuse is judged by counting accepted connections. Blocking waits and atomic flags put
 * the script thread and the client in order.
 */
#include <atomic>
#include <deque>
#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <tolvane/harness/harness.hpp>
#include <tolvane/http/body.hpp>
#include <tolvane/http/client.hpp>
#include <tolvane/http/server.hpp>

#include "frames_body.hpp"
#include "http_test_support.hpp"

namespace tolvane::http {
namespace {

using namespace test;

// One accepted connection of the scripted server, read and written with blocking calls.
class RawConnection {
 public:
  // Takes ownership of `fd`; the destructor closes it, which is how a script that returns ends its
  // connection.
  explicit RawConnection(int fd) : fd_(fd) {}
  ~RawConnection() { ::close(fd_); }

  // The next request head and body; none when the client closed first.
  std::optional<bhttp::request<bhttp::string_body>> request() {
    bhttp::request_parser<bhttp::string_body> parser;
    // Without eager parsing, `put` would stop after the head and leave the body for another call.
    parser.eager(true);
    for (;;) {
      // Bytes left over from an earlier read are parsed before `recv` is called, which could
      // otherwise block for data that is already here.
      if (!pending_.empty()) {
        boost::system::error_code ec;
        auto used = parser.put(asio::buffer(pending_), ec);
        // Only what the parser consumed is dropped. The rest stays for the next `request` or
        // `receive`, which share this buffer.
        pending_.erase(0, used);
        // `need_more` just means the message is incomplete and leads on to `recv`; any other error
        // gives up on the connection.
        if (ec && ec != bhttp::error::need_more) return std::nullopt;
        if (parser.is_done()) return parser.release();
        // Progress without an end: the remaining bytes are offered again. When nothing was used,
        // looping here would spin, so control falls through to `recv`.
        if (!ec && used > 0) continue;
      }
      char chunk[16384];
      auto n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return std::nullopt;
      pending_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Loops because the kernel may take part of the bytes. MSG_NOSIGNAL turns a write to a closed
  // peer into an error return instead of a SIGPIPE that would kill the test process; the rest of
  // the bytes is then dropped silently.
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Blocks until `count` bytes are there or the peer closes, so a result shorter than `count`
  // means the connection ended. Surplus bytes stay in `pending_`.
  std::string receive(std::size_t count) {
    while (pending_.size() < count) {
      char chunk[4096];
      auto n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      pending_.append(chunk, static_cast<std::size_t>(n));
    }
    auto out = pending_.substr(0, count);
    pending_.erase(0, out.size());
    return out;
  }

 private:
  int fd_;
  std::string pending_;
};

// A loopback server that runs one script per accepted connection, in order, on its own thread.
class ScriptedServer {
 public:
  using Script = std::function<void(RawConnection&)>;
  // Scripts run one after another, so a second connection is not accepted until the first script
  // has returned. Once the last script is done the thread ends, and further connections are not
  // counted in `accepted_`.
  explicit ScriptedServer(std::vector<Script> scripts) : scripts_(std::move(scripts)), listener_(16) {
    thread_ = std::thread([this] {
      for (auto& script : scripts_) {
        platform::UniqueFd fd = listener_.accept(std::chrono::hours(1));
        // No descriptor means that the wait ran out or the destructor shut the listener down; the
        // remaining scripts are skipped.
        if (!fd) return;
        ++accepted_;
        {
          // `release` passes the descriptor on, so that it has one owner and is closed once. The
          // inner block makes the destructor close it before `ended_` goes up, which `wait_ended`
          // relies on.
          RawConnection connection(fd.release());
          script(connection);
        }
        ++ended_;
      }
    });
  }
  // The shutdown wakes a thread waiting in `accept`. It does not wake a script blocked in `recv`:
  // that one ends when the client closes its side, so a test's client has to go before its server,
  // as the order of declaration arranges.
  ~ScriptedServer() {
    listener_.shutdown();
    thread_.join();
  }
  std::uint16_t port() const { return listener_.port(); }
  int accepted() const { return accepted_.load(); }
  // Waits until `count` scripts have run to their end, their connections closed by then.
  [[nodiscard]] bool wait_ended(int count) const {
    return harness::wait_until([&] { return ended_.load() >= count; });
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
  }

 private:
  std::vector<Script> scripts_;
  harness::LoopbackListener listener_;
  std::atomic<int> accepted_{0};
  std::atomic<int> ended_{0};
  // Declared last and started in the constructor's body, when the scripts, listener and counters
  // it uses already exist.
  std::thread thread_;
};

// Reads one request and answers it with `body`, the connection kept open.
void answer(RawConnection& connection, std::string_view body) {
  connection.request();
  connection.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                  std::string(body));
}

// Builds a request of any method, not just GET. A null body stands for no body at all, which the
// framing test tells apart from an empty one.
Request get(std::string target, std::string method = "GET", BodyPtr body = nullptr) {
  Request request;
  request.method = std::move(method);
  request.target = std::move(target);
  request.body = std::move(body);
  return request;
}

// What the upstream saw of each request.
struct Recorded {
  std::mutex mutex;
  std::vector<std::string> heads;  // "METHOD target | host | content-length | transfer-encoding | body"
};

// Absent fields are logged as "-", so a missing Content-Length differs from "0". The target
// "/chunked" is answered in two frames of unknown total size, any other with "reply:" and the
// request body.
Service recording_service(std::shared_ptr<Recorded> recorded) {
  return [recorded](Request request) -> asio::awaitable<Response> {
    auto body = co_await collect_body(*request.body, 1 << 20);
    auto value = [&](std::string_view name) {
      auto* v = request.headers.find(name);
      return v ? *v : std::string("-");
    };
    {
      // Locked after the body has been collected, so the mutex is never held across a co_await.
      std::lock_guard lock(recorded->mutex);
      recorded->heads.push_back(request.method + " " + request.target + " | " + value("host") + " | " +
                                value("content-length") + " | " + value("transfer-encoding") + " | " +
                                body.value_or("<failed>"));
    }
    Response response;
    if (request.target == "/chunked") {
      response.body = std::make_unique<FramesBody>(std::deque<std::string>{"one ", "two"});
    } else {
      response.body = full_body("reply:" + body.value_or(""));
    }
    co_return response;
  };
}

struct ReadOut {
  unsigned status = 0;
  std::optional<std::uint64_t> size_before;
  std::string body;
};

// Sends one request and reads the whole answer, up to 1 MiB. A failed send and a failed body come
// back the same way, so a caller that must tell them apart calls `send` itself.
asio::awaitable<std::expected<ReadOut, HttpError>> send_and_read(Client& client, Request request) {
  auto response = co_await client.send(std::move(request));
  if (!response) co_return std::unexpected(response.error());
  ReadOut out;
  out.status = response->status;
  // Taken before the body is read, because reading consumes it: "reply:abc" announces 9 here, a
  // chunked answer nothing.
  out.size_before = response->body->exact_size();
  auto body = co_await collect_body(*response->body, 1 << 20);
  if (!body) co_return std::unexpected(body.error());
  out.body = std::move(*body);
  co_return out;
}

// Sends differently framed requests one after another and compares what the upstream logged. Each
// answer is read to its end before the next request goes out, so one connection has to serve them
// all.
TEST(Client, FramesRequestsFromTheBodySentAndReusesTheConnection) {
  auto recorded = std::make_shared<Recorded>();
  TestServer server({}, recording_service(recorded));
  auto base = "http://127.0.0.1:" + std::to_string(server.port());
  auto authority = "127.0.0.1:" + std::to_string(server.port());

  struct Case {
    std::string name;
    // A function and not a stored request: a body has a single owner and is used up by sending,
    // and the const table could not give it away.
    std::function<Request()> request;
    std::string upstream_saw;
    std::string body;
    std::optional<std::uint64_t> size_before;
  };
  const std::vector<Case> cases = {
      {"a GET without body sends no length", [&] { return get(base + "/a?q=1"); },
       "GET /a?q=1 | " + authority + " | - | - | ", "reply:", 6},
      {"a sized body goes with its length", [&] { return get(base + "/b", "POST", full_body("abc")); },
       "POST /b | " + authority + " | 3 | - | abc", "reply:abc", 9},
      {"a body of unknown size goes chunked",
       [&] {
         return get(base + "/c", "PUT", std::make_unique<FramesBody>(std::deque<std::string>{"x", "yz"}));
       },
       "PUT /c | " + authority + " | - | chunked | xyz", "reply:xyz", 9},
      {"an empty POST states its zero length", [&] { return get(base + "/d", "POST", empty_body()); },
       "POST /d | " + authority + " | 0 | - | ", "reply:", 6},
      {"framing fields of the caller are not trusted",
       [&] {
         // The body is absent, so both framing fields must vanish on the way. The caller's Host is
         // another matter: it is expected to replace the authority taken from the target.
         auto request = get(base + "/e");
         request.headers.append("Content-Length", "99");
         request.headers.append("Transfer-Encoding", "chunked");
         request.headers.append("Host", "app.example");
         return request;
       },
       "GET /e | app.example | - | - | ", "reply:", 6},
      {"a chunked answer streams without a size", [&] { return get(base + "/chunked"); },
       "GET /chunked | " + authority + " | - | - | ", "one two", std::nullopt},
  };
  auto client = Client::create({});
  run_coroutine([&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto out = co_await send_and_read(*client, c.request());
      if (!out) {
        // ASSERT macros return from the function with a plain `return`, which a coroutine does not
        // allow; hence the recorded failure and the explicit `continue`.
        ADD_FAILURE() << out.error().display();
        continue;
      }
      EXPECT_EQ(out->status, 200u);
      EXPECT_EQ(out->body, c.body);
      EXPECT_EQ(out->size_before, c.size_before);
    }
  });
  {
    std::lock_guard lock(recorded->mutex);
    // An assertion that stops the test, since the loop below indexes `heads` by the position of
    // each case.
    ASSERT_EQ(recorded->heads.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i)
      EXPECT_EQ(recorded->heads[i], cases[i].upstream_saw) << cases[i].name;
  }
  EXPECT_EQ(server.accepted(), 1);
  client.reset();
}

// Two upstreams and one client, with targets that share a beginning. The expected lines also pin
// down that a fragment is not sent, that "?only=query" gets the path "/", and that the scheme is
// matched without regard to case.
TEST(Client, EachTargetGoesToItsOwnUpstreamWithItsOwnPath) {
  // A client keeps the parse of the scheme and authority its targets begin with: whatever follows, or
  // begins differently, must still reach the upstream and path its own text names.
  auto recorded_one = std::make_shared<Recorded>();
  auto recorded_two = std::make_shared<Recorded>();
  TestServer one({}, recording_service(recorded_one));
  TestServer two({}, recording_service(recorded_two));
  const auto authority_one = "127.0.0.1:" + std::to_string(one.port());
  const auto authority_two = "127.0.0.1:" + std::to_string(two.port());
  struct Case {
    std::string target;
    std::shared_ptr<Recorded> upstream;
    std::string upstream_saw;  // as the recording service prints it; "" when the request must fail
  };
  const std::vector<Case> cases = {
      {"http://" + authority_one + "/first", recorded_one, "GET /first | " + authority_one + " | - | - | "},
      {"http://" + authority_one + "/second?q=1", recorded_one,
       "GET /second?q=1 | " + authority_one + " | - | - | "},
      {"http://" + authority_one + "?only=query", recorded_one,
       "GET /?only=query | " + authority_one + " | - | - | "},
      {"http://" + authority_one + "/frag?x=1#part", recorded_one,
       "GET /frag?x=1 | " + authority_one + " | - | - | "},
      {"http://" + authority_one, recorded_one, "GET / | " + authority_one + " | - | - | "},
      {"HTTP://" + authority_one + "/upper", recorded_one, "GET /upper | " + authority_one + " | - | - | "},
      {"http://" + authority_two + "/other", recorded_two, "GET /other | " + authority_two + " | - | - | "},
      {"http://" + authority_one + "/again", recorded_one, "GET /again | " + authority_one + " | - | - | "},
      // The first authority's text with one more digit: another port, not the first upstream.
      {"http://" + authority_one + "0/longer-port", nullptr, ""},
      {"http://" + authority_one + "/bad path", nullptr, ""},
  };
  auto client = Client::create({});
  run_coroutine([&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.target);
      auto out = co_await send_and_read(*client, get(c.target));
      EXPECT_EQ(out.has_value(), c.upstream != nullptr) << (out ? out->body : out.error().display());
    }
  });
  std::vector<std::string> expected_one;
  std::vector<std::string> expected_two;
  for (const auto& c : cases) {
    // Cases meant to fail have a null upstream and add to neither list, so if one of them did
    // reach a server, its extra line would break the comparison. The requests go out one at a
    // time, so the logs are in table order.
    if (c.upstream == recorded_one) expected_one.push_back(c.upstream_saw);
    if (c.upstream == recorded_two) expected_two.push_back(c.upstream_saw);
  }
  std::lock_guard lock_one(recorded_one->mutex);
  std::lock_guard lock_two(recorded_two->mutex);
  EXPECT_EQ(recorded_one->heads, expected_one);
  EXPECT_EQ(recorded_two->heads, expected_two);
  client.reset();
}

// The first round opens two connections, and the limits decide how many the second finds again.
// With one kept, the second round opens one more: 2 + 1 = 3. With none kept, or both expired, it
// opens two more: 4.
TEST(Client, IdleConnectionsArePooledWithinTheirLimits) {
  auto recorded = std::make_shared<Recorded>();
  TestServer server({}, recording_service(recorded));
  auto url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  struct Case {
    std::string name;
    ClientSettings settings;
    std::chrono::milliseconds pause;  // between the rounds
    int accepted;                     // after two rounds of two concurrent requests
  };
  ClientSettings plenty;
  ClientSettings one_idle;
  one_idle.max_idle_connections = 1;
  ClientSettings none_idle;
  none_idle.max_idle_connections = 0;
  ClientSettings short_idle;
  // Well below the 300 ms pause of its case, so both connections have expired before the second
  // round starts.
  short_idle.idle_timeout = 100ms;
  const std::vector<Case> cases = {
      {"both connections are kept", plenty, 0ms, 2},
      {"one idle connection is kept", one_idle, 0ms, 3},
      {"no idle connection is kept", none_idle, 0ms, 4},
      {"idle connections expire", short_idle, 300ms, 4},
  };
  int before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Client::create(c.settings);
    run_coroutine([&]() -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      for (int round = 0; round < 2; ++round) {
        // The operator runs both exchanges at the same time, so neither can wait for the other's
        // connection and two are needed in each round.
        auto [a, b] = co_await (send_and_read(*client, get(url)) && send_and_read(*client, get(url)));
        EXPECT_TRUE(a && b);
        asio::steady_timer pause(co_await asio::this_coro::executor, c.pause);
        co_await pause.async_wait(asio::use_awaitable);
      }
    });
    // The server is shared by all cases and its counter keeps growing, so only the difference
    // belongs to this case. The client is new for each one and inherits no pooled connections.
    EXPECT_EQ(server.accepted() - before, c.accepted);
    before = server.accepted();
    client.reset();
  }
}

// Holds the first answer unread while a second request is sent. One accepted connection at the end
// shows that the first exchange gave its connection back before its body was consumed.
TEST(Client, ASmallAnswerThatCameWithItsHeadFreesItsConnectionAtOnce) {
  auto recorded = std::make_shared<Recorded>();
  TestServer server({}, recording_service(recorded));
  auto url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  auto client = Client::create({});
  run_coroutine([&]() -> asio::awaitable<void> {
    // The first answer's body is still unread, held by the caller, when the second request goes out.
    auto first = co_await client->send(get(url));
    EXPECT_TRUE(first.has_value());
    if (!first) co_return;
    // The precondition of the test: the body must already be in memory. Otherwise it would still
    // need the connection, and a count of one could not be expected.
    EXPECT_TRUE(first->body->is_buffered());
    auto second = co_await send_and_read(*client, get(url));
    EXPECT_EQ(second ? second->body : second.error().display(), "reply:");
    auto body = co_await collect_body(*first->body, 1 << 20);
    EXPECT_EQ(body.value_or("<failed>"), "reply:");
  });
  EXPECT_EQ(server.accepted(), 1);
  client.reset();
}

// Covers two ways a connect can fail: a port that refuses at once must give Io, and a handshake
// nobody completes must give TimedOut.
TEST(Client, ConnectFailures) {
  const harness::RefusingPort refusing;
  const std::uint16_t closed_port = refusing.port();
  // A listener that never accepts, its backlog filled, so new handshakes stall.
  int full = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroed, so the port is 0 and the kernel picks a free one at `bind`; `getsockname` then writes
  // the real one back into `address`, which the fillers connect to.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(full, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(full, 0);
  // `getsockname` reads this as the room available and overwrites it with the size used, so it
  // must be set first.
  socklen_t size = sizeof address;
  ::getsockname(full, reinterpret_cast<sockaddr*>(&address), &size);
  auto full_port = ntohs(address.sin_port);
  std::vector<int> fillers;  // handshakes started without waiting, until the queue is full
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because a connect that finds the queue full would otherwise hang the test
    // itself. The sockets stay open until the end to keep their places in the queue.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers.push_back(fd);
  }

  ClientSettings settings;
  settings.connect_timeout = 300ms;
  auto client = Client::create(settings);
  run_coroutine([&]() -> asio::awaitable<void> {
    auto refused = co_await client->send(get("http://127.0.0.1:" + std::to_string(closed_port) + "/"));
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_EQ(refused.error().kind, HttpError::Kind::Io) << refused.error().display();
    }
    auto started = std::chrono::steady_clock::now();
    auto stalled = co_await client->send(get("http://127.0.0.1:" + std::to_string(full_port) + "/"));
    EXPECT_FALSE(stalled);
    if (!stalled) {
      EXPECT_EQ(stalled.error().kind, HttpError::Kind::TimedOut) << stalled.error().display();
    }
    // Generous next to the 300 ms timeout to allow for a slow machine, yet short enough to show
    // that the client's own limit ended the attempt.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  });
  for (int fd : fillers)
    ::close(fd);
  ::close(full);
}

// One target for each reason to refuse: the https scheme, a host name, a port above 65535, a
// missing scheme, an unclosed bracket and user information. InvalidInput sets these apart from
// connect failures, which are Io or TimedOut.
TEST(Client, RefusesTargetsItCannotReach) {
  const std::vector<std::string> targets = {
      "https://127.0.0.1/", "http://app.example/", "http://127.0.0.1:99999/",
      "/relative",          "http://[::1/",        "http://user@127.0.0.1/"};
  auto client = Client::create({});
  run_coroutine([&]() -> asio::awaitable<void> {
    for (const auto& target : targets) {
      auto response = co_await client->send(get(target));
      EXPECT_FALSE(response) << target;
      if (!response) {
        EXPECT_EQ(response.error().kind, HttpError::Kind::InvalidInput) << target;
      }
    }
  });
}

// Each case gets a fresh upstream that reads one request, sends a fixed answer and closes.
// `head_ok` says whether `send` succeeds, `body_error` how reading the body then fails; the body
// is looked at only after a good head.
TEST(Client, UpstreamFaults) {
  struct Case {
    std::string name;
    std::string answer;  // sent after the request was read, then the connection closes
    bool head_ok;        // send() succeeds
    std::optional<HttpError::Kind> body_error;
    std::string body;
  };
  // The sized body promises 10 bytes and brings 3; the chunked one lacks its final zero chunk.
  // With neither framing field, the close is the regular end of the body, so the same event is no
  // error there. The malformed status is spelled with two letters O in place of zeros.
  const std::vector<Case> cases = {
      {"closed before any answer", "", false, std::nullopt, ""},
      {"closed inside the head", "HTTP/1.1 200 OK\r\nContent-Len", false, std::nullopt, ""},
      {"closed inside a sized body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true,
       HttpError::Kind::UnexpectedEof, ""},
      {"closed inside a chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
       true, HttpError::Kind::UnexpectedEof, ""},
      {"a body ended by the close is whole", "HTTP/1.1 200 OK\r\n\r\nuntil the end", true, std::nullopt,
       "until the end"},
      {"interim answers are skipped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 200 "
       "OK\r\nContent-Length: "
       "2\r\n\r\nok",
       true, std::nullopt, "ok"},
      {"a malformed head is an error", "HTTP/1.1 2OO OK\r\n\r\n", false, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The script refers to `c`, which outlives the upstream: the destructor joins the thread at
    // the end of each round of the loop.
    ScriptedServer upstream({[&](RawConnection& connection) {
      connection.request();
      connection.send(c.answer);
    }});
    auto client = Client::create({});
    run_coroutine([&]() -> asio::awaitable<void> {
      auto response = co_await client->send(get(upstream.url("/")));
      EXPECT_EQ(response.has_value(), c.head_ok) << (response ? "" : response.error().display());
      if (!response) co_return;
      auto body = co_await collect_body(*response->body, 1 << 20);
      if (c.body_error) {
        EXPECT_FALSE(body);
        if (!body) {
          EXPECT_EQ(body.error().kind, *c.body_error) << body.error().display();
        }
      } else {
        EXPECT_EQ(body.value_or("<failed>"), c.body);
      }
    });
  }
}

// Three requests need three connections, each for another reason: the first connection dies under
// the second request, which must be sent again elsewhere, and the second connection is already
// closed when the third request starts.
TEST(Client, ConnectionsTheUpstreamClosedAreNotUsedAgain) {
  ScriptedServer upstream({
      [](RawConnection& connection) {
        // Answers one request with keep-alive, reads the second one and closes without answering: a
        // race that no check before sending can see.
        answer(connection, "first");
        connection.request();
      },
      [](RawConnection& connection) {
        answer(connection, "second");
        // Closed while idle: the pool notices before sending.
      },
      [](RawConnection& connection) { answer(connection, "third"); },
  });
  auto client = Client::create({});
  run_coroutine([&]() -> asio::awaitable<void> {
    auto first = co_await send_and_read(*client, get(upstream.url("/")));
    EXPECT_EQ(first ? first->body : first.error().display(), "first");
    auto second = co_await send_and_read(*client, get(upstream.url("/")));
    EXPECT_EQ(second ? second->body : second.error().display(), "second");
    // Makes sure the second connection is closed before the next send; otherwise the third request
    // might still find it open and test the first situation again.
    EXPECT_TRUE(upstream.wait_ended(2));
    auto third = co_await send_and_read(*client, get(upstream.url("/")));
    EXPECT_EQ(third ? third->body : third.error().display(), "third");
  });
  EXPECT_EQ(upstream.accepted(), 3);
}

// A parked connection that was closed, or that delivered a byte nobody asked for, must not carry
// the next request. The POST cases are the stricter ones, since a request with a body cannot
// simply be repeated after a failed attempt.
TEST(Client, ParkedConnectionsLeaveThePoolWhenTheUpstreamClosesOrSpeaks) {
  struct Case {
    std::string name;
    bool stray_byte;  // else the upstream closes the idle connection
    std::string method;
  };
  const std::vector<Case> cases = {
      {"a close before a request that may be repeated", false, "GET"},
      {"unasked bytes before a request that may be repeated", true, "GET"},
      {"a close before a request with a body", false, "POST"},
      {"unasked bytes before a request with a body", true, "POST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written by the upstream's thread, like `spoken`. These are declared before the server so
    // that its destructor has joined the thread before they go.
    std::string second_body;
    std::atomic<bool> parked{false};
    std::atomic<bool> spoken{false};
    ScriptedServer upstream({
        [&](RawConnection& connection) {
          answer(connection, "first");
          // Once the client has parked the connection.
          if (!harness::wait_until([&] { return parked.load(); })) return;
          // Returning closes the connection, which is the event the cases without a stray byte are
          // about.
          if (!c.stray_byte) return;
          connection.send("x");
          spoken = true;
          // Whatever comes next, the pool closing the connection or a request, ends this one.
          connection.request();
        },
        [&](RawConnection& connection) {
          auto request = connection.request();
          if (request) second_body = request->body();
          connection.send("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond");
        },
    });
    auto client = Client::create({});
    run_coroutine([&]() -> asio::awaitable<void> {
      auto first = co_await send_and_read(*client, get(upstream.url("/")));
      EXPECT_EQ(first ? first->body : first.error().display(), "first");
      // A small answer that came whole gave its connection back before send() returned.
      parked = true;
      // Holds the second request back until the close or the byte has happened, so that it meets a
      // connection already unusable and not one about to become so.
      EXPECT_TRUE(c.stray_byte ? harness::wait_until([&] { return spoken.load(); }) : upstream.wait_ended(1));
      auto body = c.method == "POST" ? full_body("payload") : nullptr;
      auto second = co_await send_and_read(*client, get(upstream.url("/"), c.method, std::move(body)));
      EXPECT_EQ(second ? second->body : second.error().display(), "second");
    });
    client.reset();
    // The first connection and its replacement; a client that opened a connection too many would
    // show here even though the answers were right.
    EXPECT_EQ(upstream.accepted(), 2);
    EXPECT_EQ(second_body, c.method == "POST" ? "payload" : "");
  }
}

// Two contexts, each with its own thread, share one client. The first half shows a connection
// moving between them; the second that a close is noticed even while the context the connection
// was parked on cannot run.
TEST(Client, AConnectionParkedOnOneContextCarriesTheNextRequestOfAnother) {
  std::atomic<bool> second_context_busy{false};
  ScriptedServer upstream({
      [&](RawConnection& connection) {
        answer(connection, "first");
        answer(connection, "second");
        // Then closed, while the connection waits in the pool on the second context, which is busy: nothing
        // of that context runs from before the close until the next request has been answered.
        (void)harness::wait_until([&] { return second_context_busy.load(); });
      },
      [](RawConnection& connection) { answer(connection, "third"); },
  });
  auto client = Client::create({});
  asio::io_context one;
  asio::io_context two;
  // Without the guards `run` would return as soon as a context had nothing to do, and later
  // requests spawned on it would never start.
  auto keep_one = asio::make_work_guard(one);
  auto keep_two = asio::make_work_guard(two);
  std::thread run_one([&] { one.run(); });
  std::thread run_two([&] { two.run(); });
  // Spawns the exchange on the given context and blocks the test's thread for its result, so the
  // calls below run strictly one after another.
  auto send_on = [&](asio::io_context& context, Request request) {
    auto out = asio::co_spawn(context, send_and_read(*client, std::move(request)), asio::use_future).get();
    return out ? out->body : out.error().display();
  };
  EXPECT_EQ(send_on(one, get(upstream.url("/"))), "first");
  EXPECT_EQ(send_on(two, get(upstream.url("/"))), "second");
  EXPECT_EQ(upstream.accepted(), 1);  // the connection parked on the first context moved to the second
  std::promise<void> go_on;
  // Occupies the second context's only thread until `go_on` is set. The first script waits for the
  // flag set here before it closes, so no handler of this context can report the close to the
  // pool.
  asio::post(two, [&, done = go_on.get_future().share()] {
    second_context_busy = true;
    done.wait();
  });
  EXPECT_TRUE(upstream.wait_ended(1));
  // A request that cannot be sent twice: the closed connection must not be tried at all.
  EXPECT_EQ(send_on(one, get(upstream.url("/"), "POST", full_body("payload"))), "third");
  // Must come before the joins: `stop` does not interrupt a handler that is already running, so
  // the second thread would never end.
  go_on.set_value();
  EXPECT_EQ(upstream.accepted(), 2);
  one.stop();
  two.stop();
  run_one.join();
  run_two.join();
}

// The error of the request body must come out of `send`, with its text kept, although the upstream
// never answers.
TEST(Client, FailingRequestBodyFailsTheExchange) {
  ScriptedServer upstream({[](RawConnection& connection) {
    // The client sends far less than 1 MiB, so this returns when the connection closes and not
    // because enough bytes came.
    connection.receive(1 << 20);  // reads until the client gives up
  }});
  auto client = Client::create({});
  run_coroutine([&]() -> asio::awaitable<void> {
    // Built before the co_await: g++ 12 cannot keep literal arrays alive across one.
    auto request =
        get(upstream.url("/"), "POST", std::make_unique<FramesBody>(std::deque<std::string>{"part"}, true));
    auto response = co_await client->send(std::move(request));
    EXPECT_FALSE(response);
    if (!response) {
      EXPECT_NE(response.error().display().find("request body failed"), std::string::npos);
    }
  });
}

TEST(Client, UpgradeHandsOverTheConnectionWithTheBytesAlreadyRead) {
  ScriptedServer upstream({[](RawConnection& connection) {
    auto request = connection.request();
    // Sent in one call so that "HELLO" arrives together with the head and is read by the client
    // along with it. Those bytes must then turn up in `buffered`, as the stream cannot deliver
    // them a second time.
    connection.send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: test\r\nConnection: upgrade\r\n\r\nHELLO");
    auto ping = connection.receive(4);
    connection.send("echo:" + ping);
  }});
  auto client = Client::create({});
  run_coroutine([&]() -> asio::awaitable<void> {
    auto request = get(upstream.url("/ws"));
    request.headers.append("connection", "upgrade");
    request.headers.append("upgrade", "test");
    auto response = co_await client->send(std::move(request));
    if (!response) {
      ADD_FAILURE() << response.error().display();
      co_return;
    }
    EXPECT_EQ(response->status, 101u);
    if (!response->upgrade) {
      ADD_FAILURE() << "no pending upgrade";
      co_return;
    }
    auto upgraded = co_await response->upgrade->wait();
    if (!upgraded) {
      ADD_FAILURE() << upgraded.error().display();
      co_return;
    }
    EXPECT_EQ(upgraded->buffered, "HELLO");
    co_await asio::async_write(upgraded->stream, asio::buffer(std::string_view("ping")), asio::use_awaitable);
    // `async_read` completes only when the buffer is full, so the size must match the reply:
    // "echo:" and "ping" make 5 + 4 = 9 bytes. A larger one would wait for bytes that never come.
    std::string echo(9, '\0');
    co_await asio::async_read(upgraded->stream, asio::buffer(echo), asio::use_awaitable);
    EXPECT_EQ(echo, "echo:ping");
  });
}

}  // namespace
}  // namespace tolvane::http
