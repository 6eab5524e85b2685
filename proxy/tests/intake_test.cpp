/*
 * Checks how a new connection is matched to a route, admitted against the connection limit, served
 * and ended. Two tests call the route lookups and the accept error sorting directly; the others
 * run handle_connection or accept_listener on a background thread over real loopback sockets,
 * while the test thread plays client and upstream with blocking calls. The fixture keeps a
 * snapshot that a test edits first and a runtime built from it once, so edits must come before the
 * first call that needs the runtime. Each connection takes a permit from that runtime, and the
 * tests read its counters to see that permits, tasks and upstream uses come back.
 */
#include "intake.hpp"

#include <algorithm>
#include <cctype>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include <tolvane/harness/harness.hpp>

#include "client_hello.hpp"
#include "fixtures.hpp"
#include "hello_bytes.hpp"
#include "loopback.hpp"
#include "runtime.hpp"

namespace tolvane::proxy {
namespace {

namespace asio = boost::asio;
using testing::IoThread;
using testing::read_all;
using testing::read_exactly;
using testing::read_response;
using testing::socket_pair;
using tcp = asio::ip::tcp;
using Outcome = std::expected<void, ProxyError>;

TEST(RouteChoice, PrefersTheExactTcpRouteAndNeedsTlsForHttp) {
  const TcpRoute wildcard = testing::tcp_route("*.example.test", 443, true);
  const TcpRoute exact = testing::tcp_route("api.example.test", 443, false);
  // An exact name on another port. On 443 it must not count, so shop.example.test falls to the
  // wildcard there.
  const TcpRoute other_port = testing::tcp_route("shop.example.test", 8443, true);
  // Both orders are tried because the exact route has to win by being exact, not by standing first
  // in the list.
  for (const auto& routes : {std::vector<TcpRoute>{wildcard, exact, other_port},
                             std::vector<TcpRoute>{exact, wildcard, other_port}}) {
    const TcpRoute* api = find_tcp_route(routes, 443, "api.example.test");
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->hostname, "api.example.test");
    const TcpRoute* shop = find_tcp_route(routes, 443, "shop.example.test");
    ASSERT_NE(shop, nullptr);
    EXPECT_EQ(shop->hostname, "*.example.test");
    // The wildcard stands for one label: it covers shop.example.test but not a.b.example.test.
    EXPECT_EQ(find_tcp_route(routes, 443, "a.b.example.test"), nullptr);
    EXPECT_EQ(find_tcp_route(routes, 80, "api.example.test"), nullptr);
  }
  const std::vector<HttpRoute> http = {testing::http_route("plain.example.test", "/", 443, false),
                                       testing::http_route("*.secure.test", "/", 443, true)};
  // A matching name and port are not enough: this route has its TLS flag off, so the answer is no.
  // The last check has name and flag right but the wrong port.
  EXPECT_FALSE(has_tls_http_route(http, 443, "plain.example.test"));
  EXPECT_TRUE(has_tls_http_route(http, 443, "www.secure.test"));
  EXPECT_FALSE(has_tls_http_route(http, 8443, "www.secure.test"));
}

// The class decides what accepting can do next. A fault of one pending connection costs just that
// connection. A shortage of descriptors or memory outlasts the call, so trying again at once would
// fail the same way. A bad listening descriptor fails however often it is tried.
TEST(AcceptFailures, SortConnectionFaultsFromShortagesFromBrokenListeners) {
  struct Case {
    int error_number;
    AcceptFailure failure;
  };
  const Case cases[] = {
      {ECONNABORTED, AcceptFailure::DropConnection},
      {EPROTO, AcceptFailure::DropConnection},
      {ENETUNREACH, AcceptFailure::DropConnection},
      {EMFILE, AcceptFailure::BackOff},
      {ENFILE, AcceptFailure::BackOff},
      {ENOBUFS, AcceptFailure::BackOff},
      {ENOMEM, AcceptFailure::BackOff},
      {EBADF, AcceptFailure::Fatal},
      {EINVAL, AcceptFailure::Fatal},
      {ENOTSOCK, AcceptFailure::Fatal},
  };
  for (const Case& c : cases)
    EXPECT_EQ(classify_accept_error(c.error_number), c.failure) << c.error_number;
}

// A runtime over real sockets: a public TCP port with a passthrough route to an upstream the test accepts
// on, and one HTTP route that does not speak TLS.
class IntakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port, which the route's target takes below. The kernel
    // completes connections into the backlog, so the proxy can connect before the test calls
    // accept.
    upstream_ =
        std::make_unique<tcp::acceptor>(test_io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    snapshot_ = testing::base_snapshot();
    snapshot_.tuning.handshake_timeout_seconds = 1;
    TcpRoute route = testing::tcp_route("relay.example.test", 443, true);
    route.target.address =
        *SocketAddress::parse("127.0.0.1:" + std::to_string(upstream_->local_endpoint().port()));
    snapshot_.tcp = {route};
    snapshot_.http.push_back(testing::http_route("plain.example.test", "/", 443, false));
  }

  // Built on first use, with the tuning's seconds lasting `second`.
  std::shared_ptr<WorkerRuntime> runtime(TuningSecond second = {}) {
    if (!runtime_) {
      auto built = build_worker_runtime(snapshot_, second);
      if (!built) throw std::runtime_error(built.error().display());
      runtime_ = std::move(*built);
    }
    return runtime_;
  }

  // Runs one connection through handle_connection on a public port 443 and returns its outcome.
  Outcome connect_and_send(const std::string& bytes, tcp::socket& client) {
    auto [c, server] = socket_pair(test_io_, loop_.io());
    client = std::move(c);
    if (!bytes.empty()) asio::write(client, asio::buffer(bytes));
    auto permit = runtime()->connection_permits().try_acquire(1);
    return loop_.run(handle_connection(runtime(), std::move(server), SocketAddress(), std::move(*permit), 443,
                                       ListenerKind::Public));
  }

  // Never run: its sockets are used with blocking calls alone. It is declared before upstream_ so
  // that it is destroyed after the acceptor that depends on it.
  asio::io_context test_io_;
  IoThread loop_;
  std::unique_ptr<tcp::acceptor> upstream_;
  Snapshot snapshot_;
  std::shared_ptr<WorkerRuntime> runtime_;
};

TEST_F(IntakeTest, ConnectionsEndWithoutAWordForEachRefusal) {
  runtime()->fence_incarnation("nobody");
  struct Case {
    const char* name;
    std::string bytes;
    bool close;
    std::optional<std::string> error;  // none: success
  };
  const Case cases[] = {
      {"closed before the first byte", "", true, std::nullopt},
      {"an HTTP route without TLS does not take TLS", testing::openssl_client_hello("plain.example.test"),
       false, std::string(messages::kUnmatchedTlsHostname)},
      {"no route at all", testing::openssl_client_hello("other.test"), false,
       std::string(messages::kUnmatchedTlsHostname)},
      {"no server name", testing::openssl_client_hello(""), false, std::string(messages::kSniRequired)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [client, server] = socket_pair(test_io_, loop_.io());
    if (!c.bytes.empty()) asio::write(client, asio::buffer(c.bytes));
    // Closes the sending side only. The handler sees the end of the stream before any byte, while
    // the client can still read what the proxy might send.
    if (c.close) client.shutdown(tcp::socket::shutdown_send);
    auto permit = runtime()->connection_permits().try_acquire(1);
    ASSERT_TRUE(permit.has_value());
    const Outcome outcome = loop_.run(handle_connection(runtime(), std::move(server), SocketAddress(),
                                                        std::move(*permit), 443, ListenerKind::Public));
    if (c.error) {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().display(), *c.error);
    } else {
      EXPECT_TRUE(outcome.has_value()) << outcome.error().display();
    }
    // Nothing is ever written back, and the permit is returned.
    EXPECT_EQ(read_all(client), "");
    EXPECT_EQ(runtime()->active_connection_count(), 0U);
  }
}

TEST_F(IntakeTest, SilentClientTimesOutAfterTheHandshakeTimeout) {
  snapshot_.tuning.handshake_timeout_seconds = 2;
  // The local variable hides the member function of the same name even in its own initializer,
  // hence this->.
  const auto runtime = this->runtime(testing::kShortSecond);
  // Taken before the connection exists, so the measured time can only be longer than the handler's
  // own wait and the lower bound below holds on a slow machine too.
  const auto start = std::chrono::steady_clock::now();
  // `client` has to stay open and silent to the end of the test: closing it before the first byte
  // would end the connection as a success instead of a timeout.
  auto [client, server] = socket_pair(test_io_, loop_.io());
  auto permit = runtime->connection_permits().try_acquire(1);
  const Outcome outcome = loop_.run(handle_connection(runtime, std::move(server), SocketAddress(),
                                                      std::move(*permit), 443, ListenerKind::Public));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind, ProxyError::Kind::TimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2 * testing::kTuningUnit);
}

TEST_F(IntakeTest, PassthroughReplaysTheClientBytesExactlyAndCountsTheUpstreamUse) {
  // The upper-case name must still match the lower-case route, yet reach the upstream unchanged.
  // The text after the hello checks that bytes read along with it are forwarded and not lost.
  const std::string first_flight = testing::openssl_client_hello("RELAY.example.test") + "early data";
  auto [client, server] = socket_pair(test_io_, loop_.io());
  asio::write(client, asio::buffer(first_flight));
  auto permit = runtime()->connection_permits().try_acquire(1);
  // Spawned without waiting, since the relay cannot finish until this thread has accepted and
  // answered as the upstream.
  auto done = asio::co_spawn(loop_.io(),
                             handle_connection(runtime(), std::move(server), SocketAddress(),
                                               std::move(*permit), 443, ListenerKind::Public),
                             asio::use_future);
  tcp::socket upstream(test_io_);
  upstream_->accept(upstream);
  EXPECT_TRUE(read_exactly(upstream, first_flight.size()) == first_flight);
  // Safe to read without polling: the upstream already holds the first flight, and the use is
  // counted by then.
  EXPECT_EQ(runtime()->drain_statuses().at("tcp-1"), 1U);
  // Fenced now: this relay goes on, new connections of the route are refused.
  runtime()->fence_incarnation("tcp-1");
  asio::write(upstream, asio::buffer(std::string("server flight")));
  EXPECT_EQ(read_exactly(client, 13), "server flight");
  tcp::socket refused(test_io_);
  const Outcome draining = connect_and_send(testing::openssl_client_hello("relay.example.test"), refused);
  ASSERT_FALSE(draining.has_value());
  EXPECT_EQ(draining.error().display(), messages::kUpstreamIsDraining);

  // Each direction is closed on its own. The client's end of stream has to pass through to the
  // upstream, and the relay finishes once the upstream has closed its side as well.
  client.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(read_all(upstream), "");
  upstream.shutdown(tcp::socket::shutdown_send);
  // A bounded wait, so that a relay that hangs fails the test here instead of blocking in get().
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(done.get().has_value());
  // The entry goes with its last use, although the route is fenced, and the refused connection has
  // left no use behind.
  EXPECT_TRUE(runtime()->drain_statuses().empty());
}

TEST_F(IntakeTest, UpstreamThatRefusesEndsTheConnection) {
  const auto port = upstream_->local_endpoint().port();
  upstream_.reset();  // nothing listens there any more
  (void)port;
  tcp::socket client(test_io_);
  // The route still names the port that SetUp read from the acceptor, so the hello matches and the
  // failure comes from connecting, after routing.
  const Outcome outcome = connect_and_send(testing::openssl_client_hello("relay.example.test"), client);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind, ProxyError::Kind::Io);
  EXPECT_EQ(read_all(client), "");
}

// A plain HTTP/1.1 connection between requests holds its permit and stays a task of the runtime, however
// it waits; it ends, returning both, when its client leaves or when its worker's execution context goes.
TEST_F(IntakeTest, AnIdleConnectionHoldsItsPermitUntilItsClientOrItsWorkerEndsIt) {
  const std::string request = "GET / HTTP/1.1\r\nHost: plain.example.test\r\n\r\n";
  // Returns nothing because ASSERT_TRUE needs a void function; if it fails, it leaves this lambda
  // and not the test.
  auto spawn = [&](asio::io_context& io, tcp::socket server) {
    auto permit = runtime()->connection_permits().try_acquire(1);
    ASSERT_TRUE(permit.has_value());
    // The wrapper drops the outcome to give the task list a coroutine without a value. The
    // connection's coroutine is passed as a parameter and not captured: parameters live in the
    // coroutine frame, while captures would die with the temporary lambda at the end of this
    // statement.
    runtime()->tasks().spawn(
        io.get_executor(),
        [](asio::awaitable<Outcome> task) -> asio::awaitable<void> {
          (void)co_await std::move(task);
        }(handle_connection(runtime(), std::move(server), SocketAddress(), std::move(*permit), 443,
                                          ListenerKind::Public)));
  };
  for (const bool client_leaves : {true, false}) {
    SCOPED_TRACE(client_leaves ? "the client leaves" : "the worker stops");
    auto worker = std::make_unique<asio::io_context>();
    auto [client, server] = socket_pair(test_io_, *worker);
    // Must come before the thread starts. The context has no work guard, so run() would return at
    // once if it found nothing to do.
    spawn(*worker, std::move(server));
    std::thread thread([&worker] { worker->run(); });
    for (int i = 0; i < 3; ++i) {
      asio::write(client, asio::buffer(request));
      const std::string answer = read_response(client);
      ASSERT_TRUE(answer.starts_with("HTTP/1.1 ")) << answer;
      std::string lowered = answer;
      std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                     [](unsigned char c) { return std::tolower(c); });
      EXPECT_EQ(lowered.find("connection: close"), std::string::npos) << answer;
      // Gives the connection time to go back to waiting, so the counts below describe an idle
      // connection and not one still finishing its answer.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      EXPECT_EQ(runtime()->active_connection_count(), 1U);
      EXPECT_EQ(runtime()->tasks().size(), 1U);
    }
    if (client_leaves) {
      client.close();
      // The worker thread notices the close in its own time, so the count is polled.
      ASSERT_TRUE(harness::wait_until([&] { return runtime()->tasks().size() == 0; }));
      thread.join();  // nothing is left to run
    } else {
      // stop() only makes run() return. The connection stays suspended and counted until the
      // context is destroyed, which frees its coroutine, closes its socket and returns its permit.
      // The thread is joined in between because a context must not be destroyed while it runs.
      worker->stop();
      thread.join();
      EXPECT_EQ(runtime()->tasks().size(), 1U);
      worker.reset();
      EXPECT_EQ(read_all(client), "");
    }
    EXPECT_EQ(runtime()->tasks().size(), 0U);
    EXPECT_EQ(runtime()->active_connection_count(), 0U);
  }
}

// accept_listener over a real listening socket.
class AcceptTest : public IntakeTest {
 protected:
  // Calls runtime(), so the snapshot has to be complete by now. The listener runs on strand_ with
  // its cancellation tied to cancel_, and the future gives its outcome.
  std::future<Outcome> start(tcp::acceptor acceptor, ListenerKind kind) {
    return asio::co_spawn(strand_, accept_listener(std::move(acceptor), runtime(), kind),
                          asio::bind_cancellation_slot(cancel_.slot(), asio::use_future));
  }
  void cancel() {
    // A cancellation signal is not thread-safe, so it is emitted on the strand the listener runs
    // on. Coroutines started with co_spawn react to terminal cancellation by default.
    asio::post(strand_, [this] { cancel_.emit(asio::cancellation_type::terminal); });
  }
  tcp::acceptor listen(const char* address) {
    tcp::acceptor acceptor(loop_.io());
    const tcp::endpoint endpoint(asio::ip::make_address(address), 0);
    acceptor.open(endpoint.protocol());
    if (endpoint.address().is_v6()) acceptor.set_option(boost::asio::ip::v6_only(false));
    acceptor.bind(endpoint);
    acceptor.listen();
    return acceptor;
  }

  asio::strand<asio::io_context::executor_type> strand_ = asio::make_strand(loop_.io());
  asio::cancellation_signal cancel_;
};

TEST_F(AcceptTest, PrivateListenersMustBeOnLoopback) {
  for (const char* address : {"::ffff:127.0.0.1", "0.0.0.0"}) {
    SCOPED_TRACE(address);
    auto done = start(listen(address), ListenerKind::Probe);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const Outcome outcome = done.get();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().display(), messages::kPrivateListener);
  }
}

TEST_F(AcceptTest, AFullLimitClosesNewConnectionsAtOnceAndTheListenerGoesOn) {
  snapshot_.tuning.max_connections = 1;
  tcp::acceptor acceptor = listen("127.0.0.1");
  const tcp::endpoint proxy = acceptor.local_endpoint();
  // The route lives on the port the listener got.
  snapshot_.listeners.push_back(
      {*SocketAddress::parse("127.0.0.1:" + std::to_string(proxy.port())), ListenerKind::Public});
  snapshot_.tcp[0].listen_port = proxy.port();
  auto done = start(std::move(acceptor), ListenerKind::Public);
  const std::string hello = testing::openssl_client_hello("relay.example.test");

  // The one permit goes to a relay that stays open.
  tcp::socket first(test_io_);
  first.connect(proxy);
  asio::write(first, asio::buffer(hello));
  tcp::socket upstream(test_io_);
  upstream_->accept(upstream);
  // Having the whole hello proves that the relay is up and holds the only permit before the extra
  // connections arrive.
  EXPECT_EQ(read_exactly(upstream, hello.size()), hello);
  EXPECT_EQ(runtime()->active_connection_count(), 1U);

  // Over the limit: accepted and closed unread, several times over.
  for (int i = 0; i < 3; ++i) {
    tcp::socket extra(test_io_);
    extra.connect(proxy);
    EXPECT_EQ(read_all(extra), "");
  }

  // Once the relay ends, the listener serves again.
  first.close();
  upstream.close();
  // The permit must be back before the next connect, or that connection would be closed as one
  // over the limit.
  ASSERT_TRUE(harness::wait_until([&] { return runtime()->active_connection_count() == 0; }));
  tcp::socket again(test_io_);
  again.connect(proxy);
  asio::write(again, asio::buffer(hello));
  tcp::socket upstream_again(test_io_);
  upstream_->accept(upstream_again);
  EXPECT_EQ(read_exactly(upstream_again, hello.size()), hello);

  // Cancelled: the task ends normally, the open relay goes on, and nothing new is accepted.
  cancel();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(done.get().has_value());
  asio::write(upstream_again, asio::buffer(std::string("still here")));
  EXPECT_EQ(read_exactly(again, 10), "still here");
  tcp::socket late(test_io_);
  boost::system::error_code ec;
  // The acceptor was moved into the listener's task and closed with it, so the system itself
  // refuses. The overload with an error code reports this without throwing.
  late.connect(proxy, ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
}

}  // namespace
}  // namespace tolvane::proxy
