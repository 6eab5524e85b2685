// The tunnel against the control-plane simulator over real TLS, forwarding to a scripted HTTP/1.1 peer on
// 127.0.0.1: what reaches the control plane for each script of downstream messages, the counters after
// it, flow control in both directions and the pool's reuse.
#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <thread>

#include <arpa/inet.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <control_plane.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count of the bytes allocated and not yet freed (its header is not shipped with
// every compiler).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include <tolvane/agent/proxy_pool/proxy_tunnel.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/harness/http.hpp>
#include <tolvane/zor-client/channel.hpp>
#include <tolvane/zor-proto/codec.hpp>

#include "channel_impl.hpp"

namespace {

namespace asio = boost::asio;
namespace sim = tolvane::sim::control_plane;
namespace harness = tolvane::harness;
using namespace std::chrono_literals;
using tolvane::agent::ProxyCounter;

// Reads two digits for each byte, so "0a41" gives the bytes 0x0a and 0x41. An odd last digit is
// dropped, and text that is not hex makes std::stoi throw.
std::string from_hex(const std::string& hex) {
  std::string out;
  // Adding to i, rather than subtracting from the size, keeps an empty string from wrapping the
  // unsigned bound to a huge number.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// One upstream message in short: "ID head STATUS", "ID chunk N", "ID end", "ID error CODE", "ID window N".
std::string summary(const tolvane::v1::ProxyUpstream& m) {
  const std::string& id = m.request_id();
  if (m.has_head()) return fmt::format("{} head {}", id, m.head().status());
  // Only the size is kept, so a test that cares about the bytes themselves reads them from
  // upstream_messages() instead.
  if (m.has_chunk()) return fmt::format("{} chunk {}", id, m.chunk().data().size());
  if (m.has_end()) return id + " end";
  if (m.has_error()) return fmt::format("{} error {}", id, m.error().code());
  if (m.has_window_update()) return fmt::format("{} window {}", id, m.window_update().frames());
  return id + " empty";
}

// The text is the protobuf text form, with the fields pasted in as they are, so a caller escapes
// quotes and line ends itself. Doubled braces are fmt's way to write one literal brace.
std::string head(const std::string& id, const std::string& fields) {
  return fmt::format("request_id: \"{}\" head {{ {} }}", id, fields);
}
// With n = 0 the chunk is still present and merely carries no data, which is what the empty chunk
// cases need.
std::string chunk(const std::string& id, std::size_t n) {
  return fmt::format("request_id: \"{}\" chunk {{ data: \"{}\" }}", id, std::string(n, 'x'));
}
std::string end(const std::string& id) {
  return fmt::format("request_id: \"{}\" end {{}}", id);
}
std::string cancel(const std::string& id) {
  return fmt::format("request_id: \"{}\" cancel {{}}", id);
}
// The number is not checked here, so that the tests can also write updates the tunnel must refuse,
// such as 0 and 9.
std::string window(const std::string& id, int frames) {
  return fmt::format("request_id: \"{}\" window_update {{ frames: {} }}", id, frames);
}

// Requests to "/pair" so far: each is answered once two have come, so the two hold a connection each.
std::atomic<int> paired{0};

// The scripted tunnel listener: paths choose the answer.
bool answer(const harness::HttpMessage& request, harness::UpstreamConnection& connection) {
  const std::string path = request.path();
  if (path == "/hello") return connection.send(harness::ScriptedUpstream::answer("hi"));
  if (path == "/pair") {
    // Counting comes before waiting, otherwise two requests would wait for each other. The count
    // only grows here, so a test using this path sets it back to 0 first. If the wait runs out,
    // the answer is sent all the same.
    paired.fetch_add(1);
    (void)harness::wait_until([] { return paired.load() >= 2; });
    return connection.send(harness::ScriptedUpstream::answer("hi"));
  }
  if (path == "/echo") return connection.send(harness::ScriptedUpstream::answer(request.body));
  // Sends back the count in decimal, so a test of a large upload does not need the whole body to
  // travel back as well.
  if (path == "/size")
    return connection.send(harness::ScriptedUpstream::answer(std::to_string(request.body.size())));
  if (path == "/big") return connection.send(harness::ScriptedUpstream::answer(std::string(100000, 'b')));
  // 10 MiB make 320 pieces of 32768 bytes, far more than the 16 credits a test hands out, so a
  // flow-controlled answer is sure to stall.
  if (path == "/huge") return connection.send(harness::ScriptedUpstream::answer(std::string(10 << 20, 'h')));
  if (path == "/stream") {
    // 100 MB from one shared buffer: many of these at once cost the upstream nothing.
    static const std::string megabyte(1 << 20, 's');
    // The declared length is exactly the 100 blocks of 1048576 bytes sent below, so the two have
    // to change together.
    if (!connection.send("HTTP/1.1 200 OK\r\nContent-Length: 104857600\r\n\r\n")) return false;
    for (int i = 0; i < 100; ++i)
      if (!connection.send(megabyte)) return false;
    return true;
  }
  // Gives back the fields it received as "name=value" lines, each closed by a line end.
  // HeaderRewrite searches for exactly this layout.
  if (path == "/headers") {
    std::string seen;
    for (const auto& [name, value] : request.headers)
      seen += name + "=" + value + "\n";
    return connection.send(harness::ScriptedUpstream::answer(seen));
  }
  if (path == "/trailers")
    return connection.send(
        "HTTP/1.1 200 OK\r\nTrailer: x-sum\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\nx-sum: "
        "1\r\n\r\n");
  // Sends nothing, so the request stays open until the tunnel gives it up. The 20 s bound how long
  // this handler can be held.
  if (path == "/hang") {
    (void)connection.wait_closed(20s);
    return false;
  }
  if (path == "/ws") {
    if (!connection.send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: upgrade\r\n\r\n"))
      return false;
    // Echoes bytes as they come, without any framing. An empty read or a failed send ends the loop
    // and with it the handler.
    for (;;) {
      std::string bytes = connection.receive_some(10s);
      if (bytes.empty()) return false;
      if (!connection.send(bytes)) return false;
    }
  }
  // Any path not named above lands here, "/" included. The empty body is why the case of an empty
  // path expects a head and an end with no chunk between them.
  return connection.send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
}

// Each test gets its own simulator, channel, upstream listener and pair of io threads. A test
// changes `config`, `timings` or the simulator's script first, then calls start(), because start()
// hands the settings to the tunnel. After that it drives the tunnel with send() and watches it
// from outside through of(), counter() and result().
class ProxyTunnelTest : public ::testing::Test {
 public:
  // A failed ASSERT here leaves SetUp early and skips the test's body, yet TearDown still runs.
  // That is why TearDown asks whether the slot and the client exist before it uses them.
  void SetUp() override {
    ::setenv("TOLVANE_HOST_ROOT", root.path().c_str(), 1);
    auto started = sim::Simulator::start({});
    ASSERT_TRUE(started.has_value()) << started.error();
    simulator = std::move(*started);
    tolvane::zor_client::ChannelSettings settings;
    // The endpoint, the CA and the client's identity all come from the running simulator, so it
    // has to be started before the settings are filled in. The server name is set apart from the
    // endpoint.
    settings.endpoint = simulator->endpoint();
    settings.tls.server_name = "cp.tolvane.test";
    settings.tls.ca_pem = simulator->ca_pem();
    settings.tls.identity = simulator->issue_client("127.0.0.1:9400");
    auto client = tolvane::zor_client::connect_channel(settings);
    ASSERT_TRUE(client) << client.error().display();
    // The local result hides the member of the same name, hence `this->`. The client is moved out
    // of the result into the member, where it lives until TearDown.
    this->client.emplace(std::move(*client));
    // Two threads run the same context, so handlers may run at the same time as each other and as
    // the test. `work` keeps run() from returning before there is anything to do.
    for (int i = 0; i < 2; ++i)
      threads.emplace_back([this] { io.run(); });
    // This is the default target. Tests of refused, full or silent listeners put their own port
    // here before start().
    config.port = upstream.port();
  }

  // Takes things down from the user to the used: the tunnel, then the channel it calls through,
  // then the io threads, and last the simulator at the other end. Handlers can still run until the
  // threads are joined.
  void TearDown() override {
    if (slot) {
      slot->cancel();
      slot.reset();
    }
    if (client) {
      // Waits for the channel's calls to finish before the client is dropped. The slot was
      // cancelled just before, so its call is on the way to its end; the io threads are still
      // running at this point.
      client->impl()->calls->wait_idle();
      client.reset();
    }
    work.reset();
    // Dropping the work guard alone would let run() return only after the remaining handlers had
    // finished; stop() makes it return without waiting for them. The joins must follow, since
    // destroying a joinable std::thread ends the process.
    io.stop();
    for (auto& t : threads)
      t.join();
    simulator.reset();
    ::unsetenv("TOLVANE_HOST_ROOT");
  }

  // Starts the tunnel and waits until the simulator has its call.
  void start(bool wait_open = true) {
    slot = tolvane::agent::new_proxy_tunnel_slot(io, status, timings);
    // The callback may run on an io thread while the test polls result(), so both sides take the
    // mutex. It is the only place that stores the outcome of a run.
    slot->start(*client, config, [this](tolvane::zor_client::SessionResult<void> result) {
      std::lock_guard lock(mutex);
      result_ = std::move(result);
    });
    // Passing false is for a configuration refused before any call is opened, where this wait
    // could not succeed. A failing ASSERT leaves only this helper, and the test goes on after the
    // call.
    if (wait_open) {
      ASSERT_TRUE(harness::wait_until([&] { return simulator->open_tunnels() == 1; }));
    }
  }

  // Takes a message in protobuf text form. The count of exactly 1 makes a message that reached no
  // tunnel fail here, and not later as a puzzling timeout. As in start(), the ASSERT leaves only
  // the helper.
  void send(const std::string& message) {
    auto sent = simulator->send_tunnel(message);
    ASSERT_TRUE(sent) << sent.error();
    ASSERT_EQ(*sent, 1);
  }

  // Decodes the simulator's whole record anew on each call and keeps its order. Entries of other
  // calls are passed over, and one that does not decode is left out, so it shows up in a test as
  // an absent message.
  std::vector<tolvane::v1::ProxyUpstream> upstream_messages() const {
    std::vector<tolvane::v1::ProxyUpstream> out;
    for (const auto& r : simulator->received()) {
      if (r.call != "ProxyChannel") continue;
      auto decoded = tolvane::zor_proto::decode<tolvane::v1::ProxyUpstream>(from_hex(r.hex));
      if (decoded) out.push_back(std::move(*decoded));
    }
    return out;
  }

  // The summaries of one request's upstream messages, once `count` of them have arrived (or the time ran
  // out), chunks of a run joined into their sizes.
  std::vector<std::string> of(const std::string& id, std::size_t count,
                              std::chrono::milliseconds limit = 10s) {
    std::vector<std::string> out;
    (void)harness::wait_until(
        [&] {
          // The list is built afresh at each poll, because the record holds everything since the
          // start and would otherwise be added again.
          out.clear();
          for (const auto& m : upstream_messages())
            if (m.request_id() == id) out.push_back(summary(m));
          // More than `count` messages may come back, which lets an exact comparison notice a
          // surplus. A count of 0 is met at once, so of(id, 0) is a snapshot without waiting.
          return out.size() >= count;
        },
        limit);
    return out;
  }

  // Returns a copy made under the lock. The outer optional says whether the run has ended, the
  // inner result whether it ended well, so result()->has_value() means success and
  // result().has_value() only that it is over.
  std::optional<tolvane::zor_client::SessionResult<void>> result() {
    std::lock_guard lock(mutex);
    return result_;
  }

  std::uint64_t counter(ProxyCounter c) const { return status->metrics().get(c); }

  // Every gauge back at 0 once the requests have ended (idle connections aside).
  void expect_gauges_zero() {
    // Polls because a request's last message can reach the simulator before its worker has
    // finished its own accounting. Being an EXPECT, a failure lets the test continue to its
    // remaining checks.
    EXPECT_TRUE(harness::wait_until([&] {
      return counter(ProxyCounter::PendingRequests) == 0 && counter(ProxyCounter::ActiveWorkers) == 0 &&
             counter(ProxyCounter::QueuedRequestBodyBytes) == 0 &&
             counter(ProxyCounter::ResponseCreditWaitsActive) == 0;
    })) << "pending "
        << counter(ProxyCounter::PendingRequests) << " active " << counter(ProxyCounter::ActiveWorkers)
        << " queued " << counter(ProxyCounter::QueuedRequestBodyBytes);
  }

  harness::TempDir root;
  std::unique_ptr<sim::Simulator> simulator;
  std::optional<tolvane::zor_client::ControlPlaneClient> client;
  // Starts listening with the fixture, so its port is known by the time SetUp copies it into
  // `config`.
  harness::ScriptedUpstream upstream{&answer};
  tolvane::agent::ConnectionStatusHandle status = tolvane::agent::new_connection_status();
  tolvane::agent::TunnelTimings timings;
  tolvane::zor_client::PrivateProxyConfig config;
  std::mutex mutex;
  std::optional<tolvane::zor_client::SessionResult<void>> result_;
  // Last, so that what its handlers still hold goes before the status and the peers.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  // Declared after the context, so it is destroyed before it even if TearDown did not reset it.
  std::shared_ptr<tolvane::zor_client::TunnelSlot> slot;
};

using Lines = std::vector<std::string>;

// Downstream scripts of one request "r" and what reaches the control plane for it.
struct ScriptCase {
  const char* name;
  Lines downstream;
  // Each line starts with the one letter "r", which the test replaces by the case's own id.
  Lines upstream;
};

TEST_F(ProxyTunnelTest, DownstreamScriptsGiveTheirUpstreamSequences) {
  // The limits show in the neighbouring cases. The window opens at 8 frames, so an update of 1 on
  // an untouched window would make 9 and is refused. A chunk may hold 32768 bytes, so 32769 is one
  // too many. Without flow control the same empty chunk is accepted and the same window update is
  // ignored.
  const std::vector<ScriptCase> cases = {
      {"get without flow control",
       {head("r", "path: \"/hello\" host: \"a.test\""), end("r")},
       {"r head 200", "r chunk 2", "r end"}},
      {"empty method and path are a GET of /",
       {head("r", "host: \"a.test\""), end("r")},
       {"r head 404", "r end"}},
      {"flow control opens with a window of 8",
       {head("r", "path: \"/hello\" flow_control_version: 1"), end("r")},
       {"r window 8", "r head 200", "r chunk 2", "r end"}},
      {"version 2 is refused",
       {head("r", "path: \"/hello\" flow_control_version: 2")},
       {"r error unsupported_flow_control"}},
      {"a body is granted frame by frame",
       {head("r",
             "method: \"POST\" path: \"/echo\" flow_control_version: 1 headers { name: \"content-length\" "
             "value: \"6\" }"),
        chunk("r", 3), chunk("r", 3), end("r")},
       {"r window 8", "r window 1", "r window 1", "r head 200", "r chunk 6", "r end"}},
      {"empty chunk under flow control",
       {head("r", "method: \"POST\" path: \"/hang\" flow_control_version: 1"), chunk("r", 0)},
       {"r window 8", "r error flow_control_violation"}},
      {"oversized chunk under flow control",
       {head("r", "method: \"POST\" path: \"/hang\" flow_control_version: 1"), chunk("r", 32769)},
       {"r window 8", "r error flow_control_violation"}},
      {"without flow control both sizes are queued",
       {head("r", "method: \"POST\" path: \"/echo\""), chunk("r", 0), chunk("r", 3), end("r")},
       {"r head 200", "r chunk 3", "r end"}},
      {"window update of 0",
       {head("r", "path: \"/hang\" flow_control_version: 1"), window("r", 0)},
       {"r window 8", "r error flow_control_violation"}},
      {"window update of 9",
       {head("r", "path: \"/hang\" flow_control_version: 1"), window("r", 9)},
       {"r window 8", "r error flow_control_violation"}},
      {"window update above 8 credits",
       {head("r", "path: \"/hang\" flow_control_version: 1"), window("r", 1)},
       {"r window 8", "r error flow_control_violation"}},
      {"window update without flow control is ignored",
       {head("r", "path: \"/hello\""), window("r", 1), end("r")},
       {"r head 200", "r chunk 2", "r end"}},
      {"chunk after the end",
       {head("r", "method: \"POST\" path: \"/hang\""), end("r"), chunk("r", 1)},
       {"r error rate_limited"}},
      {"duplicate head", {head("r", "path: \"/hang\""), head("r", "path: \"/hello\"")}, {"r error internal"}},
      {"trailers are refused",
       {head("r", "path: \"/trailers\""), end("r")},
       {"r error unsupported_trailers"}},
      {"path with two slashes", {head("r", "path: \"//x\"")}, {"r error internal"}},
      {"path without a slash", {head("r", "path: \"x\"")}, {"r error internal"}},
      {"path with a fragment", {head("r", "path: \"/a#b\"")}, {"r error internal"}},
      {"path with a space", {head("r", "path: \"/a HTTP/1.1\\r\\nX: y\"")}, {"r error internal"}},
      {"method that is no token",
       {head("r", "method: \"GET /x HTTP/1.1\\r\\n\" path: \"/\"")},
       {"r error internal"}},
      {"body longer than its length",
       {head("r", "method: \"POST\" path: \"/echo\" headers { name: \"content-length\" value: \"2\" }"),
        chunk("r", 3), end("r")},
       {"r error internal"}},
      {"body shorter than its length",
       {head("r", "method: \"POST\" path: \"/echo\" headers { name: \"content-length\" value: \"5\" }"),
        chunk("r", 3), end("r")},
       {"r error internal"}},
  };
  // All cases run one after another over a single tunnel, so each one also shows that the faults
  // before it left the tunnel working.
  start();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = fmt::format("c{}", ++n);
    // Taken by value, since the line is rewritten before it is sent.
    for (auto line : c.downstream) {
      // Each case has its own request id.
      for (std::size_t at; (at = line.find("\"r\"")) != std::string::npos;)
        line.replace(at, 3, "\"" + id + "\"");
      send(line);
    }
    // Dropping the first character turns "r head 200" into "c1 head 200".
    Lines expected;
    for (auto line : c.upstream)
      expected.push_back(id + line.substr(1));
    // This returns as soon as enough messages are there, so a surplus one could still be under
    // way. The pause and the second look below are what catch it.
    auto got = of(id, expected.size());
    EXPECT_EQ(got, expected);
    // Nothing more comes for the request afterwards.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(of(id, 0), expected);
  }
  expect_gauges_zero();
  EXPECT_FALSE(result().has_value()) << "per-request faults never end the run";
}

// The rewritten head as the local proxy receives it.
// A large answer goes up in pieces of at most 32768 bytes, each under a credit.
TEST_F(ProxyTunnelTest, AnswerIsCutIntoPieces) {
  start();
  send(head("a", "path: \"/big\" flow_control_version: 1"));
  send(end("a"));
  // Waits for the end message and not for a count, so that a wrong number of pieces shows in the
  // comparisons below and not as a timeout.
  ASSERT_TRUE(harness::wait_until([&] {
    auto m = of("a", 0);
    return !m.empty() && m.back() == "a end";
  }));
  std::size_t total = 0;
  std::size_t pieces = 0;
  for (const auto& m : upstream_messages()) {
    if (m.request_id() != "a" || !m.has_chunk()) continue;
    EXPECT_LE(m.chunk().data().size(), 32768u);
    EXPECT_GE(m.chunk().data().size(), 1u);
    total += m.chunk().data().size();
    ++pieces;
  }
  EXPECT_EQ(total, 100000u);
  // 3 × 32768 = 98304, which leaves 1696 of the 100000 bytes for the last piece. Four pieces fit
  // into the eight credits at hand, so no wait for a credit may be counted below.
  EXPECT_EQ(of("a", 0), (Lines{"a window 8", "a head 200", "a chunk 32768", "a chunk 32768", "a chunk 32768",
                               "a chunk 1696", "a end"}))
      << "pieces filled from the bytes that arrived";
  EXPECT_EQ(pieces, 4u);
  EXPECT_EQ(counter(ProxyCounter::ResponseCreditWaitsStarted), 0u);
}

// The upstream's "/headers" answer lists the fields it was sent, so the rewritten request is read
// back from the answer's chunks.
TEST_F(ProxyTunnelTest, HeaderRewrite) {
  struct Case {
    const char* name;
    std::string fields;
    Lines present;  // "name=value" lines the local request carries
    Lines absent;   // names it must not carry
  };
  // In the second case the Connection field names X-Custom, so x-custom must go although the
  // spelling differs in case, while x-kept stays. The last case gives no host in the head, and
  // then none may be sent.
  const std::vector<Case> cases = {
      {"host replaced and forwarding set",
       "host: \"a.test\" scheme: \"https\" remote_ip: \"203.0.113.7\" headers { name: \"Host\" value: "
       "\"evil\" }",
       {"host=a.test", "x-forwarded-for=203.0.113.7", "x-forwarded-proto=https"},
       {}},
      {"hop tokens drop their fields",
       "host: \"a.test\" headers { name: \"Connection\" value: \"keep-alive, X-Custom\" } headers { name: "
       "\"x-custom\" "
       "value: \"1\" } headers { name: \"keep-alive\" value: \"5\" } headers { name: \"x-kept\" value: \"2\" "
       "}",
       {"x-kept=2"},
       {"x-custom", "keep-alive", "connection", "te"}},
      {"forwarding fields of the client are dropped without head values",
       "host: \"a.test\" headers { name: \"x-forwarded-for\" value: \"10.9.9.9\" } headers { name: "
       "\"x-forwarded-proto\" value: \"https\" }",
       {"host=a.test"},
       {"x-forwarded-for", "x-forwarded-proto"}},
      {"repeated names stay repeated",
       "headers { name: \"x-r\" value: \"1\" } headers { name: \"x-r\" value: \"2\" }",
       {"x-r=1", "x-r=2"},
       {"host"}},
  };
  start();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = fmt::format("h{}", ++n);
    send(head(id, "path: \"/headers\" " + c.fields));
    send(end(id));
    // Three messages are expected for each case: the head, one chunk and the end.
    ASSERT_EQ(of(id, 3).back(), id + " end");
    std::string seen;
    for (const auto& m : upstream_messages())
      if (m.request_id() == id && m.has_chunk()) seen += m.chunk().data();
    // The line end is part of the search, so "x-r=1" is not found in a line such as "x-r=10".
    for (const auto& line : c.present)
      EXPECT_NE(seen.find(line + "\n"), std::string::npos) << line << " in\n" << seen;
    // The line end before the name keeps a short one like "te" from matching the tail of a longer
    // name.
    for (const auto& name : c.absent)
      EXPECT_EQ(seen.find("\n" + name + "="), std::string::npos) << name << " in\n" << seen;
  }
}

TEST_F(ProxyTunnelTest, PoolReusesPerHostAndCountsOneRequest) {
  start();
  send(head("a", "path: \"/hello\" host: \"one.test\""));
  send(end("a"));
  ASSERT_EQ(of("a", 3).back(), "a end");
  // The counters are read only after the worker has finished, when the connection has had its
  // chance to go back to the pool.
  expect_gauges_zero();
  EXPECT_EQ(counter(ProxyCounter::ConnectAttempts), 1u);
  EXPECT_EQ(counter(ProxyCounter::ConnectionsCreated), 1u);
  // An idle connection is still open, so the same one counts in both gauges.
  EXPECT_EQ(counter(ProxyCounter::OpenConnections), 1u);
  EXPECT_EQ(counter(ProxyCounter::IdleConnections), 1u);
  EXPECT_EQ(counter(ProxyCounter::ResponseCreditWaitsStarted), 0u);
  EXPECT_EQ(counter(ProxyCounter::TunnelSessionsOpened), 1u);
  EXPECT_EQ(counter(ProxyCounter::TunnelRecoveries), 0u);

  send(head("b", "path: \"/hello\" host: \"one.test\""));
  send(end("b"));
  ASSERT_EQ(of("b", 3).back(), "b end");
  // The total of created connections stays at 1, which together with the one reuse shows that no
  // second connection was made.
  EXPECT_EQ(counter(ProxyCounter::ConnectionsCreated), 1u);
  EXPECT_EQ(counter(ProxyCounter::ConnectionsReused), 1u);

  // Both hosts lead to the same address and port, yet the idle connection of the first is not used
  // for the second: the host is part of what the pool matches.
  send(head("c", "path: \"/hello\" host: \"two.test\""));
  send(end("c"));
  ASSERT_EQ(of("c", 3).back(), "c end");
  EXPECT_EQ(counter(ProxyCounter::ConnectionsCreated), 2u);
  EXPECT_TRUE(harness::wait_until([&] { return counter(ProxyCounter::IdleConnections) == 2; }))
      << "idle " << counter(ProxyCounter::IdleConnections) << " open "
      << counter(ProxyCounter::OpenConnections) << " unready " << counter(ProxyCounter::UnreadyDiscards)
      << " capacity " << counter(ProxyCounter::IdleCapacityDiscards) << " expired "
      << counter(ProxyCounter::ExpiredOrClosedIdle) << " reused " << counter(ProxyCounter::ConnectionsReused);
}

TEST_F(ProxyTunnelTest, AFullIdleListDiscardsTheConnectionThatFindsNoRoom) {
  config.max_in_flight = 2;  // also the number of idle connections kept
  // The count is shared by the whole process, so an earlier run could otherwise let the first
  // request through alone.
  paired = 0;
  start();
  // Neither request is answered until both have arrived, so the second cannot take over the first
  // one's connection and two are created.
  for (const std::string id : {"a", "b"}) {
    send(head(id, "path: \"/pair\" host: \"one.test\""));
    send(end(id));
  }
  ASSERT_EQ(of("a", 3).back(), "a end");
  ASSERT_EQ(of("b", 3).back(), "b end");
  expect_gauges_zero();
  EXPECT_EQ(counter(ProxyCounter::ConnectionsCreated), 2u);
  EXPECT_EQ(counter(ProxyCounter::IdleConnections), 2u);

  // Another host finds no idle connection of its own, and its connection finds the list full.
  send(head("c", "path: \"/hello\" host: \"two.test\""));
  send(end("c"));
  ASSERT_EQ(of("c", 3).back(), "c end");
  EXPECT_EQ(counter(ProxyCounter::ConnectionsCreated), 3u);
  EXPECT_EQ(counter(ProxyCounter::IdleCapacityDiscards), 1u);
  EXPECT_EQ(counter(ProxyCounter::IdleConnections), 2u);
  // Three were created and one discarded, which leaves the two idle ones. The zero below shows
  // that the third went for want of room and not because it was unfit for reuse.
  EXPECT_EQ(counter(ProxyCounter::OpenConnections), 2u);
  EXPECT_EQ(counter(ProxyCounter::UnreadyDiscards), 0u);
}

TEST_F(ProxyTunnelTest, IdleConnectionsExpireOnTheInjectedClock) {
  tolvane::platform::FakeClock clock;
  // The idle age follows this clock, while the maintenance runs every 20 ms of real time. Both are
  // set before start() hands the timings over.
  timings.clock = &clock;
  timings.maintenance_period = 20ms;
  start();
  send(head("a", "path: \"/hello\" host: \"one.test\""));
  send(end("a"));
  ASSERT_EQ(of("a", 3).back(), "a end");
  ASSERT_TRUE(harness::wait_until([&] { return counter(ProxyCounter::IdleConnections) == 1; }));
  clock.advance(29s);
  // Long enough for several maintenance passes, any of which would drop the connection if 29 s
  // were already too old.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(counter(ProxyCounter::IdleConnections), 1u) << "29 s idle is not yet too old";
  // This makes 30 s in all, the age at which the connection is dropped.
  clock.advance(1s);
  EXPECT_TRUE(harness::wait_until([&] { return counter(ProxyCounter::ExpiredOrClosedIdle) == 1; }));
  EXPECT_EQ(counter(ProxyCounter::IdleConnections), 0u);
  EXPECT_EQ(counter(ProxyCounter::OpenConnections), 0u);
}

TEST_F(ProxyTunnelTest, ConnectFailuresGiveTheirCodes) {
  harness::RefusingPort refusing;
  config.port = refusing.port();
  start();
  // No end is sent: the failure is reported even though the request's body is still open.
  send(head("a", "path: \"/hello\""));
  EXPECT_EQ(of("a", 1), Lines{"a error target_down"});
  EXPECT_EQ(counter(ProxyCounter::ConnectRefused), 1u);
  expect_gauges_zero();
}

TEST_F(ProxyTunnelTest, ConnectTimeoutOnAFullBacklog) {
  // A listener whose backlog is full never completes another connection.
  harness::LoopbackListener full(0);
  std::vector<tolvane::platform::UniqueFd> fillers;
  // Nobody accepts, so these connections take the few places the backlog has. Eight are more than
  // a backlog of 0 calls for.
  for (int i = 0; i < 8; ++i) {
    // Non-blocking, so that a connect to the full listener returns at once and does not hold up
    // the test.
    tolvane::platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(full.port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to);
    // The descriptors are kept open until the test ends, so the fillers are not closed while the
    // tunnel tries to connect.
    fillers.push_back(std::move(fd));
  }
  // Gives the kernel time to complete the fillers' handshakes before the tunnel tries its own.
  std::this_thread::sleep_for(100ms);
  config.port = full.port();
  config.connect_timeout = 200ms;
  start();
  send(head("a", "path: \"/hello\""));
  EXPECT_EQ(of("a", 1), Lines{"a error timeout"});
  EXPECT_EQ(counter(ProxyCounter::ConnectTimeouts), 1u);
}

TEST_F(ProxyTunnelTest, CancelAndAbortSendNothingAndReleaseTheConnection) {
  start();
  send(head("a", "path: \"/hang\""));
  // Waits until the request holds a connection, so the cancel meets one that has to be released
  // and not a request still on its way.
  ASSERT_TRUE(harness::wait_until([&] { return counter(ProxyCounter::OpenConnections) == 1; }));
  send(cancel("a"));
  // An id the tunnel does not know must cause neither an answer nor an error.
  send(cancel("unknown"));
  expect_gauges_zero();
  EXPECT_TRUE(harness::wait_until([&] { return counter(ProxyCounter::OpenConnections) == 0; }))
      << "an aborted request's connection is released, never returned";
  EXPECT_EQ(counter(ProxyCounter::IdleConnections), 0u);
  // Nothing can be waited for when silence is expected, so a short pause gives a stray message
  // time to show.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(of("a", 0).empty());
  EXPECT_TRUE(of("unknown", 0).empty());
}

TEST_F(ProxyTunnelTest, InFlightLimit) {
  config.max_in_flight = 2;
  start();
  send(head("a", "path: \"/hang\""));
  send(head("b", "path: \"/hang\""));
  send(head("c", "path: \"/hang\""));
  EXPECT_EQ(of("c", 1), Lines{"c error rate_limited"});
  // The refused request does not count as pending; the two that hang keep their places.
  EXPECT_EQ(counter(ProxyCounter::PendingRequests), 2u);
}

TEST_F(ProxyTunnelTest, TheDefaultLimitAdmitsExactlySixtyFour) {
  // The numbers below depend on the default, so a changed default fails here first.
  ASSERT_EQ(config.max_in_flight, 64u);
  start();
  for (int i = 0; i < 64; ++i)
    send(head("h" + std::to_string(i), "path: \"/hang\""));
  ASSERT_TRUE(harness::wait_until([&] { return counter(ProxyCounter::PendingRequests) == 64; }))
      << counter(ProxyCounter::PendingRequests);
  send(head("over", "path: \"/hang\""));
  EXPECT_EQ(of("over", 1), Lines{"over error rate_limited"});
  EXPECT_EQ(counter(ProxyCounter::PendingRequests), 64u);
  // The limit of 0 ms matters: with the usual 10 s, 64 requests that rightly stay silent would
  // take over ten minutes to check.
  for (int i = 0; i < 64; ++i)
    EXPECT_TRUE(of("h" + std::to_string(i), 1, 0ms).empty()) << "h" << i << " was answered";
}

TEST_F(ProxyTunnelTest, FullBodyQueueIsRateLimited) {
  // A tunnel listener that never accepts: once the socket's buffers are full the local request takes no
  // more chunks, and the queue of eight (or the byte budget) fills behind it.
  harness::LoopbackListener silent;
  config.port = silent.port();
  start();
  // Flow control is left off, because under it a chunk of 1 MiB would be refused for its size
  // before the queue could fill.
  send(head("a", "method: \"POST\" path: \"/echo\""));
  // Stops at the first answer, since later chunks would belong to a request that is already over.
  // At most 40 MiB are sent.
  for (int i = 0; i < 40 && of("a", 0).empty(); ++i)
    send(chunk("a", 1 << 20));
  EXPECT_EQ(of("a", 1), Lines{"a error rate_limited"});
  // Includes the queued body bytes, so the chunks still waiting when the request failed must have
  // been given back to the budget.
  expect_gauges_zero();
}

TEST_F(ProxyTunnelTest, CreditsStallALargeAnswerAndResumeIt) {
  start();
  send(head("a", "path: \"/huge\" flow_control_version: 1"));
  send(end("a"));
  // One window, one head and a chunk for each of the eight initial credits make ten messages.
  auto got = of("a", 10);
  ASSERT_EQ(got.size(), 10u) << "window, head and eight chunks";
  ASSERT_TRUE(harness::wait_until([&] { return counter(ProxyCounter::ResponseCreditWaitsActive) == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(of("a", 0).size(), 10u) << "no ninth chunk without a credit";
  EXPECT_EQ(counter(ProxyCounter::ResponseCreditWaitsStarted), 1u);
  // A credit returned lets the answer go on, one chunk per credit.
  send(window("a", 8));
  // The eight credits returned bring the count from 10 to 18. All eight may be given at once
  // because none were left.
  EXPECT_EQ(of("a", 18).size(), 18u);
  EXPECT_TRUE(harness::wait_until([&] { return counter(ProxyCounter::ResponseCreditWaitsResumed) >= 1; }));
  EXPECT_TRUE(harness::wait_until([&] { return counter(ProxyCounter::ResponseCreditWaitsActive) == 1; }))
      << "and stalls again once they are spent";
  send(cancel("a"));
  expect_gauges_zero();
  // The first wait ended by a credit and the second by the cancel, so only one counts as
  // interrupted.
  EXPECT_EQ(counter(ProxyCounter::ResponseCreditWaitsInterrupted), 1u);
}

TEST_F(ProxyTunnelTest, AbortWhileWaitingForACreditCountsAnInterruptedWait) {
  start();
  send(head("a", "path: \"/huge\" flow_control_version: 1"));
  send(end("a"));
  // The cancel is sent only once the answer is known to be waiting. No credit is returned in this
  // test, so the very first wait is the one cut short.
  ASSERT_TRUE(harness::wait_until([&] { return counter(ProxyCounter::ResponseCreditWaitsActive) == 1; }));
  send(cancel("a"));
  EXPECT_TRUE(
      harness::wait_until([&] { return counter(ProxyCounter::ResponseCreditWaitsInterrupted) == 1; }));
  expect_gauges_zero();
}

TEST_F(ProxyTunnelTest, UpgradeBecomesATwoWayTunnel) {
  start();
  // No end follows the head, so the request's own direction stays open for the bytes sent later.
  send(head("a", "path: \"/ws\" flow_control_version: 1 headers { name: \"upgrade\" value: \"echo\" }"));
  ASSERT_EQ(of("a", 2), (Lines{"a window 8", "a head 101"}));
  send("request_id: \"a\" chunk { data: \"ping\" }");
  // The credit for the chunk taken and the echo of it travel apart (one pump each way): either may be first.
  auto got = of("a", 4);
  ASSERT_EQ(got.size(), 4u);
  // Only the last two are sorted, so the window and the head must still come first and in that
  // order. Sorted, "a chunk 4" stands before "a window 1".
  std::sort(got.begin() + 2, got.end());
  EXPECT_EQ(got, (Lines{"a window 8", "a head 101", "a chunk 4", "a window 1"}));
  // Ending the downstream side closes the tunnel to the upstream, and the end of the other
  // direction follows as the fifth message.
  send(end("a"));
  EXPECT_EQ(of("a", 5).back(), "a end");
  expect_gauges_zero();
  EXPECT_TRUE(harness::wait_until([&] { return counter(ProxyCounter::OpenConnections) == 0; }))
      << "an upgraded connection is never returned";
}

TEST_F(ProxyTunnelTest, EndOfTheCallEndsTheRunWithSuccessAndAbortsRequests) {
  start();
  send(head("a", "path: \"/hang\""));
  // The call must end while a worker is busy, otherwise there would be no request left to abort.
  ASSERT_TRUE(harness::wait_until([&] { return counter(ProxyCounter::ActiveWorkers) == 1; }));
  simulator->end_tunnels();
  ASSERT_TRUE(harness::wait_until([&] { return result().has_value(); }));
  // The outer optional was checked above; this one asks whether the run ended with success.
  EXPECT_TRUE(result()->has_value());
  expect_gauges_zero();
  EXPECT_TRUE(harness::wait_until([&] { return counter(ProxyCounter::OpenConnections) == 0; }));
}

TEST_F(ProxyTunnelTest, CallStatusEndsTheRunWithIt) {
  start();
  // 14 is gRPC's UNAVAILABLE. The text sent with the status must still be found in the error
  // handed to the callback.
  simulator->end_tunnels(14, "gone");
  ASSERT_TRUE(harness::wait_until([&] { return result().has_value(); }));
  ASSERT_FALSE(result()->has_value());
  EXPECT_NE(result()->error().display().find("gone"), std::string::npos) << result()->error().display();
}

TEST_F(ProxyTunnelTest, InvalidConfigurationEndsTheRun) {
  const std::vector<std::pair<const char*, tolvane::zor_client::PrivateProxyConfig>> cases = [] {
    std::vector<std::pair<const char*, tolvane::zor_client::PrivateProxyConfig>> out;
    tolvane::zor_client::PrivateProxyConfig c;
    c.address = "10.0.0.1";
    out.emplace_back("not loopback", c);
    // Goes back to the defaults, so that each case has a single wrong value and cannot be refused
    // for the one before it.
    c = {};
    c.max_in_flight = 0;
    out.emplace_back("no requests", c);
    c = {};
    c.max_in_flight = 257;
    out.emplace_back("too many requests", c);
    c = {};
    c.connect_timeout = 0ms;
    out.emplace_back("no connect time", c);
    return out;
  }();
  for (const auto& [name, c] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(c.valid());
  }
  tolvane::zor_client::PrivateProxyConfig v6;
  // The loopback address of IPv6 is accepted as well as that of IPv4.
  v6.address = "::1";
  EXPECT_TRUE(v6.valid());
  config.address = "192.0.2.1";
  // No call is ever opened for this configuration, so the test waits for the callback's result
  // instead.
  start(false);
  ASSERT_TRUE(harness::wait_until([&] { return result().has_value(); }));
  ASSERT_FALSE(result()->has_value());
  EXPECT_EQ(result()->error().display(), "invalid private proxy configuration");
}

TEST_F(ProxyTunnelTest, ControlPlaneThatStopsReadingHoldsTheTunnel) {
  start();
  simulator->set_tunnel_reading(false);
  // Without flow control no credits limit the answer, so the only thing that can hold back its 10
  // MiB is the simulator not reading.
  send(head("a", "path: \"/huge\""));
  send(end("a"));
  // The answer fills the queues and stops: the upstream queue, the task channel and what grpc holds.
  std::this_thread::sleep_for(500ms);
  const auto held = counter(ProxyCounter::ActiveWorkers);
  EXPECT_EQ(held, 1u) << "the request is held, not finished";
  simulator->set_tunnel_reading(true);
  // Reading again must let the whole rest through up to the end, which shows that the answer was
  // paused and not cut off.
  EXPECT_TRUE(harness::wait_until(
      [&] {
        auto m = of("a", 0);
        return !m.empty() && m.back() == "a end";
      },
      30s));
  expect_gauges_zero();
}

// A 5 MiB body fed by the control plane one 32 KiB piece per frame granted reaches the upstream whole,
// under its declared length, with one grant for each piece taken.
TEST_F(ProxyTunnelTest, AFedUploadArrivesWholeUnderFlowControl) {
  sim::Script script;
  // Window updates must still be found in the record with this off, since the grants are added up
  // from them below.
  script.proxy_channel.record_data = false;
  simulator->set_script(script);
  start();
  // 5242880 bytes, which is 160 pieces of 32768.
  constexpr std::uint64_t kBytes = 5u << 20;
  auto started = simulator->start_tunnel_upload(
      {head("u", fmt::format("method: \"POST\" path: \"/size\" flow_control_version: 1 headers {{ name: "
                             "\"content-length\" value: \"{}\" }}",
                             kBytes)),
       kBytes});
  ASSERT_TRUE(started && *started == 1);
  ASSERT_TRUE(harness::wait_until([&] { return simulator->tunnel_progress("u").ended; }, 30s));
  EXPECT_EQ(simulator->tunnel_progress("u").error, "");
  const auto received = upstream.received();
  // A single request at the upstream shows that the body was not sent a second time.
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].body.size(), kBytes);
  // Adds up the frames granted and not the messages, so the sum holds however the grants are
  // grouped.
  std::size_t grants = 0;
  for (const auto& m : upstream_messages())
    if (m.request_id() == "u" && m.has_window_update()) grants += m.window_update().frames();
  // 8 for the opening window and 160 for the pieces make 168.
  EXPECT_EQ(grants, 8 + kBytes / 32768) << "the first window, then a frame per piece taken";
  expect_gauges_zero();
}

// The heap bytes allocated and not yet freed, as the allocator counts them: neither its caching nor the
// sanitizer's quarantine of freed blocks blurs them, as the resident size would. The count is the
// process's, the simulator and the upstream included, so a bound on it holds for the tunnel alone.
std::size_t heap_bytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  // The function and the struct share a name, so `struct` is needed here. Large blocks that malloc
  // maps on their own are counted in hblkhd and not in uordblks, hence the sum.
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// 64 large flow-controlled answers while the control plane reads slowly and then not at all: what the
// tunnel holds stays near its byte budget and queue sizes (about 22 MiB), far from what the upstreams
// offer (6.4 GB).
TEST_F(ProxyTunnelTest, StalledDownloadsHoldTheTunnelUnderItsBound) {
  sim::Script script;
  script.proxy_channel.reading = sim::ProxyChannelScript::Reading::Slow;
  // One 32 KiB message every 4 ms: 8 MiB/s.
  script.proxy_channel.read_delay = 4ms;
  script.proxy_channel.return_credits = true;
  script.proxy_channel.record_data = false;
  simulator->set_script(script);
  start();
  // Taken once the tunnel is open, so the cost of the channel and the simulator at rest is not
  // part of the growth.
  const std::size_t before = heap_bytes();
  // Equal to the default limit on requests in flight, so all of them are admitted and none is
  // refused.
  constexpr int kDownloads = 64;
  for (int i = 0; i < kDownloads; ++i) {
    send(head(fmt::format("s{}", i), "path: \"/stream\" flow_control_version: 1"));
    send(end(fmt::format("s{}", i)));
  }
  auto delivered = [&] {
    std::uint64_t n = 0;
    for (int i = 0; i < kDownloads; ++i)
      n += simulator->tunnel_progress(fmt::format("s{}", i)).body_bytes;
    return n;
  };
  // Every request admitted and answering while the control plane reads slowly, then it stops reading.
  ASSERT_TRUE(harness::wait_until([&] { return counter(ProxyCounter::ActiveWorkers) == kDownloads; }, 60s))
      << counter(ProxyCounter::ActiveWorkers) << " active";
  simulator->set_tunnel_reading(false);
  // Held once nothing more arrives: the reads already started end, and the agent's queues fill.
  std::size_t most = 0;
  std::uint64_t last = delivered();
  int steady = 0;
  // Fifty polls in a row must see the same total, and a single new byte starts the count again.
  // The heap is measured at each poll as well, so a peak on the way to the standstill is not lost.
  ASSERT_TRUE(harness::wait_until(
      [&] {
        most = std::max(most, heap_bytes());
        const std::uint64_t now = delivered();
        steady = now == last ? steady + 1 : 0;
        last = now;
        return steady >= 50;
      },
      30s))
      << "still moving: " << delivered() << " bytes delivered";
  // Another 200 ms of samples, in case the queues still grow after the deliveries have stopped.
  for (int i = 0; i < 20; ++i) {
    most = std::max(most, heap_bytes());
    std::this_thread::sleep_for(10ms);
  }
  // If the heap never rose above the starting value, taking the smaller of the two gives 0 where
  // the plain unsigned difference would wrap.
  const std::size_t growth = most - std::min(most, before);
  // 64 MiB leaves room above the expected 22 for what the simulator and the upstreams hold in the
  // same process, and is still about a hundredth of what is offered.
  EXPECT_LT(growth, std::size_t{64} << 20) << growth << " bytes held";
  std::fprintf(stderr, "held %zu bytes, %llu delivered\n", growth,
               static_cast<unsigned long long>(delivered()));
  EXPECT_FALSE(result().has_value()) << "a stalled control plane does not end the run";
  // The call's end aborts them all, though nothing was read.
  simulator->end_tunnels();
  expect_gauges_zero();
}

}  // namespace

namespace {

// Messages the simulator sends at open and after the Nth upstream message reach the tunnel in that order.
TEST_F(ProxyTunnelTest, ScriptedTunnelMessages) {
  sim::Script script;
  // The script is set before start(), since these messages go out as soon as the call opens.
  // Nothing in this test uses send().
  script.proxy_channel.at_open = {head("s", "path: \"/hello\""), end("s")};
  // The third upstream message is the end of "s", so "t" begins only after it. Both entries name
  // the same count and go out in the order listed, the head before its end.
  script.proxy_channel.after_upstream = {{3, head("t", "path: \"/hello\"")}, {3, end("t")}};
  simulator->set_script(script);
  start();
  EXPECT_EQ(of("s", 3), (Lines{"s head 200", "s chunk 2", "s end"}));
  EXPECT_EQ(of("t", 3), (Lines{"t head 200", "t chunk 2", "t end"}));
}

// The first tunnel counts one opened session and no recovery; after the session failed and retried, the
// next one counts a recovery.
TEST_F(ProxyTunnelTest, SecondTunnelAfterARetryCountsARecovery) {
  start();
  // The tunnel counts its session once its call is open, which may come after `start` returns.
  EXPECT_TRUE(harness::wait_until([&] { return counter(ProxyCounter::TunnelSessionsOpened) == 1; }));
  EXPECT_EQ(counter(ProxyCounter::TunnelRecoveries), 0u);
  simulator->end_tunnels();
  // The first run has to be over before its result is cleared, otherwise its callback could store
  // it afterwards.
  ASSERT_TRUE(harness::wait_until([&] { return result().has_value(); }));
  // No session loop runs in this fixture, so the test itself records the reconnecting and the
  // retry on the shared status.
  status->set_connection_state("connecting", std::nullopt);
  status->mark_session_retrying(1ms);
  {
    std::lock_guard lock(mutex);
    // Clears the first run's outcome, so that whatever result() gives from here on belongs to the
    // second tunnel.
    result_.reset();
  }
  start();
  EXPECT_TRUE(harness::wait_until([&] { return counter(ProxyCounter::TunnelSessionsOpened) == 2; }));
  EXPECT_EQ(counter(ProxyCounter::TunnelRecoveries), 1u);
  // After a single recovery the latest duration and the total of all durations are the same
  // number.
  EXPECT_EQ(counter(ProxyCounter::TunnelRecoveryLastMicroseconds),
            counter(ProxyCounter::TunnelRecoveryMicroseconds));
}

}  // namespace
