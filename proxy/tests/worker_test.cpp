// The worker's entry point as its callers use it: listening sockets bound by the caller, a snapshot, and
// commands from another thread while the worker serves.
#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <tolvane/harness/http.hpp>
#include <tolvane/proxy/worker.hpp>

#include "fixtures.hpp"

namespace tolvane::proxy {
namespace {

using namespace std::chrono_literals;
using harness::HttpMessage;
using harness::LoopbackListener;
using harness::RawClient;
using harness::ScriptedUpstream;
// `proxy::Worker` in full: test files of this program are compiled together, and one has a Worker of its own.

// One public listener on `port` and one plain route for app.example to `upstream`.
Snapshot snapshot_on(std::uint16_t port, const std::string& upstream, std::uint64_t generation = 1) {
  Snapshot s;
  s.generation = generation;
  s.listeners = {{testing::addr(("127.0.0.1:" + std::to_string(port)).c_str()), ListenerKind::Public}};
  s.http = {HttpRoute{"app.example", "/", port, Endpoint{testing::addr(upstream.c_str()), "app-1"}, false,
                      std::nullopt, "a"}};
  return s;
}

std::string get(std::string_view host) {
  return "GET /hello HTTP/1.1\r\nHost: " + std::string(host) + "\r\n\r\n";
}

TEST(Worker, ServesTheListenersItIsGivenAndTakesCommandsMeanwhile) {
  ScriptedUpstream upstream([](const HttpMessage& request, harness::UpstreamConnection& connection) {
    return connection.send(ScriptedUpstream::answer("upstream saw " + request.path()));
  });
  for (unsigned threads : {1U, 3U}) {
    SCOPED_TRACE(threads);
    LoopbackListener listener;
    auto worker = proxy::Worker::start(snapshot_on(listener.port(), upstream.address()),
                                       {{listener.fd(), ListenerKind::Public}}, {.threads = threads});
    ASSERT_TRUE(worker.has_value()) << worker.error().display();
    EXPECT_EQ((*worker)->threads(), threads);
    EXPECT_EQ((*worker)->current_generation(), 1u);

    RawClient client(listener.port());
    ASSERT_TRUE(client.send(get("app.example")));
    auto answer = client.response();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status(), 200);
    EXPECT_EQ(answer->body, "upstream saw /hello");
    EXPECT_EQ((*worker)->active_connection_count(), 1u);

    // The next generation routes no host: the same connection now gets the proxy's own refusal.
    Snapshot next = snapshot_on(listener.port(), upstream.address(), 2);
    next.http.clear();
    ASSERT_TRUE((*worker)->install(next).has_value());
    EXPECT_EQ((*worker)->current_generation(), 2u);
    EXPECT_EQ((*worker)->install(snapshot_on(listener.port(), upstream.address(), 1)).error().display(),
              "stale route generation");
    ASSERT_TRUE(client.send(get("app.example")));
    answer = client.response();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status(), 404);

    EXPECT_EQ((*worker)->fence_incarnation("app-1"), (DrainStatus{"app-1", true, 0}));
    EXPECT_TRUE((*worker)->drain_statuses().empty());
    (*worker)->stop();
    (*worker)->stop();
    (*worker)->wait();
    // The connection it served ends with the worker.
    worker->reset();
    EXPECT_TRUE(client.closed_within(5s));
  }
}

TEST(Worker, TheCallersListenerOutlivesTheWorker) {
  LoopbackListener listener;
  {
    auto worker = proxy::Worker::start(snapshot_on(listener.port(), "127.0.0.1:9"),
                                       {{listener.fd(), ListenerKind::Public}});
    ASSERT_TRUE(worker.has_value()) << worker.error().display();
  }
  // The worker closed only its own duplicate: the port still takes connections, and the caller accepts them.
  RawClient client(listener.port());
  ASSERT_TRUE(client.connected());
  EXPECT_TRUE(listener.accept(5s).valid());
}

TEST(Worker, RefusesToStartOnWhatItCannotServe) {
  LoopbackListener listener;
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  const platform::UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  const platform::UniqueFd datagram(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  Snapshot invalid = snapshot_on(listener.port(), "127.0.0.1:9");
  invalid.tuning.connect_timeout_seconds = 0;
  const struct {
    std::string name;
    Snapshot snapshot;
    int fd;
  } cases[] = {
      {"closed descriptor", snapshot_on(listener.port(), "127.0.0.1:9"), 1 << 20},
      {"a pipe", snapshot_on(listener.port(), "127.0.0.1:9"), read_end.get()},
      {"not an IP socket", snapshot_on(listener.port(), "127.0.0.1:9"), datagram.get()},
      {"invalid snapshot", invalid, listener.fd()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto worker = proxy::Worker::start(c.snapshot, {{c.fd, ListenerKind::Public}});
    EXPECT_FALSE(worker.has_value());
  }
}

// ---- HTTP/2 streams against the worker's bound ----

// An HTTP/2 frame: 9 bytes of header, then the payload.
std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string out;
  const auto length = static_cast<std::uint32_t>(payload.size());
  for (int shift : {16, 8, 0})
    out.push_back(static_cast<char>((length >> shift) & 0xff));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  for (int shift : {24, 16, 8, 0})
    out.push_back(static_cast<char>((stream >> shift) & 0xff));
  out.append(payload);
  return out;
}

// A header block of literal fields without indexing and without Huffman coding (short names and values).
std::string h2_fields(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    out.push_back('\0');
    out.push_back(static_cast<char>(name.size()));
    out += name;
    out.push_back(static_cast<char>(value.size()));
    out += value;
  }
  return out;
}

// 100 PUT streams of one h2c connection that declare a 100-byte body and never send it. Each waits for its
// body without asking the upstream (a short declared body is read whole first), and the worker's bound on
// requests in progress refuses the excess of the connection at once: with 400 descriptors the bound is 68,
// and a later stream of a connection leaves a quarter (17) free, so 51 wait and 49 are answered 503. The
// free quarter serves a new client meanwhile.
TEST(Worker, StreamsWaitingForTheirBodiesHoldNoUpstreamAndTheExcessIsRefused) {
  std::atomic<int> heads{0};
  ScriptedUpstream upstream([](const HttpMessage&, harness::UpstreamConnection& connection) {
    return connection.send(ScriptedUpstream::answer("ok"));
  });
  upstream.on_head([&](const HttpMessage&) { ++heads; });
  LoopbackListener listener;
  auto worker =
      proxy::Worker::start(snapshot_on(listener.port(), upstream.address()),
                           {{listener.fd(), ListenerKind::Public}}, {.threads = 1, .descriptor_limit = 400});
  ASSERT_TRUE(worker.has_value()) << worker.error().display();

  constexpr int kStreams = 100;
  constexpr int kRefused = kStreams - (68 - 68 / 4);
  RawClient attacker(listener.port());
  std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(0x4, 0, 0, "");
  for (int i = 0; i < kStreams; ++i) {
    const std::string block = h2_fields({{":method", "PUT"},
                                         {":scheme", "http"},
                                         {":path", "/upload"},
                                         {":authority", "app.example"},
                                         {"content-length", "100"}});
    out += h2_frame(0x1, 0x4, static_cast<std::uint32_t>(1 + 2 * i), block);  // HEADERS, END_HEADERS
  }
  ASSERT_TRUE(attacker.send(out));

  // Answers (HEADERS frames) on the attacker's connection, within a second.
  int answered = 0;
  const auto until = std::chrono::steady_clock::now() + 1s;
  while (answered < kRefused && std::chrono::steady_clock::now() < until) {
    const std::string head = attacker.take(9, 1s);
    if (head.size() < 9) break;
    const std::size_t length = (static_cast<std::uint8_t>(head[0]) << 16) |
                               (static_cast<std::uint8_t>(head[1]) << 8) | static_cast<std::uint8_t>(head[2]);
    if (length > 0 && attacker.take(length, 1s).size() < length) break;
    if (head[3] == 0x1) ++answered;
  }
  EXPECT_EQ(answered, kRefused);

  RawClient visitor(listener.port());
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(visitor.send(get("app.example")));
  auto answer = visitor.response(false, 1s);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status(), 200);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  // The visitor's request alone went upstream.
  EXPECT_EQ(heads.load(), 1);
}

}  // namespace
}  // namespace tolvane::proxy
