// The tunnel's local side through the real proxy service: the tunnel runs in this process against the
// control-plane simulator and plays its requests to the tunnel listener of a snapshot the test publishes,
// whose routes lead to a scripted upstream (and to a port that refuses). What reaches the control plane
// for each script of downstream messages, what the upstream receives of each head, and the pool's
// counters after each case.
#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <control_plane.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <tolvane/agent/proxy/proxy_publication.hpp>
#include <tolvane/agent/proxy_pool/proxy_tunnel.hpp>
#include <tolvane/platform/clock.hpp>
#include <tolvane/zor-client/channel.hpp>
#include <tolvane/zor-client/grpc_exit.hpp>
#include <tolvane/zor-proto/codec.hpp>

#include "channel_impl.hpp"
#include "proxy_service_fixture.hpp"

namespace tolvane::e2e::tunnel_local {
namespace {

namespace asio = boost::asio;
namespace sim = tolvane::sim::control_plane;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using Counters = std::map<std::string, std::int64_t>;

constexpr std::size_t kLargeAnswer = 4u << 20;
constexpr std::uint64_t kUpload = 5u << 20;
constexpr auto kLimit = 60s;

std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Downstream messages of the case's request, whose id "@" stands for.
std::string head(const std::string& fields) {
  return "request_id: \"@\" head { " + fields + " }";
}
std::string chunk(std::size_t n) {
  return fmt::format("request_id: \"@\" chunk {{ data: \"{}\" }}", std::string(n, 'x'));
}
const std::string kEnd = "request_id: \"@\" end {}";
const std::string kCancel = "request_id: \"@\" cancel {}";
// Not a message: the case goes on once the upstream has received this many of its requests.
std::string await_upstream(int n) {
  return fmt::format("await upstream {}", n);
}

std::string with_id(std::string text, const std::string& id) {
  for (std::size_t at; (at = text.find('@')) != std::string::npos;)
    text.replace(at, 1, id);
  return text;
}

// One upstream message in short: "head STATUS", "chunk N", "end", "error CODE", "window N".
struct Up {
  v1::ProxyUpstream message;
  std::size_t size = 0;  // a chunk's data, also when the simulator kept only its size
};
std::string summary(const Up& up) {
  const auto& m = up.message;
  if (m.has_head()) return fmt::format("head {}", m.head().status());
  if (m.has_chunk()) return fmt::format("chunk {}", up.size);
  if (m.has_end()) return "end";
  if (m.has_error()) return "error " + m.error().code();
  if (m.has_window_update()) return fmt::format("window {}", m.window_update().frames());
  return "empty";
}

// Whether `got` is `expected`, where "body N" stands for a run of one or more chunks of N bytes in all
// (the proxy frames an answer as it reads it) and "body *" for such a run of any size.
bool matches(const std::vector<Up>& got, Lines expected, std::pair<std::size_t, std::size_t> unordered) {
  Lines lines;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const std::size_t e = lines.size();
    if (e < expected.size() && expected[e].starts_with("body ") && got[i].message.has_chunk()) {
      std::size_t total = 0;
      for (; i < got.size() && got[i].message.has_chunk(); ++i)
        total += got[i].size;
      --i;
      lines.push_back(expected[e] == "body *" ? expected[e] : fmt::format("body {}", total));
      continue;
    }
    lines.push_back(summary(got[i]));
  }
  if (unordered.second > unordered.first && lines.size() >= unordered.second &&
      expected.size() >= unordered.second) {
    std::sort(lines.begin() + unordered.first, lines.begin() + unordered.second);
    std::sort(expected.begin() + unordered.first, expected.begin() + unordered.second);
  }
  return lines == expected;
}

std::string shown(const std::vector<Up>& got) {
  std::string out;
  for (const auto& up : got)
    out += summary(up) + "; ";
  return out;
}

// The counters each case accounts for: the changes it names, 0 for the others.
const std::vector<std::string> kCounted = {"connect_attempts",
                                           "connections_created",
                                           "connections_reused",
                                           "open_connections",
                                           "idle_connections",
                                           "connect_refused",
                                           "connect_timeouts",
                                           "connect_other_errors",
                                           "handshake_errors",
                                           "idle_capacity_discards",
                                           "unready_discards",
                                           "expired_or_closed_idle",
                                           "response_credit_waits_started",
                                           "response_credit_waits_resumed",
                                           "response_credit_waits_interrupted"};
// Gauges that are 0 once a case's request has ended.
const std::vector<std::string> kIdleGauges = {"pending_requests", "active_workers",
                                              "queued_request_body_bytes", "response_credit_waits_active"};
constexpr std::int64_t kAny = -1'000'000;

// A new connection that goes back to the idle list, and one that is released at the end.
const Counters kKept = {
    {"connect_attempts", 1}, {"connections_created", 1}, {"open_connections", 1}, {"idle_connections", 1}};
const Counters kReleased = {{"connect_attempts", 1}, {"connections_created", 1}};
// A new connection whose answer may end before the tunnel has taken the request's end marker: its body
// writer still waits for that marker, so the connection is then not ready and is released instead of
// kept. Which of the two happens depends on the order in which the tunnel handles them.
const Counters kKeptOrReleased = {{"connect_attempts", 1},
                                  {"connections_created", 1},
                                  {"open_connections", kAny},
                                  {"idle_connections", kAny},
                                  {"unready_discards", kAny}};

struct ProxyTunnelThroughProxy : proxy_e2e::ProxyServiceTest {
  // Ends the waits of the upstream's handlers at teardown.
  std::atomic<bool> ending{false};
  harness::RefusingPort refusing;
  std::optional<harness::ScriptedUpstream> upstream;
  std::uint16_t tunnel_port = harness::free_port();
  std::uint16_t public_port = harness::free_port();
  std::mutex simulator_mutex;
  std::unique_ptr<sim::Simulator> simulator;
  std::optional<zor_client::ControlPlaneClient> client;
  agent::ConnectionStatusHandle status = agent::new_connection_status();
  // Idle connections never age: the cases' counters do not depend on how long the machine takes.
  platform::FakeClock clock;
  zor_client::PrivateProxyConfig config;
  std::mutex mutex;
  std::optional<zor_client::SessionResult<void>> result_;
  // Destroyed in the teardown, with what its handlers still hold of the call, before grpc's end is awaited.
  std::optional<asio::io_context> io{std::in_place};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{asio::make_work_guard(*io)};
  std::vector<std::thread> threads;
  std::shared_ptr<zor_client::TunnelSlot> slot;

  void SetUp() override {
    ProxyServiceTest::SetUp();
    upstream.emplace([this](const harness::HttpMessage& request, harness::UpstreamConnection& connection) {
      return answer(request, connection);
    });
    auto started = sim::Simulator::start({});
    ASSERT_TRUE(started.has_value()) << started.error();
    {
      std::lock_guard lock(simulator_mutex);
      simulator = std::move(*started);
    }
    sim::Script script;
    // A control plane that passes every answer on as it reads it: a credit back for each piece.
    script.proxy_channel.return_credits = true;
    script.proxy_channel.record_data = false;
    simulator->set_script(script);
    zor_client::ChannelSettings settings;
    settings.endpoint = simulator->endpoint();
    settings.tls.server_name = "cp.tolvane.test";
    settings.tls.ca_pem = simulator->ca_pem();
    settings.tls.identity = simulator->issue_client("127.0.0.1:9400");
    auto connected = zor_client::connect_channel(settings);
    ASSERT_TRUE(connected) << connected.error().display();
    client.emplace(std::move(*connected));
    for (int i = 0; i < 2; ++i)
      threads.emplace_back([this] { io->run(); });
    config.port = tunnel_port;
  }

  void TearDown() override {
    ending = true;
    if (slot) {
      slot->cancel();
      slot.reset();
    }
    if (client) {
      client->impl()->calls->wait_idle();
      client.reset();
    }
    work.reset();
    io->stop();
    for (auto& t : threads)
      t.join();
    io.reset();
    upstream.reset();
    {
      std::lock_guard lock(simulator_mutex);
      simulator.reset();
    }
    // grpc ends its last channel on its own threads; the process must not exit while they run.
    EXPECT_TRUE(zor_client::await_grpc_shutdown(30s));
    ProxyServiceTest::TearDown();
  }

  // The proxy service with a tunnel listener whose routes lead to the upstream (any name under app.test)
  // and to a port that refuses (down.test).
  void serve() {
    start_service();
    if (HasFatalFailure()) return;
    auto route = [&](const std::string& hostname, const std::string& target, const std::string& slot_name) {
      proxy::HttpRoute r;
      r.hostname = hostname;
      r.path_prefix = "/";
      r.listen_port = public_port;
      r.target = {*proxy::SocketAddress::parse(target), "c-" + slot_name};
      r.slot = slot_name;
      return r;
    };
    proxy::Snapshot snapshot;
    snapshot.generation = 1;
    // Routes belong to a public listener; the tunnel listener matches them by host and path alone.
    snapshot.listeners = {{*proxy::SocketAddress::parse("127.0.0.1:" + std::to_string(public_port)),
                           proxy::ListenerKind::Public},
                          {*proxy::SocketAddress::parse("127.0.0.1:" + std::to_string(tunnel_port)),
                           proxy::ListenerKind::Tunnel}};
    snapshot.http = {route("*.app.test", upstream->address(), "app-a"),
                     route("down.test", "127.0.0.1:" + std::to_string(refusing.port()), "app-b")};
    // The proxy keeps the tunnel's idle connections for as long as the test runs.
    snapshot.tuning.idle_timeout_seconds = 3600;
    auto published =
        agent::publish_proxy_snapshot(agent::new_proxy_client(dir), proxy::snapshot_to_json(snapshot));
    ASSERT_TRUE(published.has_value()) << published.error().message;
    ASSERT_TRUE(harness::wait_until([&] { return proxy_e2e::ask_host(tunnel_port, "unrouted.test") == 404; },
                                    kLimit));
  }

  // The scripted app: paths choose the answer.
  bool answer(const harness::HttpMessage& request, harness::UpstreamConnection& connection) {
    const std::string path = request.path();
    if (path == "/hello" || path.starts_with("/headers"))
      return connection.send(harness::ScriptedUpstream::answer("hi"));
    if (path == "/echo") return connection.send(harness::ScriptedUpstream::answer(request.body));
    if (path == "/size")
      return connection.send(harness::ScriptedUpstream::answer(std::to_string(request.body.size())));
    if (path == "/big")
      return connection.send(harness::ScriptedUpstream::answer(std::string(kLargeAnswer, 'b')));
    if (path == "/trailers")
      return connection.send(
          "HTTP/1.1 200 OK\r\nTrailer: x-sum\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\nx-sum: "
          "1\r\n\r\n");
    if (path == "/slow") {
      // The rest of the answer comes once the first piece has reached the control plane: an answer that
      // the tunnel held back until its end would never get it.
      if (!connection.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n"))
        return false;
      const std::string id = request.header("x-wait-for").value_or("");
      if (!harness::wait_until([&] { return ending || first_chunk_came(id); }, kLimit) || ending)
        return false;
      return connection.send("4\r\nrest\r\n0\r\n\r\n");
    }
    if (path == "/hang") {
      (void)connection.wait_closed(kLimit);
      return false;
    }
    if (path == "/ws") {
      if (!connection.send(
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: upgrade\r\n\r\n"))
        return false;
      for (;;) {
        std::string bytes = connection.receive_some(10s);
        if (bytes.empty()) return false;
        if (!connection.send(bytes)) return false;
      }
    }
    return connection.send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  }

  bool first_chunk_came(const std::string& id) {
    std::lock_guard lock(simulator_mutex);
    if (!simulator) return false;
    return simulator->tunnel_progress(id).body_bytes > 0;
  }

  void start() {
    slot = agent::new_proxy_tunnel_slot(*io, status, agent::TunnelTimings{.clock = &clock});
    slot->start(*client, config, [this](zor_client::SessionResult<void> result) {
      std::lock_guard lock(mutex);
      result_ = std::move(result);
    });
    ASSERT_TRUE(harness::wait_until([&] { return simulator->open_tunnels() == 1; }, kLimit));
  }
  // Ends the tunnel's run from the control plane's side, for another with other settings.
  void stop() {
    simulator->end_tunnels();
    ASSERT_TRUE(harness::wait_until(
        [&] {
          std::lock_guard lock(mutex);
          return result_.has_value();
        },
        kLimit));
    std::lock_guard lock(mutex);
    result_.reset();
    slot.reset();
  }

  void send(const std::string& message) {
    auto sent = simulator->send_tunnel(message);
    ASSERT_TRUE(sent) << sent.error();
    ASSERT_EQ(*sent, 1);
  }

  std::vector<Up> of(const std::string& id) const {
    std::vector<Up> out;
    for (const auto& r : simulator->received()) {
      if (r.call != "ProxyChannel") continue;
      auto decoded = zor_proto::decode<v1::ProxyUpstream>(from_hex(r.hex));
      if (!decoded || decoded->request_id() != id) continue;
      const std::size_t size = r.data_bytes ? *r.data_bytes : decoded->chunk().data().size();
      out.push_back(Up{std::move(*decoded), size});
    }
    return out;
  }
  // The request's messages once its last one (an end or an error) has come.
  std::vector<Up> ended(const std::string& id) {
    std::vector<Up> got;
    (void)harness::wait_until(
        [&] {
          got = of(id);
          return !got.empty() && (got.back().message.has_end() || got.back().message.has_error());
        },
        kLimit);
    return got;
  }

  // The tunnel's counters as the local API shows them.
  Counters counters() const {
    Counters out;
    const json::Value snapshot = status->snapshot();
    const json::Value* metrics = snapshot.find("proxy_metrics");
    for (const auto* names : {&kCounted, &kIdleGauges})
      for (const auto& name : *names) {
        const json::Value* v = metrics ? metrics->find(name) : nullptr;
        out[name] = v && v->as_u64() ? static_cast<std::int64_t>(*v->as_u64()) : -1;
      }
    return out;
  }
  // Waits until the counters moved from `before` as `changes` says; the differences when they did not.
  std::string settle(const Counters& before, const Counters& changes) {
    std::string diff;
    (void)harness::wait_until(
        [&] {
          diff.clear();
          const Counters now = counters();
          for (const auto& name : kCounted) {
            const auto it = changes.find(name);
            const std::int64_t want = it == changes.end() ? 0 : it->second;
            const std::int64_t moved = now.at(name) - before.at(name);
            if (want != kAny && moved != want)
              diff += fmt::format("{} moved {}, not {}; ", name, moved, want);
          }
          for (const auto& name : kIdleGauges)
            if (now.at(name) != 0) diff += fmt::format("{} is {}; ", name, now.at(name));
          return diff.empty();
        },
        kLimit);
    return diff;
  }
};

struct ScriptCase {
  const char* name;
  Lines downstream;  // "@" stands for the case's request id
  Lines upstream;    // what the control plane gets for it
  Counters counters;
  std::size_t requests = 0;                             // requests that reach the scripted upstream
  std::pair<std::size_t, std::size_t> unordered{0, 0};  // a range of `upstream` whose order is free
  std::uint64_t upload = 0;  // body bytes the simulator feeds under the agent's grants after the head
};

TEST_F(ProxyTunnelThroughProxy, DownstreamScriptsGiveTheirUpstreamSequences) {
  serve();
  if (HasFatalFailure()) return;
  start();
  if (HasFatalFailure()) return;
  Lines upload = {"window 8"};
  upload.insert(upload.end(), kUpload / 32768, "window 1");
  upload.insert(upload.end(), {"head 200", "body 7", "end"});
  Counters large = kKeptOrReleased;
  large["response_credit_waits_started"] = kAny;
  large["response_credit_waits_resumed"] = kAny;

  const std::vector<ScriptCase> cases = {
      {"a GET through the tunnel listener",
       {head("host: \"get.app.test\" path: \"/hello\""), kEnd},
       {"head 200", "body 2", "end"},
       kKept,
       1},
      {"the next GET for that host reuses its connection",
       {head("host: \"get.app.test\" path: \"/hello\""), kEnd},
       {"head 200", "body 2", "end"},
       {{"connections_reused", 1}},
       1},
      {"flow control opens with a window of 8",
       {head("host: \"@.app.test\" path: \"/hello\" flow_control_version: 1"), kEnd},
       {"window 8", "head 200", "body 2", "end"},
       kKept,
       1},
      {"a body of its declared length, granted frame by frame",
       {head("host: \"@.app.test\" method: \"POST\" path: \"/echo\" flow_control_version: 1 headers { name: "
             "\"content-length\" value: \"6\" }"),
        chunk(3), chunk(3), kEnd},
       {"window 8", "window 1", "window 1", "head 200", "body 6", "end"},
       kKeptOrReleased,
       1},
      {"a body without a length goes chunked",
       {head("host: \"@.app.test\" method: \"POST\" path: \"/echo\""), chunk(2), chunk(3), kEnd},
       {"head 200", "body 5", "end"},
       kKept,
       1},
      {"fewer bytes than declared",
       {head(
            "host: \"@.app.test\" method: \"POST\" path: \"/echo\" headers { name: \"content-length\" value: "
            "\"6\" }"),
        chunk(3), kEnd},
       {"error internal"},
       kReleased},
      {"more bytes than declared",
       {head(
            "host: \"@.app.test\" method: \"POST\" path: \"/echo\" headers { name: \"content-length\" value: "
            "\"2\" }"),
        chunk(3), kEnd},
       {"error internal"},
       kReleased},
      {"an upgrade with a body length",
       {head(
           "host: \"@.app.test\" path: \"/ws\" headers { name: \"upgrade\" value: \"echo\" } headers { name: "
           "\"content-length\" value: \"4\" }")},
       {"error internal"},
       {}},
      {"no route gives the proxy's 404",
       {head("host: \"nowhere.test\" path: \"/hello\""), kEnd},
       {"head 404", "body 9", "end"},
       kKeptOrReleased},
      {"a refused target gives the proxy's 502",
       {head("host: \"down.test\" path: \"/hello\""), kEnd},
       {"head 502", "body *", "end"},
       kKeptOrReleased},
      {"trailers are refused",
       {head("host: \"@.app.test\" path: \"/trailers\""), kEnd},
       {"error unsupported_trailers"},
       kReleased,
       1},
      {"a slow answer streams as it comes",
       {head("host: \"@.app.test\" path: \"/slow\" headers { name: \"x-wait-for\" value: \"@\" }"), kEnd},
       {"head 200", "chunk 5", "chunk 4", "end"},
       kKept,
       1},
      {"a large answer in pieces under returned credits",
       {head("host: \"@.app.test\" path: \"/big\" flow_control_version: 1"), kEnd},
       {"window 8", "head 200", fmt::format("body {}", kLargeAnswer), "end"},
       large,
       1},
      {"a large upload fed under the agent's grants",
       {head(fmt::format(
           "host: \"@.app.test\" method: \"POST\" path: \"/size\" flow_control_version: 1 headers "
           "{{ name: \"content-length\" value: \"{}\" }}",
           kUpload))},
       upload,
       large,
       1,
       {},
       kUpload},
      {"an upgrade becomes an echo tunnel",
       {head("host: \"@.app.test\" path: \"/ws\" flow_control_version: 1 headers { name: \"upgrade\" value: "
             "\"echo\" }"),
        chunk(4), kEnd},
       // The credit for the chunk taken and its echo travel apart: either may be first.
       {"window 8", "head 101", "chunk 4", "window 1", "end"},
       kReleased,
       1,
       {2, 4}},
      {"a second head for a request in flight ends it",
       {head("host: \"@.app.test\" path: \"/hang\""), kEnd, await_upstream(1),
        head("host: \"@.app.test\" path: \"/hello\"")},
       {"error internal"},
       kReleased,
       1},
      {"a cancel sends nothing and releases the connection",
       {head("host: \"@.app.test\" path: \"/hang\""), kEnd, await_upstream(1), kCancel},
       {},
       kReleased,
       1},
      {"a method that is no token",
       {head(
            "host: \"@.app.test\" method: \"GET /hello HTTP/1.1\\r\\nhost: x.app.test\\r\\n\\r\\nGET\" path: "
            "\"/hello\""),
        kEnd},
       {"error internal"},
       {}},
      {"a space in the target",
       {head("host: \"@.app.test\" path: \"/hello HTTP/1.1\""), kEnd},
       {"error internal"},
       {}},
      {"CR LF in the target",
       {head("host: \"@.app.test\" path: \"/hello\\r\\nx-evil: 1\""), kEnd},
       {"error internal"},
       {}},
      {"DEL in the target",
       {head("host: \"@.app.test\" path: \"/hello\\177\""), kEnd},
       {"error internal"},
       {}},
      {"a byte above 0x7E in the target",
       {head("host: \"@.app.test\" path: \"/caf\\303\\251\""), kEnd},
       {"error internal"},
       {}},
  };
  std::vector<std::pair<std::string, const ScriptCase*>> ran;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = fmt::format("c{}", ++n);
    const Counters before = counters();
    const std::size_t requests_before = upstream->received().size();
    for (const auto& message : c.downstream) {
      if (message.starts_with("await upstream ")) {
        const std::size_t want = std::stoul(message.substr(15));
        ASSERT_TRUE(harness::wait_until([&] { return upstream->received().size() >= requests_before + want; },
                                        kLimit));
        continue;
      }
      if (c.upload != 0 && message.find(" head {") != std::string::npos) {
        auto started = simulator->start_tunnel_upload({with_id(message, id), c.upload});
        ASSERT_TRUE(started && *started == 1);
        continue;
      }
      send(with_id(message, id));
      if (HasFatalFailure()) return;
    }
    const auto got = c.upstream.empty() ? of(id) : ended(id);
    EXPECT_TRUE(matches(got, c.upstream, c.unordered)) << shown(got);
    for (const auto& up : got)
      if (up.message.has_chunk()) {
        EXPECT_LE(up.size, 32768u);
      }
    const std::string diff = settle(before, c.counters);
    EXPECT_EQ(diff, "");
    EXPECT_EQ(upstream->received().size() - requests_before, c.requests);
    ran.emplace_back(id, &c);
  }
  // Nothing came for any request after its end, its error or its cancel.
  for (const auto& [id, c] : ran)
    EXPECT_TRUE(matches(of(id), c->upstream, c->unordered)) << c->name << ": " << shown(of(id));
  std::lock_guard lock(mutex);
  EXPECT_FALSE(result_.has_value()) << "a request's failure never ends the run";
}

// What the upstream receives of a tunnelled head through the tunnel listener, which leaves the forwarding
// fields as the tunnel set them.
TEST_F(ProxyTunnelThroughProxy, HeadsReachTheUpstreamRewritten) {
  serve();
  if (HasFatalFailure()) return;
  start();
  if (HasFatalFailure()) return;
  struct Case {
    const char* name;
    std::string fields;
    std::string start_line;
    Lines present;  // "name=value", each once (or as often as listed)
    Lines absent;
  };
  const std::vector<Case> cases = {
      {"host and forwarding fields come from the head",
       "host: \"hdr.app.test\" path: \"/headers/1\" scheme: \"https\" remote_ip: \"203.0.113.7\" headers { "
       "name: "
       "\"Host\" value: \"evil.app.test\" } headers { name: \"X-Forwarded-For\" value: \"10.9.9.9\" }",
       "GET /headers/1 HTTP/1.1",
       {"host=hdr.app.test", "x-forwarded-for=203.0.113.7", "x-forwarded-proto=https"},
       {"x-real-ip", "x-forwarded-port", "x-forwarded-host"}},
      {"a client's own forwarding fields go when the head has none",
       "host: \"hdr.app.test\" path: \"/headers/2\" headers { name: \"x-forwarded-for\" value: \"10.9.9.9\" "
       "} "
       "headers { name: \"x-forwarded-proto\" value: \"https\" }",
       "GET /headers/2 HTTP/1.1",
       {"host=hdr.app.test"},
       {"x-forwarded-for", "x-forwarded-proto", "x-real-ip"}},
      {"hop-by-hop fields and those the connection field names go",
       "host: \"hdr.app.test\" path: \"/headers/3\" headers { name: \"Connection\" value: \"keep-alive, "
       "X-Custom\" "
       "} headers { name: \"x-custom\" value: \"1\" } headers { name: \"keep-alive\" value: \"5\" } headers "
       "{ "
       "name: \"te\" value: \"trailers\" } headers { name: \"proxy-authorization\" value: \"secret\" } "
       "headers { "
       "name: \"x-kept\" value: \"2\" }",
       "GET /headers/3 HTTP/1.1",
       {"x-kept=2"},
       {"x-custom", "keep-alive", "te", "proxy-authorization"}},
      {"repeated names stay repeated, in order",
       "host: \"hdr.app.test\" path: \"/headers/4\" headers { name: \"x-r\" value: \"1\" } headers { name: "
       "\"x-r\" value: \"2\" }",
       "GET /headers/4 HTTP/1.1",
       {"x-r=1", "x-r=2"},
       {}},
      {"the method and the query pass as they are",
       "host: \"hdr.app.test\" method: \"PATCH\" path: \"/headers/5?q=1&r\"",
       "PATCH /headers/5?q=1&r HTTP/1.1",
       {"host=hdr.app.test"},
       {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = fmt::format("h{}", ++n);
    send(with_id(head(c.fields), id));
    send(with_id(kEnd, id));
    const auto got = ended(id);
    ASSERT_TRUE(matches(got, {"head 200", "body 2", "end"}, {})) << shown(got);
    std::optional<harness::HttpMessage> seen;
    for (const auto& r : upstream->received())
      if (r.path().substr(0, r.path().find('?')) == fmt::format("/headers/{}", n)) seen = r;
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->start_line, c.start_line);
    Lines fields;
    for (const auto& [name, value] : seen->headers)
      fields.push_back(name + "=" + value);
    Lines wanted_names;
    for (const auto& line : c.present) {
      const std::string name = line.substr(0, line.find('='));
      if (std::find(wanted_names.begin(), wanted_names.end(), name) != wanted_names.end()) continue;
      wanted_names.push_back(name);
      Lines listed, received;
      std::copy_if(c.present.begin(), c.present.end(), std::back_inserter(listed),
                   [&](const std::string& l) { return l.starts_with(name + "="); });
      std::copy_if(fields.begin(), fields.end(), std::back_inserter(received),
                   [&](const std::string& l) { return l.starts_with(name + "="); });
      EXPECT_EQ(received, listed) << name;
    }
    for (const auto& name : c.absent)
      EXPECT_EQ(seen->count(name), 0u) << name << " reached the upstream";
  }
}

// The tunnel's own connect to the local proxy: nothing listening, and a listener whose backlog is full.
TEST_F(ProxyTunnelThroughProxy, ConnectFailuresGiveTheirCodes) {
  harness::LoopbackListener full(0);
  std::vector<platform::UniqueFd> fillers;
  for (int i = 0; i < 8; ++i) {
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(full.port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to);
    fillers.push_back(std::move(fd));
  }
  struct Case {
    const char* name;
    std::uint16_t port;
    std::chrono::milliseconds connect_timeout;
    std::string error;
    Counters counters;
  };
  const std::vector<Case> cases = {
      {"nothing listens",
       refusing.port(),
       10s,
       "error target_down",
       {{"connect_attempts", 1}, {"connect_refused", 1}}},
      {"the backlog is full",
       full.port(),
       200ms,
       "error timeout",
       {{"connect_attempts", 1}, {"connect_timeouts", 1}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config.port = c.port;
    config.connect_timeout = c.connect_timeout;
    start();
    if (HasFatalFailure()) return;
    const std::string id = fmt::format("f{}", ++n);
    const Counters before = counters();
    send(with_id(head("host: \"x.app.test\" path: \"/hello\""), id));
    const auto got = ended(id);
    EXPECT_TRUE(matches(got, {c.error}, {})) << shown(got);
    EXPECT_EQ(settle(before, c.counters), "");
    stop();
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace tolvane::e2e::tunnel_local
