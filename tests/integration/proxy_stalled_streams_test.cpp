// HTTP/2 clients that ask for large answers and then never let the worker send them: they open no stream
// window, or no window at all, or never read their socket. The worker (tolvane-proxy-harness, in front of
// an upstream of this test's own that answers every request with a large body at once) must hold no more
// for such a stream than its flow-control window and a small fixed overhead, and give everything back when
// the clients go. The worker's own count of its heap in use is the measure (its "memory" command): the
// resident size would also count what the allocator keeps for reuse, and under AddressSanitizer its
// quarantine of freed blocks.
//
// Each round draws its shape (connections, streams, window, body size, how the client misbehaves) from a
// seeded generator; the seeds are fixed so a failure repeats, and TOLVANE_STRESS_SEED runs one more.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <tolvane/harness/harness.hpp>
#include <tolvane/platform/process.hpp>

#include "proxy_json.hpp"

namespace {

namespace fs = std::filesystem;
namespace platform = tolvane::platform;
using namespace std::chrono_literals;
using tolvane::harness::run_program;
using tolvane::harness::wait_until;
using tolvane::harness::write_file;
using tolvane::testing::json_number;

constexpr const char* kHost = "stall.test";
const std::string kHarnessProgram = std::string(TOLVANE_BINARY_DIR) + "/sim/bin/tolvane-proxy-harness";

// What a stalled stream may hold beyond its window: the frames kept ready for when the window reopens
// and the one upstream read in hand, its request, its upstream connection and their bookkeeping.
constexpr std::size_t kStreamOverhead = 160 * 1024;
// What a connection may hold whatever its streams do: its session, its read buffer, the batch of frames
// its socket has not taken.
constexpr std::size_t kConnectionOverhead = 256 * 1024;
// What may stay in use after every client has gone, beyond the heap before they came: connections kept
// for reuse, caches grown by the load.
constexpr std::size_t kSettledOverhead = 1024 * 1024;

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int listen_loopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 1024) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  socklen_t length = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length);
  port = ntohs(sa.sin_port);
  return fd;
}

// ---------------------------------------------------------------------------------------------------------
// The upstream: HTTP/1.1 keep-alive, one thread per connection, every request answered with `body_size`
// bytes at once. A send blocks once the worker stops reading, until the worker closes the connection.

class BulkUpstream {
 public:
  BulkUpstream() : listener_(listen_loopback(port_)) {
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~BulkUpstream() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : fds_)
        ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : sessions_)
      t.join();
    for (int fd : fds_)
      ::close(fd);
    ::close(listener_);
  }
  BulkUpstream(const BulkUpstream&) = delete;
  BulkUpstream& operator=(const BulkUpstream&) = delete;

  [[nodiscard]] int port() const { return port_; }
  void set_body_size(std::size_t size) {
    std::lock_guard lock(mutex_);
    body_ = std::make_shared<const std::string>(size, 'b');
  }
  // Requests whose answer has begun.
  [[nodiscard]] int answered() const { return answered_.load(); }

 private:
  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::lock_guard lock(mutex_);
      fds_.push_back(fd);
      sessions_.emplace_back([this, fd] { session(fd); });
    }
  }

  void session(int fd) {
    std::string buffer;
    for (;;) {
      while (buffer.find("\r\n\r\n") == std::string::npos) {
        char chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      buffer.erase(0, buffer.find("\r\n\r\n") + 4);
      std::shared_ptr<const std::string> body;
      {
        std::lock_guard lock(mutex_);
        body = body_;
      }
      const std::string head =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body->size()) + "\r\n\r\n";
      ++answered_;
      if (!send_all(fd, head) || !send_all(fd, *body)) return;
    }
  }

  int port_ = 0;
  int listener_;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> fds_;
  std::vector<std::thread> sessions_;
  std::shared_ptr<const std::string> body_ = std::make_shared<const std::string>(1 << 20, 'b');
  std::atomic<int> answered_{0};
};

// ---------------------------------------------------------------------------------------------------------
// The worker: the harness program, driven over its standard input.

class Worker {
 public:
  explicit Worker(const fs::path& snapshot) {
    platform::SpawnOptions options;
    options.program = kHarnessProgram;
    options.args = {snapshot.string()};
    options.stdin_stream = platform::Stdio::pipe();
    options.stdout_stream = platform::Stdio::pipe();
    options.stderr_stream = platform::Stdio::inherit();
    auto child = platform::spawn(options);
    if (!child) throw std::runtime_error(child.error().display());
    child_ = std::move(*child);
    ready_ = read_line(30s).value_or("");
  }
  ~Worker() {
    child_.stdin_pipe().reset();
    auto ended = child_.wait_until(std::chrono::steady_clock::now() + 10s);
    if (!ended || !*ended) child_.kill_and_reap();
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  [[nodiscard]] const std::string& ready() const { return ready_; }

  std::string command(const std::string& line) {
    const std::string data = line + "\n";
    if (::write(child_.stdin_pipe().get(), data.data(), data.size()) != static_cast<ssize_t>(data.size()))
      return "";
    return read_line(10s).value_or("");
  }
  [[nodiscard]] std::size_t heap_bytes() { return json_number(command("memory"), "heap_bytes").value_or(0); }
  [[nodiscard]] std::size_t connections() {
    return json_number(command("status"), "active_connections").value_or(~0UL);
  }

 private:
  std::optional<std::string> read_line(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{child_.stdout_pipe().get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(child_.stdout_pipe().get(), chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  platform::Child child_;
  std::string buffer_;
  std::string ready_;
};

// ---------------------------------------------------------------------------------------------------------
// The hostile client: prior-knowledge HTTP/2 on the plain listener, one GET per stream, no WINDOW_UPDATE
// for any stream.

enum class Misbehaviour {
  OpensOnlyTheConnection,  // reads everything and opens the connection window, never a stream's
  OpensNothing,            // reads everything and opens no window at all
  NeverReads,              // opens the connection window, then never reads its socket
};

const char* name_of(Misbehaviour m) {
  switch (m) {
    case Misbehaviour::OpensOnlyTheConnection:
      return "opens only the connection window";
    case Misbehaviour::OpensNothing:
      return "opens no window";
    case Misbehaviour::NeverReads:
      return "never reads";
  }
  return "?";
}

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string out;
  out += static_cast<char>((payload.size() >> 16) & 0xff);
  out += static_cast<char>((payload.size() >> 8) & 0xff);
  out += static_cast<char>(payload.size() & 0xff);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8)
    out += static_cast<char>((stream >> shift) & 0xff);
  out += payload;
  return out;
}

std::string u32(std::uint32_t value) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8)
    out += static_cast<char>((value >> shift) & 0xff);
  return out;
}

// A header block of literal fields without indexing (names and values shorter than 127 bytes).
std::string get_block(std::string_view path) {
  std::string block;
  auto field = [&](std::string_view name, std::string_view value) {
    block += '\0';
    block += static_cast<char>(name.size());
    block += name;
    block += static_cast<char>(value.size());
    block += value;
  };
  field(":method", "GET");
  field(":path", path);
  field(":scheme", "http");
  field(":authority", kHost);
  return block;
}

class StalledClient {
 public:
  StalledClient(int port, int streams, std::uint32_t window, Misbehaviour how) : how_(how) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
      throw std::runtime_error("cannot connect to the worker");
    std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    // SETTINGS_INITIAL_WINDOW_SIZE (4) for every stream.
    out += frame(0x4, 0, 0, std::string("\x00\x04", 2) + u32(window));
    if (how != Misbehaviour::OpensNothing) out += frame(0x8, 0, 0, u32(0x7fffffff - 65535));
    for (int i = 0; i < streams; ++i)
      out += frame(0x1, 0x4 | 0x1, static_cast<std::uint32_t>(2 * i + 1), get_block("/big"));
    if (!send_all(fd_, out)) throw std::runtime_error("cannot send to the worker");
    if (how != Misbehaviour::NeverReads) reader_ = std::thread([this] { read_loop(); });
  }
  ~StalledClient() { close(); }
  StalledClient(const StalledClient&) = delete;
  StalledClient& operator=(const StalledClient&) = delete;

  [[nodiscard]] std::size_t data_received() const { return data_.load(); }

  void close() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    ::close(fd_);
    fd_ = -1;
  }

 private:
  // Takes frames as they come: SETTINGS acknowledged, DATA counted and dropped.
  void read_loop() {
    std::string buffer;
    for (;;) {
      char chunk[65536];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<std::size_t>(n));
      std::size_t at = 0;
      while (buffer.size() - at >= 9) {
        const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(buffer[at + i]); };
        const std::size_t length = (std::size_t(byte(0)) << 16) | (std::size_t(byte(1)) << 8) | byte(2);
        if (buffer.size() - at < 9 + length) break;
        const std::uint8_t type = byte(3);
        const std::uint8_t flags = byte(4);
        if (type == 0x0) data_ += length;
        if (type == 0x4 && (flags & 0x1) == 0) send_all(fd_, frame(0x4, 0x1, 0, {}));
        at += 9 + length;
      }
      buffer.erase(0, at);
    }
  }

  Misbehaviour how_;
  int fd_ = -1;
  std::thread reader_;
  std::atomic<std::size_t> data_{0};
};

// ---------------------------------------------------------------------------------------------------------

struct Shape {
  int connections;
  int streams_per_connection;
  std::uint32_t window;
  std::size_t body_size;
  Misbehaviour how;
};

Shape draw(std::mt19937& random) {
  const std::uint32_t windows[] = {0, 1, 16384, 65535, 262144};
  const std::size_t bodies[] = {128 * 1024, 1 << 20, 4 << 20};
  const Misbehaviour hows[] = {Misbehaviour::OpensOnlyTheConnection, Misbehaviour::OpensNothing,
                               Misbehaviour::NeverReads};
  Shape shape{};
  shape.connections = std::uniform_int_distribution<int>(1, 3)(random);
  shape.streams_per_connection = std::uniform_int_distribution<int>(20, 100)(random);
  shape.window = windows[std::uniform_int_distribution<std::size_t>(0, std::size(windows) - 1)(random)];
  shape.body_size = bodies[std::uniform_int_distribution<std::size_t>(0, std::size(bodies) - 1)(random)];
  shape.how = hows[std::uniform_int_distribution<std::size_t>(0, std::size(hows) - 1)(random)];
  return shape;
}

class ProxyStalledStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kHarnessProgram)) GTEST_SKIP() << kHarnessProgram << " is not built";
    if (run_program({"sh", "-c", "command -v curl"}).exit_code != 0)
      GTEST_SKIP() << "curl is missing (Debian package curl; scripts/setup installs it)";
    const std::string snapshot =
        R"({"generation":1,"listeners":[{"address":"127.0.0.1:)" + std::to_string(port_) +
        R"(","kind":"public"}],"http":[{"hostname":")" + kHost + R"(","path_prefix":"/","listen_port":)" +
        std::to_string(port_) + R"(,"target":{"address":"127.0.0.1:)" + std::to_string(upstream_.port()) +
        R"(","incarnation":"bulk-1"},"tls":false,"redirect_port":null,"slot":"bulk"}],"tcp":[],)" +
        R"("certificates":[],"probe":null,"tuning":{"max_connections":1000}})";
    write_file(dir_.path() / "snapshot.json", snapshot);
    worker_ = std::make_unique<Worker>(dir_.path() / "snapshot.json");
    ASSERT_EQ(worker_->ready(), R"({"ready":true,"generation":1})");
  }

  // One whole answer through the worker, as a well-behaved client takes it.
  void fetch_whole() {
    const auto run =
        run_program({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{size_download}",
                     "--http2-prior-knowledge", "--max-time", "30", "-H", std::string("Host: ") + kHost,
                     "http://127.0.0.1:" + std::to_string(port_) + "/big"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(run.out.starts_with("200 ")) << run.out;
  }

  void run_round(const Shape& shape) {
    SCOPED_TRACE(::testing::Message()
                 << shape.connections << " connections x " << shape.streams_per_connection
                 << " streams, window " << shape.window << ", body " << shape.body_size << ", the client "
                 << name_of(shape.how));
    upstream_.set_body_size(shape.body_size);
    // Warmed up by a whole answer of the same size, so that what a well-behaved request leaves (a pooled
    // upstream connection, grown caches) is in the baseline.
    fetch_whole();
    const std::size_t baseline = worker_->heap_bytes();
    ASSERT_GT(baseline, 0u);
    const int streams = shape.connections * shape.streams_per_connection;
    const int answered_before = upstream_.answered();
    {
      std::vector<std::unique_ptr<StalledClient>> clients;
      for (int i = 0; i < shape.connections; ++i)
        clients.push_back(
            std::make_unique<StalledClient>(port_, shape.streams_per_connection, shape.window, shape.how));
      // Every request has reached the upstream, which has answered it as fast as the worker reads.
      ASSERT_TRUE(wait_until([&] { return upstream_.answered() - answered_before >= streams; }, 30s))
          << upstream_.answered() - answered_before << " of " << streams << " requests reached the upstream";
      // A client that reads has had what its windows allow.
      if (shape.how != Misbehaviour::NeverReads) {
        const std::size_t per_connection =
            shape.how == Misbehaviour::OpensNothing
                ? std::min<std::size_t>(65535, std::size_t(shape.window) * shape.streams_per_connection)
                : std::size_t(shape.window) * shape.streams_per_connection;
        const std::size_t expected = std::min(per_connection, shape.body_size * shape.streams_per_connection);
        ASSERT_TRUE(wait_until(
            [&] {
              for (auto& client : clients)
                if (client->data_received() < expected) return false;
              return true;
            },
            30s))
            << "a client got less than its windows allow (" << expected << " bytes each)";
      }
      // The worker holds what it holds while the clients stay: the most of several looks is bounded.
      const std::size_t bound = std::size_t(streams) * (shape.window + kStreamOverhead) +
                                std::size_t(shape.connections) * kConnectionOverhead;
      std::size_t most = 0;
      for (int look = 0; look < 10; ++look) {
        most = std::max(most, worker_->heap_bytes());
        std::this_thread::sleep_for(50ms);
      }
      const std::size_t held = most > baseline ? most - baseline : 0;
      std::cout << shape.connections << "x" << shape.streams_per_connection << " streams, window "
                << shape.window << ", body " << shape.body_size << ", " << name_of(shape.how) << ": held "
                << held << " bytes (" << held / std::size_t(streams) << " per stream), bound " << bound
                << std::endl;
      EXPECT_LE(held, bound) << "the worker holds " << held << " bytes for " << streams
                             << " stalled streams (" << held / std::size_t(streams) << " each), the bound is "
                             << bound;
      for (auto& client : clients)
        client->close();
    }
    // The clients are gone: so are their connections and what they held.
    EXPECT_TRUE(wait_until([&] { return worker_->connections() == 0; }, 20s));
    std::size_t settled = 0;
    EXPECT_TRUE(wait_until(
        [&] {
          settled = worker_->heap_bytes();
          return settled <= baseline + kSettledOverhead;
        },
        20s))
        << "after the clients left the worker still holds " << settled - baseline
        << " bytes more than before";
  }

  tolvane::harness::TempDir dir_;
  BulkUpstream upstream_;
  int port_ = tolvane::harness::free_port();
  std::unique_ptr<Worker> worker_;
};

TEST_F(ProxyStalledStreams, StalledStreamsHoldNoMoreThanTheirWindowAndGiveItBackWhenTheyGo) {
  // The shapes that matter most first, then drawn ones.
  run_round({2, 100, 65535, 1 << 20, Misbehaviour::OpensOnlyTheConnection});
  run_round({1, 100, 65535, 1 << 20, Misbehaviour::OpensNothing});
  run_round({2, 50, 0, 1 << 20, Misbehaviour::NeverReads});
  std::vector<unsigned> seeds = {42, 4242};
  if (const char* extra = std::getenv("TOLVANE_STRESS_SEED")) seeds.push_back(std::stoul(extra));
  for (unsigned seed : seeds) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    for (int round = 0; round < 2; ++round)
      run_round(draw(random));
  }
}

}  // namespace
