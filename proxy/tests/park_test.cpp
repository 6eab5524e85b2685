// HTTP/1.1 connections, plain and over TLS, served as tasks of the accept loop (start_http_connection) over
// real loopback sockets: what a connection between two requests keeps, what wakes it and what ends it.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <tolvane/harness/h2.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/http/executor.hpp>
#include <tolvane/http/stream.hpp>
#include <tolvane/proxy/validate.hpp>

#include "fixtures.hpp"
#include "loopback.hpp"
#include "runtime.hpp"
#include "serve.hpp"
#include "tls_stream.hpp"

namespace tolvane::proxy {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;
using namespace std::string_view_literals;

const std::string kRequest = "GET / HTTP/1.1\r\nHost: plain.example.test\r\n\r\n";
constexpr const char* kSecureHost = "secure.example.test";
const std::string kSecureRequest = "GET / HTTP/1.1\r\nHost: secure.example.test\r\n\r\n";

// The client end of a TLS connection over a blocking socket, verifying the server against the test CA.
class TlsEnd {
 public:
  explicit TlsEnd(tcp::socket socket) : socket_(std::move(socket)) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    const std::string ca_pem = testing::test_ca().cert_pem();
    BIO* bio = BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size()));
    X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), ca);
    X509_free(ca);
    BIO_free(bio);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, static_cast<int>(socket_.native_handle()));
    SSL_set_tlsext_host_name(ssl_, kSecureHost);
    SSL_set1_host(ssl_, kSecureHost);
  }
  ~TlsEnd() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  TlsEnd(const TlsEnd&) = delete;
  TlsEnd& operator=(const TlsEnd&) = delete;

  bool handshake() { return SSL_connect(ssl_) == 1; }
  // Each call is one TLS record.
  void write(std::string_view bytes) {
    ASSERT_EQ(SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())), static_cast<int>(bytes.size()));
  }
  // Several records, sent in one TCP segment: the server's session reads them all with its first read.
  void write_together(const std::vector<std::string>& records) {
    const int on = 1;
    const int off = 0;
    ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    for (const auto& record : records)
      write(record);
    ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_CORK, &off, sizeof off);
  }
  // One response with a content-length, or "" when the connection ended before it was whole.
  std::string read_response() {
    std::string data;
    char chunk[4096];
    for (;;) {
      const auto head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::string head = data.substr(0, head_end);
        std::transform(head.begin(), head.end(), head.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        const auto at = head.find("content-length: ");
        const std::size_t end =
            head_end + 4 + (at == std::string::npos ? 0 : std::stoul(head.substr(at + 16)));
        if (data.size() >= end) return data.substr(0, end);
      }
      const int n = SSL_read(ssl_, chunk, sizeof chunk);
      if (n <= 0) return "";
      data.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Reads to the end of the session: whether it ended with the server's close_notify, nothing read before.
  bool closed_cleanly() {
    char chunk[4096];
    for (;;) {
      const int n = SSL_read(ssl_, chunk, sizeof chunk);
      if (n > 0) return false;
      return SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN;
    }
  }
  void close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  tcp::socket socket_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

class ParkTest : public ::testing::Test {
 protected:
  // A runtime whose one plain route on port 80 leads to `upstream_port`; by default a port that refuses
  // connections, so that every request is answered at once (502), on a connection that stays open. Its
  // timeouts count the tests' short units.
  std::shared_ptr<WorkerRuntime> runtime_with(
      std::uint64_t idle_timeout_seconds, std::optional<std::uint16_t> upstream_port = std::nullopt,
      std::optional<std::uint64_t> write_timeout_seconds = std::nullopt) {
    if (!upstream_port) upstream_port = refusing_.port();
    Snapshot s = testing::base_snapshot();
    s.tuning.idle_timeout_seconds = idle_timeout_seconds;
    if (write_timeout_seconds) s.tuning.write_timeout_seconds = write_timeout_seconds;
    HttpRoute route = testing::http_route("plain.example.test", "/", 80, false);
    route.target.address = *SocketAddress::parse("127.0.0.1:" + std::to_string(*upstream_port));
    s.http.push_back(route);
    HttpRoute secure = testing::http_route(kSecureHost, "/", 443, true);
    secure.target.address = route.target.address;
    s.http.push_back(secure);
    s.certificates.push_back(testing::certificate(kSecureHost));
    auto built = build_worker_runtime(std::move(s), testing::kShortSecond);
    if (!built) throw std::runtime_error(built.error().display());
    return std::move(*built);
  }

  // A new loopback connection whose server end `runtime` serves on `worker` as the accept loop would; the
  // client end comes back.
  tcp::socket connect(asio::io_context& worker, const std::shared_ptr<WorkerRuntime>& runtime) {
    const asio::any_io_executor executor = http::serial_executor(worker.get_executor());
    tcp::acceptor acceptor(worker, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(client_io_);
    client.connect(acceptor.local_endpoint());
    tcp::socket server(executor);
    acceptor.accept(server);
    auto permit = runtime->connection_permits().try_acquire(1);
    EXPECT_TRUE(permit.has_value());
    start_http_connection(executor, http::make_tcp_stream(std::move(server)), SocketAddress(), runtime, 80,
                          ListenerKind::Public, false, std::move(*permit));
    return client;
  }

  // A new loopback TLS connection whose server end `runtime` serves on `worker` as the accept loop would
  // once its handshake is done; the client end comes back with its handshake done.
  std::unique_ptr<TlsEnd> connect_tls(asio::io_context& worker,
                                      const std::shared_ptr<WorkerRuntime>& runtime) {
    const asio::any_io_executor executor = http::serial_executor(worker.get_executor());
    tcp::acceptor acceptor(worker, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(client_io_);
    client.connect(acceptor.local_endpoint());
    tcp::socket server(executor);
    acceptor.accept(server);
    auto config = server_config_for_host(*runtime->routes(), kSecureHost, true);
    EXPECT_TRUE(config.has_value());
    SSL* ssl = SSL_new((*config)->native_handle());
    EXPECT_TRUE((*config)->attach(ssl));
    auto permit = runtime->connection_permits().try_acquire(1);
    EXPECT_TRUE(permit.has_value());
    auto stream = std::make_unique<TlsSocketStream>(std::move(server), std::string(), ssl);
    asio::co_spawn(
        executor,
        [](asio::any_io_executor executor, std::unique_ptr<TlsSocketStream> stream,
           std::shared_ptr<WorkerRuntime> runtime, Permit permit) -> asio::awaitable<void> {
          auto [ec] = co_await stream->async_handshake(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          start_http_connection(executor, http::AnyStream(std::move(stream)), SocketAddress(), runtime, 443,
                                ListenerKind::Public, true, std::move(permit));
        }(executor, std::move(stream), runtime, std::move(*permit)),
        asio::detached);
    auto end = std::make_unique<TlsEnd>(std::move(client));
    EXPECT_TRUE(end->handshake());
    return end;
  }

  static void exchange(TlsEnd& client, const std::string& bytes, std::size_t answers = 1) {
    client.write(bytes);
    for (std::size_t i = 0; i < answers; ++i) {
      const std::string answer = client.read_response();
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 502 ")) << i << ": " << answer;
    }
  }

  static void exchange(tcp::socket& client, const std::string& bytes, std::size_t answers = 1) {
    asio::write(client, asio::buffer(bytes));
    for (std::size_t i = 0; i < answers; ++i) {
      const std::string answer = testing::read_response(client);
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 502 ")) << i << ": " << answer;
    }
  }

  harness::RefusingPort refusing_;
  asio::io_context client_io_;
};

// Thirty seconds on the short unit: no connection idles out unless a test asks for it.
constexpr std::uint64_t kLongIdle = 600;
using testing::kTuningUnit;

// Between two requests a connection is counted as a running task and holds its permit, and its next
// request wakes it however it arrives: in pieces, larger than the first read after waking, or two at once.
// Its client closing it ends it, while the others stay served.
TEST_F(ParkTest, AParkedConnectionIsServedAgainHoweverItsNextRequestArrives) {
  const auto runtime = runtime_with(kLongIdle);
  testing::IoThread worker;
  tcp::socket client = connect(worker.io(), runtime);
  tcp::socket other = connect(worker.io(), runtime);
  exchange(client, kRequest);
  exchange(other, kRequest);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(runtime->tasks().size(), 2U);
  EXPECT_EQ(runtime->active_connection_count(), 2U);

  asio::write(client, asio::buffer(kRequest.substr(0, 5)));
  std::this_thread::sleep_for(30ms);
  exchange(client, kRequest.substr(5));
  exchange(client,
           "GET / HTTP/1.1\r\nHost: plain.example.test\r\nx-long: " + std::string(3000, 'v') + "\r\n\r\n");
  exchange(client, kRequest + kRequest, 2);

  client.close();
  ASSERT_TRUE(harness::wait_until([&] { return runtime->tasks().size() == 1; }));
  EXPECT_EQ(runtime->active_connection_count(), 1U);
  exchange(other, kRequest);
  other.close();
  ASSERT_TRUE(harness::wait_until([&] { return runtime->tasks().size() == 0; }));
  EXPECT_EQ(runtime->active_connection_count(), 0U);
}

// A TLS connection parks between requests as a plain one does, its next request read through its session:
// what the session has read from the socket already wakes it as well as bytes still to come, and so do a
// request in pieces, a head larger than the first read after waking and two requests in one record. A
// retiring worker ends it after its grace with the session's close_notify.
TEST_F(ParkTest, ATlsConnectionParksAndIsServedAgainWithWhatItsSessionHolds) {
  const auto runtime = runtime_with(kLongIdle);
  testing::IoThread worker;
  const auto client = connect_tls(worker.io(), runtime);
  exchange(*client, kSecureRequest);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(runtime->tasks().size(), 1U);
  EXPECT_EQ(runtime->active_connection_count(), 1U);

  client->write(kSecureRequest.substr(0, 5));
  std::this_thread::sleep_for(30ms);
  exchange(*client, kSecureRequest.substr(5));
  exchange(*client,
           "GET / HTTP/1.1\r\nHost: secure.example.test\r\nx-long: " + std::string(3000, 'v') + "\r\n\r\n");
  exchange(*client, kSecureRequest + kSecureRequest, 2);
  // Three records at once: the serving takes the first, and the next two wait in the session when it parks.
  std::this_thread::sleep_for(30ms);
  client->write_together({kSecureRequest, kSecureRequest, kSecureRequest});
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(client->read_response().starts_with("HTTP/1.1 502 ")) << i;

  std::this_thread::sleep_for(30ms);
  runtime->retirement().begin();
  EXPECT_TRUE(client->closed_cleanly());
  client->close();
  ASSERT_TRUE(harness::wait_until([&] { return runtime->tasks().size() == 0; }));
  EXPECT_EQ(runtime->active_connection_count(), 0U);
}

// Parked connections of one worker with different idle deadlines (from different timeouts, and one moved
// later by a new request) close in deadline order, each at its own deadline; one without an idle timeout
// stays open.
TEST_F(ParkTest, ParkedConnectionsCloseInTheOrderOfTheirDeadlines) {
  const auto slow = runtime_with(24);
  const auto fast = runtime_with(8);
  const auto never = runtime_with(0);
  testing::IoThread worker;
  struct Watched {
    tcp::socket socket;
    Clock::time_point idle_since;
    std::chrono::milliseconds timeout;
    Clock::time_point closed;
  };
  std::vector<Watched> watched;
  // Each idle time counts from before the request whose answer it follows: the proxy's clock starts later.
  for (const auto& [runtime, timeout] : {std::pair{slow, 24 * kTuningUnit}, std::pair{fast, 8 * kTuningUnit},
                                         std::pair{fast, 8 * kTuningUnit}}) {
    tcp::socket client = connect(worker.io(), runtime);
    const auto asked = Clock::now();
    exchange(client, kRequest);
    watched.push_back({std::move(client), asked, timeout, {}});
  }
  tcp::socket open = connect(worker.io(), never);
  exchange(open, kRequest);
  std::this_thread::sleep_for(4 * kTuningUnit);
  // Half-way to its deadline, the third connection's moves past the second's.
  watched[2].idle_since = Clock::now();
  exchange(watched[2].socket, kRequest);

  std::vector<std::thread> readers;
  for (auto& w : watched)
    readers.emplace_back([&w] {
      EXPECT_EQ(testing::read_all(w.socket), "");
      w.closed = Clock::now();
    });
  for (auto& reader : readers)
    reader.join();
  for (std::size_t i = 0; i < watched.size(); ++i) {
    // Closed at its own deadline: not before it, nor at a later connection's.
    EXPECT_GE(watched[i].closed - watched[i].idle_since, watched[i].timeout) << i;
    EXPECT_LT(watched[i].closed - watched[i].idle_since, watched[i].timeout + 5s) << i;
  }
  EXPECT_LT(watched[1].closed, watched[2].closed);
  EXPECT_LT(watched[2].closed, watched[0].closed);
  ASSERT_TRUE(harness::wait_until([&] { return slow->tasks().size() == 0 && fast->tasks().size() == 0; }));
  EXPECT_EQ(fast->active_connection_count(), 0U);

  EXPECT_EQ(never->tasks().size(), 1U);
  exchange(open, kRequest);
}

// A worker whose execution context goes ends its parked connections: each client sees its connection
// close, and neither a task nor a permit is left.
TEST_F(ParkTest, AWorkerThatStopsEndsItsParkedConnections) {
  const auto runtime = runtime_with(kLongIdle);
  auto worker = std::make_unique<testing::IoThread>();
  std::vector<tcp::socket> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(connect(worker->io(), runtime));
    exchange(clients.back(), kRequest);
  }
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(runtime->tasks().size(), 3U);
  worker.reset();
  for (auto& client : clients)
    EXPECT_EQ(testing::read_all(client), "");
  EXPECT_EQ(runtime->tasks().size(), 0U);
  EXPECT_EQ(runtime->active_connection_count(), 0U);
}

// A response that its client stops reading is dropped with its connection at the write deadline, also on
// a connection that parked before: the upstream is let go, and neither a task nor a permit is left.
TEST_F(ParkTest, AResponseItsClientStopsReadingIsDroppedAtTheWriteDeadline) {
  // An upstream that answers with a body far larger than the sockets between it and the client hold, and
  // writes it until the proxy lets go of the connection.
  asio::io_context upstream_io;
  tcp::acceptor acceptor(upstream_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::atomic<bool> upstream_done{false};
  tcp::socket socket(upstream_io);
  std::thread upstream([&] {
    acceptor.accept(socket);
    asio::streambuf head;
    asio::read_until(socket, head, "\r\n\r\n");
    const std::string chunk(64 << 10, 'x');
    boost::system::error_code ec;
    asio::write(socket, asio::buffer("HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n"sv), ec);
    for (int i = 0; !ec && i < (1 << 14); ++i)
      asio::write(socket, asio::buffer(chunk), ec);
    upstream_done = true;
  });
  const auto runtime = runtime_with(kLongIdle, acceptor.local_endpoint().port(), 2);
  testing::IoThread worker;
  tcp::socket client = connect(worker.io(), runtime);
  // Answered at once (no route for the host): the connection parks, and the next request wakes it.
  asio::write(client, asio::buffer("GET / HTTP/1.1\r\nHost: elsewhere.test\r\n\r\n"sv));
  EXPECT_TRUE(testing::read_response(client).starts_with("HTTP/1.1 404 "));
  std::this_thread::sleep_for(30ms);

  const auto asked = Clock::now();
  asio::write(client, asio::buffer(kRequest));
  const bool ended = harness::wait_until([&] { return runtime->tasks().size() == 0; }, 10s);
  if (!ended) {
    // Unblocks the upstream's writes, so that the test ends.
    (void)::shutdown(socket.native_handle(), SHUT_RDWR);
    upstream.join();
    FAIL() << "the connection still runs";
  }
  EXPECT_GE(Clock::now() - asked, 2 * kTuningUnit);
  EXPECT_EQ(runtime->active_connection_count(), 0U);
  EXPECT_TRUE(harness::wait_until([&] { return runtime->drain_statuses().empty(); }));
  const std::string received = testing::read_all(client);
  EXPECT_TRUE(received.starts_with("HTTP/1.1 200 ")) << received.substr(0, 100);
  EXPECT_LT(received.size(), std::size_t{1} << 30);
  upstream.join();
  EXPECT_TRUE(upstream_done);
}

// While a connection is served, its idle time counts from the end of its last request and not while one is
// in progress: a request that takes longer than the idle timeout is answered, and the connection closes an
// idle timeout after it, whether it parks between requests (HTTP/1.1) or stays served (HTTP/2).
TEST_F(ParkTest, TheIdleTimeoutCountsFromTheEndOfTheLastRequest) {
  struct Case {
    std::string name;
    std::string request;
    // The least time from the answer to the close: the idle timeout, and for HTTP/2 the second (of the
    // worker's) its graceful shutdown waits for the client's answer to its PING after its first GOAWAY.
    Clock::duration closes_after;
  };
  const std::vector<Case> cases = {
      {"http/1.1", kRequest, 4 * kTuningUnit},
      {"http/2", harness::h2::prior_knowledge_get("/", "plain.example.test", false), 5 * kTuningUnit},
  };
  const std::string body = "the-slow-upstream-answers";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An upstream that answers its one request after twice the idle timeout.
    asio::io_context upstream_io;
    tcp::acceptor acceptor(upstream_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::atomic<Clock::rep> answered{0};
    std::thread upstream([&] {
      tcp::socket socket(upstream_io);
      acceptor.accept(socket);
      asio::streambuf head;
      asio::read_until(socket, head, "\r\n\r\n");
      std::this_thread::sleep_for(8 * kTuningUnit);
      // Stamped before the answer goes: the worker cannot have ended the request any earlier, while a
      // stamp taken after the write may come later than the worker's own end of the request.
      answered = Clock::now().time_since_epoch().count();
      boost::system::error_code ec;
      asio::write(
          socket,
          asio::buffer(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size(), body)),
          ec);
    });
    const auto runtime = runtime_with(4, acceptor.local_endpoint().port());
    {
      testing::IoThread worker;
      tcp::socket client = connect(worker.io(), runtime);
      asio::write(client, asio::buffer(c.request));
      const std::string received = testing::read_all(client);
      const Clock::time_point closed = Clock::now();
      EXPECT_NE(received.find(body), std::string::npos) << "the request was not answered";
      // Not asserted: the upstream thread must still be joined. Unanswered, the checks below fail too.
      EXPECT_NE(answered.load(), 0);
      const Clock::time_point at{Clock::duration(answered.load())};
      EXPECT_GE(closed - at, c.closes_after);
      EXPECT_LT(closed - at, 5s);
      EXPECT_TRUE(harness::wait_until([&] { return runtime->tasks().size() == 0; }));
    }
    upstream.join();
  }
}

// On a worker run by several threads, connections parked and woken over and over on different threads
// are each served in order, and all end with their clients.
TEST_F(ParkTest, ConnectionsOfAWorkerWithSeveralThreadsParkAndWakeSafely) {
  const auto runtime = runtime_with(kLongIdle);
  asio::io_context worker;
  auto work = asio::make_work_guard(worker);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&worker] { worker.run(); });
  std::vector<tcp::socket> clients;
  for (int i = 0; i < 12; ++i)
    clients.push_back(connect(worker, runtime));
  for (int round = 0; round < 15; ++round) {
    for (auto& client : clients)
      asio::write(client, asio::buffer(kRequest));
    for (auto& client : clients)
      ASSERT_TRUE(testing::read_response(client).starts_with("HTTP/1.1 502 ")) << round;
  }
  EXPECT_EQ(runtime->tasks().size(), clients.size());
  clients.clear();
  ASSERT_TRUE(harness::wait_until([&] { return runtime->tasks().size() == 0; }));
  EXPECT_EQ(runtime->active_connection_count(), 0U);
  work.reset();
  for (auto& thread : threads)
    thread.join();
}

}  // namespace
}  // namespace tolvane::proxy
