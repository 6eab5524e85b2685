/*
 * Runs the HTTP server on real loopback sockets and compares what comes back on the wire with what
 * each test expects. The ServerTest fixture starts a server around test_service, which picks its
 * behaviour from the request path, and a raw client or curl talks to it. Service coroutines and
 * the test thread share one Seen record, guarded by its mutex, to tell whether a request reached
 * the service and how an upgrade ended. A test calls start() before it touches the server; the
 * cancellation test instead runs serve_connection on an io_context of its own.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <tolvane/harness/harness.hpp>
#include <tolvane/http/body.hpp>
#include <tolvane/http/server.hpp>

#include "frames_body.hpp"
#include "http_test_support.hpp"

namespace tolvane::http {
namespace {

using namespace test;

// Held through a shared_ptr by the fixture, the service closure and the detached upgrade
// coroutine, so it lives as long as the last of them. Read or write the fields only with the mutex
// held.
struct Seen {
  std::mutex mutex;
  int calls = 0;
  std::vector<std::string> upgrade_outcomes;
};

// Sets no header at all, so the framing is the server's choice: the table below expects "length 5"
// for full_body("hello") and "chunked" for a FramesBody sent to an HTTP/1.1 client.
Response answer(std::uint16_t status, BodyPtr body) {
  Response response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

// Takes an upgraded connection over as soon as it is handed out: reports the bytes that came with the
// request, then echoes four bytes back.
asio::awaitable<void> take_over(PendingUpgradePtr upgrade, std::shared_ptr<Seen> seen) {
  // Suspends until the connection has dealt with the service's answer, which gives either the
  // stream or an error; both are recorded.
  auto upgraded = co_await upgrade->wait();
  {
    // The inner block releases the lock before the next co_await. A std::mutex must not be held
    // across a suspension, since the coroutine may resume much later or on another thread.
    std::lock_guard lock(seen->mutex);
    seen->upgrade_outcomes.push_back(upgraded ? "upgraded:" + upgraded->buffered
                                              : "failed:" + upgraded.error().display());
  }
  if (!upgraded) co_return;
  auto& stream = upgraded->stream;
  std::string reply = "got:" + upgraded->buffered;
  // The reply is a local of the coroutine, so its bytes stay valid until the write has completed.
  co_await asio::async_write(stream, asio::buffer(reply), asio::use_awaitable);
  std::string more(4, '\0');
  // async_read completes only with all four bytes or an error. as_tuple turns the error into a
  // value, so a client that leaves early skips the echo instead of throwing out of a detached
  // coroutine.
  auto [ec, n] = co_await asio::async_read(stream, asio::buffer(more), asio::as_tuple(asio::use_awaitable));
  if (!ec) co_await asio::async_write(stream, asio::buffer(more, n), asio::use_awaitable);
  stream.close();
}

// The service every server test runs: the path picks the behaviour.
Service test_service(std::shared_ptr<Seen> seen) {
  // The coroutine reaches seen through the closure, not through a copy in its own frame, so the
  // stored Service has to outlive every call it started. The request is a by-value parameter and
  // does live in the frame.
  return [seen](Request request) -> asio::awaitable<Response> {
    {
      std::lock_guard lock(seen->mutex);
      // Counted before the path is looked at, so a 404 counts as well. A request the server
      // refuses by itself leaves the count unchanged, which is how the table tells the two apart.
      ++seen->calls;
    }
    // Without a '?' find gives npos and substr keeps the whole target; "/sized?x" becomes
    // "/sized".
    auto path = request.target.substr(0, request.target.find('?'));
    if (path == "/sized") co_return answer(200, full_body("hello"));
    if (path == "/chunks")
      co_return answer(200, std::make_unique<FramesBody>(std::deque<std::string>{"a", "bb", "ccc"}));
    if (path == "/echo") {
      // Reads at most 1 MiB. A failed read turns into the text "<failed>", so it shows up as a
      // wrong body in the test rather than as a missing answer.
      auto body = co_await collect_body(*request.body, 1 << 20);
      co_return answer(200, std::make_unique<FramesBody>(std::deque<std::string>{body.value_or("<failed>")}));
    }
    if (path == "/sized-echo") {
      auto body = co_await collect_body(*request.body, 1 << 20);
      co_return answer(200, full_body(body.value_or("<failed>")));
    }
    // The body is given on purpose: the table checks that the server sends neither it nor a length
    // with a 204.
    if (path == "/nocontent") co_return answer(204, full_body("must not be sent"));
    // Leaves request.body untouched, which is the condition the unread-body case needs.
    if (path == "/ignore-body") co_return answer(200, full_body("ignored"));
    if (path == "/broken") {
      co_return answer(200, std::make_unique<FramesBody>(std::deque<std::string>{"part"}, true));
    }
    // The delay keeps the exchange open long enough for a test to begin a shutdown in the middle
    // of it.
    if (path == "/slow") {
      asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
      co_await timer.async_wait(asio::use_awaitable);
      co_return answer(200, full_body("slow"));
    }
    if (request.target.find("/describe") != std::string::npos) {
      Response response = answer(200, empty_body());
      response.headers.append("x-method", request.method);
      response.headers.append("x-scheme", request.scheme);
      response.headers.append("x-authority", request.authority);
      // Anything other than HTTP/1.0 is reported as 1.1, so this header cannot tell 1.1 from
      // HTTP/2.
      response.headers.append("x-version", request.version == Version::Http10 ? "1.0" : "1.1");
      co_return response;
    }
    if (path == "/upgrade" || path == "/refuse-upgrade") {
      // Spawned, not awaited: the upgrade is settled only after the answer has been returned, so
      // awaiting it here would wait for itself. take_over dereferences request.upgrade at once, so
      // these two paths may be requested only with upgrade headers.
      asio::co_spawn(co_await asio::this_coro::executor, take_over(request.upgrade, seen), asio::detached);
      if (path == "/refuse-upgrade") co_return answer(403, full_body("no"));
      Response response = answer(101, empty_body());
      response.headers.append("upgrade", "test");
      response.headers.append("connection", "upgrade");
      co_return response;
    }
    if (path == "/unasked-101") co_return answer(101, empty_body());
    co_return answer(404, full_body("none"));
  };
}

// googletest builds a new fixture for each test, so the call count and the outcomes start out
// empty every time.
struct ServerTest : ::testing::Test {
  void start(ServerSettings settings = {}) { server.emplace(settings, test_service(seen)); }
  int calls() {
    std::lock_guard lock(seen->mutex);
    return seen->calls;
  }
  // Returns a copy taken under the lock, so the caller can inspect it while the service goes on
  // appending.
  std::vector<std::string> upgrade_outcomes() {
    std::lock_guard lock(seen->mutex);
    return seen->upgrade_outcomes;
  }
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  // Empty until start() is called. Declared after seen, so it is destroyed first and the record is
  // still there while the server winds down.
  std::optional<TestServer> server;
};

std::string field(const harness::HttpMessage& response, std::string_view name) {
  return response.header(name).value_or("<none>");
}

struct Expected {
  unsigned status;
  std::string body;
  std::string framing;  // "length N", "chunked", "none" (no framing field) or "" (not checked)
};

struct ExchangeCase {
  std::string name;
  std::string bytes;  // everything the client sends, at once
  std::vector<Expected> responses;
  bool closes;        // the server ends the connection after the last response
  // Counts only the requests in bytes; the extra request the loop sends on a connection that stays
  // open is added in the comparison.
  int service_calls;  // -1: not checked
  // Has to be told to the client: an answer to HEAD says "Content-Length: 5" with no body after
  // it, and a reader unaware of that would wait for five bytes.
  bool head = false;  // the responses answer HEAD requests
};

// Looks at Transfer-Encoding first, so an answer carrying both fields is not reported as a length.
// Results look like "chunked", "length 5" or "none".
std::string framing_of(const harness::HttpMessage& response) {
  if (response.header("transfer-encoding")) {
    return field(response, "transfer-encoding") == "chunked" ? "chunked"
                                                             : "te " + field(response, "transfer-encoding");
  }
  if (response.header("content-length")) return "length " + field(response, "content-length");
  return "none";
}

// All cases share one server, but each has its own connection. Where the head itself is refused,
// service_calls is 0; the two 431 cases have 1, because their heads are valid and the limit is hit
// only while the service reads the body. The server's refusal then replaces the answer the service
// would have given.
TEST_F(ServerTest, ExchangeTable) {
  const std::vector<ExchangeCase> cases = {
      {"keep-alive: two requests, one connection",
       "GET /sized HTTP/1.1\r\nHost: a\r\n\r\n",
       {{200, "hello", "length 5"}},
       false,
       1},
      {"pipelined requests are answered in order",
       "GET /sized HTTP/1.1\r\nHost: a\r\n\r\nGET /chunks HTTP/1.1\r\nHost: a\r\n\r\nGET /sized "
       "HTTP/1.1\r\nHost: a\r\n\r\n",
       {{200, "hello", "length 5"}, {200, "abbccc", "chunked"}, {200, "hello", "length 5"}},
       false,
       3},
      {"chunked request body in, chunked response out",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n "
       "world\r\n0\r\n\r\n",
       {{200, "hello world", "chunked"}},
       false,
       1},
      {"sized request body in, sized response out",
       "POST /sized-echo HTTP/1.1\r\nHost: a\r\nContent-Length: 7\r\n\r\npayload",
       {{200, "payload", "length 7"}},
       false,
       1},
      {"an HTTP/1.0 client gets a body ended by the close",
       "GET /chunks HTTP/1.0\r\n\r\n",
       {{200, "abbccc", "none"}},
       true,
       1},
      {"Connection: close ends the connection after the answer",
       "GET /sized HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       {{200, "hello", "length 5"}},
       true,
       1},
      {"HEAD gets the length without the body",
       "HEAD /sized HTTP/1.1\r\nHost: a\r\n\r\n",
       {{200, "", "length 5"}},
       false,
       1,
       true},
      {"204 carries neither body nor length",
       "GET /nocontent HTTP/1.1\r\nHost: a\r\n\r\nGET /sized HTTP/1.1\r\nHost: a\r\n\r\n",
       {{204, "", "none"}, {200, "hello", "length 5"}},
       false,
       2},
      {"an unread request body ends the connection after the answer",
       "POST /ignore-body HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n0123456789",
       {{200, "ignored", "length 7"}},
       true,
       1},
      {"Content-Length with Transfer-Encoding is refused",
       "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       {{400, "", "length 0"}},
       true,
       0},
      {"Transfer-Encoding before Content-Length is refused",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello",
       {{400, "", "length 0"}},
       true,
       0},
      {"a final coding other than chunked is refused",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
       {{400, "", "length 0"}},
       true,
       0},
      {"chunked twice is refused",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0\r\n\r\n",
       {{400, "", "length 0"}},
       true,
       0},
      {"a coding under chunked is not served",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       {{501, "", "length 0"}},
       true,
       0},
      {"two Host fields are refused",
       "GET /sized HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
       {{400, "", "length 0"}},
       true,
       0},
      {"differing Content-Length values are refused",
       "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
       {{400, "", "length 0"}},
       true,
       0},
      {"a Content-Length that is no number is refused",
       "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5x\r\n\r\nhello",
       {{400, "", "length 0"}},
       true,
       0},
      {"a malformed request line is refused",
       "GET  /sized HTTP/1.1\r\nHost: a\r\n\r\n",
       {{400, "", "length 0"}},
       true,
       0},
      {"a version other than 1.x is refused",
       "GET /sized HTTP/3.0\r\nHost: a\r\n\r\n",
       {{400, "", "length 0"}},
       true,
       0},
      {"a 101 the client did not ask for becomes a 500",
       "GET /unasked-101 HTTP/1.1\r\nHost: a\r\n\r\n",
       {{500, "", "length 0"}},
       true,
       1},
      {"chunk extensions and trailers within the limit are read past",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5;name=\"value\"\r\nhello\r\n"
       "0\r\nx-trailer: 1\r\n\r\n",
       {{200, "hello", "chunked"}},
       false,
       1},
      // The head's limit bounds every line of the framing: buffered without end, they would take the
      // machine's memory.
      {"a chunk-size line past the head limit is refused as an oversized head",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(70000, 'e'),
       {{431, "", "length 0"}},
       true,
       1},
      {"a trailer section past the head limit is refused as an oversized head",
       [] {
         std::string bytes =
             "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n";
         // Each line is 6 bytes, so this makes 72000 bytes of trailers out of lines that are tiny
         // by themselves: the limit has to count the section as a whole.
         for (int i = 0; i < 12000; ++i)
           bytes += "t: 1\r\n";
         // The blank line that would end the trailers is left out, so the refusal can come only
         // from the size, not from reaching the end.
         return bytes;
       }(),
       {{431, "", "length 0"}},
       true,
       1},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The count runs on over all cases, so each one compares the difference from here.
    int calls_before = calls();
    RawClient client(server->port());
    ASSERT_TRUE(client.connected());
    // The bytes go out in one send, which makes a case with several requests a pipelined one.
    ASSERT_TRUE(client.send(c.bytes));
    for (const auto& expected : c.responses) {
      auto response = client.response(c.head);
      ASSERT_TRUE(response.has_value()) << "no response";
      EXPECT_EQ(response->status(), static_cast<int>(expected.status));
      EXPECT_EQ(response->body, expected.body);
      // Refusals of the server's own included.
      EXPECT_EQ(field(*response, "date").size(), 29u) << field(*response, "date");
      if (!expected.framing.empty()) {
        EXPECT_EQ(framing_of(*response), expected.framing);
      }
    }
    if (c.closes) {
      EXPECT_TRUE(client.closed_within(3s));
    } else {
      // The connection stays usable: one more request on it is answered.
      ASSERT_TRUE(client.send("GET /sized HTTP/1.1\r\nHost: a\r\n\r\n"));
      auto again = client.response();
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(again->body, "hello");
      // Checked after the extra answer: a server that answers and then hangs up would pass the
      // body check but fail here.
      EXPECT_FALSE(client.closed_within(50ms));
    }
    if (c.service_calls >= 0) {
      // The pipelined case, for example, expects 3 + 1 = 4 calls, while the unasked 101, whose
      // connection closes, expects 1 + 0.
      EXPECT_EQ(calls() - calls_before, c.service_calls + (c.closes ? 0 : 1));
    }
  }
}

TEST_F(ServerTest, RequestFactsReachTheService) {
  start();
  RawClient client(server->port());
  // Both requests travel together. The first has an absolute target whose authority must win over
  // "Host: other" with its letter case kept; the second is HTTP/1.0 without a Host and gives an
  // empty authority.
  ASSERT_TRUE(
      client.send("GET http://Example.com:8080/describe?x HTTP/1.1\r\nHost: other\r\n\r\n"
                  "GET /describe HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  auto absolute = client.response();
  ASSERT_TRUE(absolute);
  EXPECT_EQ(field(*absolute, "x-method"), "GET");
  EXPECT_EQ(field(*absolute, "x-scheme"), "http");
  EXPECT_EQ(field(*absolute, "x-authority"), "Example.com:8080");
  EXPECT_EQ(field(*absolute, "x-version"), "1.1");
  auto origin = client.response();
  ASSERT_TRUE(origin);
  EXPECT_EQ(field(*origin, "x-authority"), "");
  EXPECT_EQ(field(*origin, "x-version"), "1.0");
  // An HTTP/1.0 client that asked to keep the connection is told so.
  EXPECT_EQ(field(*origin, "connection"), "keep-alive");
}

TEST_F(ServerTest, FailingResponseBodyAbortsTheConnection) {
  start();
  RawClient client(server->port());
  ASSERT_TRUE(client.send("GET /broken HTTP/1.1\r\nHost: a\r\n\r\n"));
  // The head and the first chunk go out; the final chunk never does, so the client sees a broken answer.
  EXPECT_FALSE(client.response().has_value());
  EXPECT_TRUE(client.closed_within(3s));
  // The client can see the close before the server has recorded the result, so index 0 may be read
  // only after this wait.
  ASSERT_TRUE(server->wait_results(1));
  EXPECT_FALSE(server->results()[0].has_value());
}

TEST_F(ServerTest, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
  start();
  RawClient client(server->port());
  ASSERT_TRUE(
      client.send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  // The interim answer is exactly 25 bytes, 21 of text and two line ends. Taking just those leaves
  // the final answer for response() to parse. The body is held back until now, so the service's
  // read is what has to trigger the 100.
  EXPECT_EQ(client.take(25), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(client.send("data"));
  auto response = client.response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "data");
}

TEST_F(ServerTest, HeaderReadTimeout) {
  ServerSettings settings;
  settings.header_read_timeout = 200ms;
  start(settings);
  {
    SCOPED_TRACE("silent client");
    RawClient client(server->port());
    EXPECT_TRUE(client.closed_within(3s));
  }
  {
    SCOPED_TRACE("head never completed");
    RawClient client(server->port());
    // The blank line is missing, so the head stays incomplete although bytes did arrive.
    ASSERT_TRUE(client.send("GET /sized HTTP/1.1\r\nHost: a\r\n"));
    EXPECT_TRUE(client.closed_within(3s));
  }
  // Checked before the third connection is opened, so the loop sees just the two timed-out ones.
  ASSERT_TRUE(server->wait_results(2));
  for (const auto& result : server->results()) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, HttpError::Kind::TimedOut);
  }
  {
    SCOPED_TRACE("an idle keep-alive connection is the idle timer's, not the header timer's");
    RawClient client(server->port());
    ASSERT_TRUE(client.send("GET /sized HTTP/1.1\r\nHost: a\r\n\r\n"));
    ASSERT_TRUE(client.response());
    // 500 ms is well past the 200 ms header limit, so a header timer still running between
    // requests would close the connection here.
    EXPECT_FALSE(client.closed_within(500ms));
    ASSERT_TRUE(client.send("GET /sized HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_TRUE(client.response());
  }
}

TEST_F(ServerTest, NoHeaderReadTimeoutWhenNoneIsSet) {
  start();
  RawClient client(server->port());
  ASSERT_TRUE(client.send("GET /sized HTTP/1.1\r\n"));
  EXPECT_FALSE(client.closed_within(500ms));
  // Completes the head begun above, showing that the pause did no harm to the half-read request.
  ASSERT_TRUE(client.send("Host: a\r\n\r\n"));
  EXPECT_TRUE(client.response());
}

TEST_F(ServerTest, GracefulShutdown) {
  start();
  {
    SCOPED_TRACE("idle after an exchange: closed at once");
    RawClient client(server->port());
    ASSERT_TRUE(client.send("GET /sized HTTP/1.1\r\nHost: a\r\n\r\n"));
    ASSERT_TRUE(client.response());
    // Shutdown handles are numbered by connection in this test: 0, 1 and 2 for the three blocks,
    // so adding a connection earlier shifts the later indexes.
    server->shutdown_of(0)->begin();
    EXPECT_TRUE(client.closed_within(2s));
    ASSERT_TRUE(server->wait_results(1));
    EXPECT_TRUE(server->results()[0].has_value());
  }
  {
    SCOPED_TRACE("still in protocol detection: ended");
    RawClient client(server->port());
    // The client may be connected before the server has registered the connection, and until then
    // there is no handle to begin.
    while (!server->shutdown_of(1))
      std::this_thread::sleep_for(5ms);
    server->shutdown_of(1)->begin();
    EXPECT_TRUE(client.closed_within(2s));
  }
  {
    SCOPED_TRACE("during an exchange: the answer is completed, then the connection closes");
    RawClient client(server->port());
    ASSERT_TRUE(client.send("GET /slow HTTP/1.1\r\nHost: a\r\n\r\n"));
    // The first block made one call and the second sent no request, so a count of 2 means /slow is
    // inside the service. Its 300 ms delay leaves room to begin the shutdown before the answer.
    while (calls() < 2)
      std::this_thread::sleep_for(5ms);
    server->shutdown_of(2)->begin();
    auto response = client.response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "slow");
    EXPECT_EQ(field(*response, "connection"), "close");
    EXPECT_TRUE(client.closed_within(2s));
  }
  ASSERT_TRUE(server->wait_results(3));
  for (const auto& result : server->results())
    EXPECT_TRUE(result.has_value()) << result.error().display();
}

// A keep-alive client sends its next request right after an answer: under a graceful shutdown an idle
// connection gets its grace, counted from its last answer, and a request arriving meanwhile is answered
// (the answer closes). Past the grace the connection is half-closed and lingers, so that a request
// crossing the close is read and dropped: its client sees a clean end of stream, not a reset.
TEST_F(ServerTest, GracefulShutdownGivesAnIdleConnectionItsGraceAndClosesWithoutReset) {
  ServerSettings settings;
  settings.shutdown_idle_grace = 1s;
  start(settings);
  {
    SCOPED_TRACE("a next request within the grace: answered, and the answer closes");
    RawClient client(server->port());
    ASSERT_TRUE(client.send("GET /sized HTTP/1.1\r\nHost: a\r\n\r\n"));
    ASSERT_TRUE(client.response());
    server->shutdown_of(0)->begin();
    // Gives the shutdown time to reach the connection first, while staying far inside the
    // one-second grace.
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(client.send("GET /sized HTTP/1.1\r\nHost: a\r\n\r\n"));
    auto response = client.response();
    ASSERT_TRUE(response);
    EXPECT_EQ(field(*response, "connection"), "close");
    EXPECT_TRUE(client.closed_within(2s));
  }
  {
    SCOPED_TRACE("nothing within the grace: half-closed, and a request crossing it meets no reset");
    RawClient client(server->port());
    ASSERT_TRUE(client.send("GET /sized HTTP/1.1\r\nHost: a\r\n\r\n"));
    ASSERT_TRUE(client.response());
    server->shutdown_of(1)->begin();
    // Still open at 300 ms shows that the grace is being kept; the next check then sees the close
    // once it has run out.
    EXPECT_FALSE(client.closed_within(300ms));
    EXPECT_TRUE(client.closed_within(3s));
    // Sending still works, because the server has closed only its own sending direction.
    ASSERT_TRUE(client.send("GET /sized HTTP/1.1\r\nHost: a\r\n\r\n"));
    client.shutdown_send();
    // Leaves time for a reset to arrive, if the server were to send one, before the socket is
    // read.
    std::this_thread::sleep_for(100ms);
    char byte = 0;
    errno = 0;
    // 0 means a clean end of stream; a reset would give -1 with ECONNRESET. errno is cleared
    // beforehand so that a failure message does not show a stale error.
    EXPECT_EQ(::recv(client.fd(), &byte, 1, MSG_DONTWAIT), 0) << std::strerror(errno);
  }
  ASSERT_TRUE(server->wait_results(2));
  for (const auto& result : server->results())
    EXPECT_TRUE(result.has_value()) << result.error().display();
}

TEST_F(ServerTest, UpgradeHandsOverTheStreamWithTheBytesAlreadyRead) {
  start();
  RawClient client(server->port());
  // EARLY follows the blank line in the same send, so the server may already have read it along
  // with the head. It must reach take_over as buffered bytes, which then replies "got:EARLY", 9
  // bytes.
  ASSERT_TRUE(
      client.send("GET /upgrade HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: test\r\n\r\nEARLY"));
  auto response = client.response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status(), 101);
  EXPECT_EQ(field(*response, "upgrade"), "test");
  EXPECT_EQ(client.take(9), "got:EARLY");
  ASSERT_TRUE(client.send("ping"));
  EXPECT_EQ(client.take(4), "ping");
  // take_over closes the stream after its echo; the server still records the connection as ended
  // without error.
  EXPECT_TRUE(client.closed_within(2s));
  ASSERT_TRUE(server->wait_results(1));
  EXPECT_TRUE(server->results()[0].has_value());
  EXPECT_EQ(upgrade_outcomes(), std::vector<std::string>{"upgraded:EARLY"});
}

TEST_F(ServerTest, UpgradeFailsWhenTheServiceDoesNotSwitch) {
  start();
  RawClient client(server->port());
  ASSERT_TRUE(
      client.send("GET /refuse-upgrade HTTP/1.1\r\nHost: a\r\nConnection: upgrade\r\nUpgrade: test\r\n\r\n"));
  auto response = client.response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status(), 403);
  // The outcome is recorded once the connection's serving has seen the refusal through, a moment after
  // the answer: waited for, within the harness's bound rather than a second of our own.
  ASSERT_TRUE(tolvane::harness::wait_until([&] { return !upgrade_outcomes().empty(); }));
  ASSERT_EQ(upgrade_outcomes().size(), 1u);
  // Only the prefix is compared, since the rest is the error's display text.
  EXPECT_TRUE(upgrade_outcomes()[0].starts_with("failed:"));
}

// A connection that opens with the HTTP/2 preface is served by the HTTP/2 side with the same service.
TEST_F(ServerTest, Http2PriorKnowledgeIsServedByTheSameService) {
  start();
  // The -w option prints the protocol version after the body, so "hello" over HTTP/2 comes out as
  // "hello 2".
  std::string command =
      "curl -sS --max-time 10 --http2-prior-knowledge -w ' %{http_version}' http://127.0.0.1:" +
      std::to_string(server->port()) + "/sized";
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char chunk[4096];
  while (auto n = std::fread(chunk, 1, sizeof chunk, pipe))
    out.append(chunk, n);
  ::pclose(pipe);
  EXPECT_EQ(out, "hello 2");
}

TEST_F(ServerTest, CancellingTheServingCoroutineDropsTheConnection) {
  using namespace asio::experimental::awaitable_operators;
  // A private io_context is used here because the test has to cancel the serving coroutine itself.
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto port = acceptor.local_endpoint().port();
  std::optional<std::expected<void, HttpError>> served;
  auto seen_local = seen;
  // The closure outlives the coroutine that refers to its captures.
  auto body = [&]() -> asio::awaitable<void> {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    asio::steady_timer timer(ioc, 200ms);
    // The || operator runs both operations and cancels the one still pending when the other
    // completes. The head never completes, so the 200 ms timer wins, and index 1 stands for it.
    auto outcome =
        co_await (serve_connection(make_tcp_stream(std::move(socket)), {}, test_service(seen_local),
                                   std::make_shared<GracefulShutdown>()) ||
                  timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(outcome.index(), 1u);
  };
  asio::co_spawn(ioc, body(), [&](std::exception_ptr) { ioc.stop(); });
  // The server runs on its own thread because the client calls below block. The 5 s bound ends the
  // run even if cancellation never finishes.
  std::thread runner([&] { ioc.run_for(5s); });
  RawClient client(port);
  ASSERT_TRUE(client.send("GET /slow"));  // an incomplete head keeps the server reading
  EXPECT_TRUE(client.closed_within(3s));
  // The coroutine uses the acceptor, the context and other locals by reference, so the thread must
  // be finished before they go out of scope.
  runner.join();
}

// An independent client: curl reuses the connection for a second URL and uploads a chunked body.
TEST_F(ServerTest, CurlKeepsTheConnectionAndStreamsBodies) {
  start();
  auto base = "http://127.0.0.1:" + std::to_string(server->port());
  auto run = [](const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char chunk[4096];
    while (auto n = std::fread(chunk, 1, sizeof chunk, pipe))
      out.append(chunk, n);
    ::pclose(pipe);
    return out;
  };
  // curl writes its -v notes to stderr, and the reuse message is among them, hence the 2>&1. The
  // match depends on curl's own wording.
  auto reuse = run("curl -sS -v --max-time 10 " + base + "/sized " + base + "/chunks 2>&1");
  EXPECT_NE(reuse.find("hello"), std::string::npos) << reuse;
  EXPECT_NE(reuse.find("abbccc"), std::string::npos) << reuse;
  EXPECT_NE(reuse.find("Re-using existing connection"), std::string::npos) << reuse;
  auto upload =
      run("printf 'streamed body' | curl -sS --max-time 10 -H 'Transfer-Encoding: chunked' "
          "--data-binary @- " +
          base + "/echo");
  EXPECT_EQ(upload, "streamed body");
  // One connection for the two URLs and one for the upload; without reuse it would be 3.
  EXPECT_EQ(server->accepted(), 2);
}

}  // namespace
}  // namespace tolvane::http
