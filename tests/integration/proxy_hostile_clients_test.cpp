// Clients written to break the proxy worker, against the worker process (tolvane-proxy-harness) in front of
// an upstream of this test's own. Each asserts the bound the worker keeps under it: the bytes it takes
// before refusing, its memory, the CPU work per request, the connections and upstream uses it leaves
// behind. Every loop is bounded.
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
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

#include "proxy_json.hpp"
#include "proxy_worker.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolvane::harness::wait_until;
using tolvane::harness::write_file;
using tolvane::testing::json_number;
using tolvane::testing::kHarnessProgram;
using tolvane::testing::Worker;

constexpr const char* kHost = "hostile.test";
// The worker's limit of a request head, and so of every line of a chunked body's framing.
constexpr std::size_t kHeadLimit = 64 * 1024;

int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// What a connection gives within `limit`: bytes until it ends or is reset (`ended`), or until the time
// runs out or `enough` holds for what came.
struct Received {
  std::string bytes;
  bool ended = false;
};
template <class Enough>
Received receive(int fd, std::chrono::milliseconds limit, Enough&& enough) {
  Received got;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!enough(got.bytes)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[16384];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      got.ended = true;
      break;
    }
    got.bytes.append(chunk, static_cast<std::size_t>(n));
  }
  return got;
}

// Whether `bytes` hold one whole response with a Content-Length (the only kind the upstream here sends).
bool whole_sized_response(const std::string& bytes) {
  const auto head_end = bytes.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  std::string head = bytes.substr(0, head_end);
  for (auto& c : head)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const auto field = head.find("\r\ncontent-length:");
  if (field == std::string::npos) return true;
  return bytes.size() >= head_end + 4 + std::stoul(head.substr(field + 17));
}

// The worker's resident memory in KiB, from /proc.
std::size_t resident_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  return 0;
}

// The CPU time the worker has used so far, in clock ticks (user and system).
unsigned long cpu_ticks(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name may hold blanks: the fields are counted after its closing parenthesis.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) {
      stime = std::stoul(field);
      break;
    }
  }
  return utime + stime;
}

// The upstream: one thread per connection. "/reset-part" answers a head promising 1,000,000 bytes, sends
// 1,000 of them and resets the connection (SO_LINGER {1, 0}), so that the reset arrives with the last
// bytes. Any other request is read whole and answered with the number of fields its head had.
class Upstream {
 public:
  Upstream() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listener_, 512) != 0)
      throw std::runtime_error("the upstream cannot listen");
    socklen_t length = sizeof sa;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &length);
    port_ = ntohs(sa.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~Upstream() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : open_)
        ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : sessions_)
      t.join();
    ::close(listener_);
  }
  Upstream(const Upstream&) = delete;
  Upstream& operator=(const Upstream&) = delete;

  int port() const { return port_; }

 private:
  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::lock_guard lock(mutex_);
      open_.push_back(fd);
      sessions_.emplace_back([this, fd] { session(fd); });
    }
  }

  void session(int fd) {
    std::string buffer;
    bool reset = false;
    for (;;) {
      auto got =
          receive(fd, 60s, [](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; });
      buffer += got.bytes;
      const auto head_end = buffer.find("\r\n\r\n");
      if (head_end == std::string::npos) break;
      const std::string head = buffer.substr(0, head_end + 2);
      buffer.erase(0, head_end + 4);
      std::size_t fields = 0;
      for (std::size_t at = head.find("\r\n"); at + 2 < head.size(); at = head.find("\r\n", at + 2))
        ++fields;
      if (head.starts_with("GET /reset-part ")) {
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(1000, 'r'));
        const linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        reset = true;
        break;
      }
      if (head.find("\r\nTransfer-Encoding: chunked\r\n") != std::string::npos) {
        // The hostile bodies never end: read until the worker gives up on them.
        while (!receive(fd, 60s, [](const std::string&) { return false; }).ended) {
        }
        break;
      }
      const std::string text = "fields=" + std::to_string(fields);
      if (!send_all(fd,
                    "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text))
        break;
    }
    std::lock_guard lock(mutex_);
    std::erase(open_, fd);
    if (!reset) ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> open_;
  std::vector<std::thread> sessions_;
};

class ProxyHostileClients : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kHarnessProgram)) GTEST_SKIP() << kHarnessProgram << " is not built";
    const std::string snapshot =
        R"({"generation":1,"listeners":[{"address":"127.0.0.1:)" + std::to_string(port_) +
        R"(","kind":"public"}],"http":[{"hostname":")" + kHost + R"(","path_prefix":"/","listen_port":)" +
        std::to_string(port_) + R"(,"target":{"address":"127.0.0.1:)" + std::to_string(upstream_.port()) +
        R"(","incarnation":"up-1"},"tls":false,"redirect_port":null,"slot":"blue"}],"tcp":[],)"
        R"("certificates":[],"probe":null,"tuning":{"idle_timeout_seconds":30}})";
    write_file(dir_.path() / "snapshot.json", snapshot);
    worker_ = std::make_unique<Worker>(dir_.path() / "snapshot.json");
    ASSERT_EQ(worker_->ready(), R"({"ready":true,"generation":1})");
  }

  // Every connection has ended and no upstream use is counted any more.
  void expect_nothing_left() {
    std::string status;
    EXPECT_TRUE(wait_until(
        [&] { return json_number(status = worker_->command("status"), "active_connections") == 0u; }, 10s))
        << status;
    std::string drain;
    EXPECT_TRUE(wait_until([&] { return (drain = worker_->command("drain")) == R"({"drain":[]})"; }, 10s))
        << drain;
  }

  tolvane::harness::TempDir dir_;
  Upstream upstream_;
  int port_ = tolvane::harness::free_port();
  std::unique_ptr<Worker> worker_;
};

// How an HTTP/2 stream ended, read from raw frames.
struct StreamEnd {
  bool reset = false;  // RST_STREAM, GOAWAY or the connection's end
  std::size_t data = 0;
};

std::optional<StreamEnd> h2_stream_end(int fd, std::uint32_t stream, std::chrono::milliseconds limit) {
  std::string buffer;
  StreamEnd end;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto frame_whole = [](const std::string& b) {
      if (b.size() < 9) return false;
      const std::size_t length = (std::size_t(std::uint8_t(b[0])) << 16) |
                                 (std::size_t(std::uint8_t(b[1])) << 8) | std::size_t(std::uint8_t(b[2]));
      return b.size() >= 9 + length;
    };
    if (!frame_whole(buffer)) {
      if (left.count() <= 0) return std::nullopt;
      auto got = receive(fd, left, [&](const std::string& b) { return frame_whole(buffer + b); });
      buffer += got.bytes;
      if (!frame_whole(buffer)) {
        if (!got.ended) return std::nullopt;
        end.reset = true;
        return end;
      }
    }
    const std::size_t length = (std::size_t(std::uint8_t(buffer[0])) << 16) |
                               (std::size_t(std::uint8_t(buffer[1])) << 8) |
                               std::size_t(std::uint8_t(buffer[2]));
    const auto type = std::uint8_t(buffer[3]);
    const auto flags = std::uint8_t(buffer[4]);
    const std::uint32_t id = ((std::uint32_t(std::uint8_t(buffer[5])) & 0x7f) << 24) |
                             (std::uint32_t(std::uint8_t(buffer[6])) << 16) |
                             (std::uint32_t(std::uint8_t(buffer[7])) << 8) |
                             std::uint32_t(std::uint8_t(buffer[8]));
    buffer.erase(0, 9 + length);
    if (type == 7 || (type == 3 && id == stream)) {
      end.reset = true;
      return end;
    }
    if (id != stream) continue;
    if (type == 0) end.data += length;
    if ((type == 0 || type == 1) && (flags & 0x1) != 0) return end;
  }
}

// An upstream that resets its connection with its last bytes: over HTTP/1.1 and HTTP/2 every one of 200
// attempts fails at once (a 502, or the answer cut short: the connection closed, the stream reset), and
// the worker keeps no connection and no upstream use of them.
TEST_F(ProxyHostileClients, AnUpstreamResetWithItsLastBytesFailsEveryAttemptAtOnce) {
  constexpr int kTries = 200;
  for (const bool http2 : {false, true}) {
    SCOPED_TRACE(http2 ? "http/2" : "http/1.1");
    for (int i = 0; i < kTries; ++i) {
      SCOPED_TRACE(i);
      const int fd = connect_to(port_);
      ASSERT_GE(fd, 0);
      if (http2) {
        ASSERT_TRUE(send_all(fd, tolvane::harness::h2_prior_knowledge_get("/reset-part", kHost, true)));
        const auto ended = h2_stream_end(fd, 1, 10s);
        ::close(fd);
        ASSERT_TRUE(ended) << "the stream neither ended nor was reset";
        EXPECT_TRUE(ended->reset || ended->data < 1000000);
      } else {
        ASSERT_TRUE(send_all(fd, std::string("GET /reset-part HTTP/1.1\r\nHost: ") + kHost + "\r\n\r\n"));
        // A 502 is whole once its head is; a 200 must end with its connection.
        const auto got = receive(fd, 10s, [](const std::string& b) { return b.starts_with("HTTP/1.1 502"); });
        ::close(fd);
        ASSERT_TRUE(got.bytes.starts_with("HTTP/1.1 502") ||
                    (got.bytes.starts_with("HTTP/1.1 200") && got.ended))
            << "the answer neither failed nor ended: " << got.bytes.substr(0, 64);
      }
    }
  }
  expect_nothing_left();
}

// A chunk-size line (with an extension) or a trailer section that never ends is refused with 431 once it
// passes the head limit; the worker takes a bounded number of bytes of it and its memory stays bounded.
TEST_F(ProxyHostileClients, EndlessChunkLinesAndTrailersAreRefusedAtTheHeadLimit) {
  const std::size_t rss_before = resident_kib(worker_->pid());
  for (const auto& [name, opening, filler] :
       {std::tuple{"chunk extension", std::string("1;"), std::string(65536, 'e')},
        std::tuple{"trailer section", std::string("1\r\nx\r\n0\r\n"), [] {
                     std::string lines;
                     while (lines.size() < 65536)
                       lines += "t: 1\r\n";
                     return lines;
                   }()}}) {
    SCOPED_TRACE(name);
    const int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, std::string("POST /up HTTP/1.1\r\nHost: ") + kHost +
                                 "\r\nTransfer-Encoding: chunked\r\n\r\n" + opening));
    // At most 256 MiB, in 64 KiB pieces, until the worker answers or stops taking them.
    std::size_t sent = 0;
    while (sent < (256u << 20)) {
      pollfd p{fd, POLLIN | POLLOUT, 0};
      if (::poll(&p, 1, 10'000) <= 0) break;
      if ((p.revents & (POLLIN | POLLERR | POLLHUP)) != 0) break;
      const ssize_t n = ::send(fd, filler.data(), filler.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN) break;
      if (n > 0) sent += static_cast<std::size_t>(n);
    }
    const auto got =
        receive(fd, 10s, [](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; });
    ::close(fd);
    EXPECT_TRUE(got.bytes.starts_with("HTTP/1.1 431")) << got.bytes.substr(0, 64);
    // The head limit, the socket buffers of both ends and the drain before closing: far below what was
    // offered.
    EXPECT_LT(sent, 32u << 20) << "the worker kept taking the line";
    EXPECT_GT(sent + opening.size(), kHeadLimit);
  }
  EXPECT_LT(resident_kib(worker_->pid()), rss_before + 64 * 1024) << "the worker's memory grew";
  expect_nothing_left();
}

// Ten thousand three-letter fields (within the head limit) reach the upstream, and the worker's work on
// them grows with their number: a bound on the CPU time per request that a quadratic walk over the fields
// would exceed many times over.
TEST_F(ProxyHostileClients, TenThousandShortFieldsCostWorkInProportion) {
  std::string request = std::string("GET /many HTTP/1.1\r\nHost: ") + kHost + "\r\n";
  constexpr int kFields = 10000;
  for (int i = 0; i < kFields; ++i) {
    std::string name(3, 'a');
    for (int at = 2, rest = i; at >= 0; --at, rest /= 26)
      name[static_cast<std::size_t>(at)] = static_cast<char>('a' + rest % 26);
    request += name + ":\r\n";
  }
  request += "\r\n";
  ASSERT_LT(request.size(), kHeadLimit);
  constexpr int kRequests = 20;
  const unsigned long ticks_before = cpu_ticks(worker_->pid());
  const int fd = connect_to(port_);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(send_all(fd, request));
    const auto got = receive(fd, 60s, whole_sized_response);
    ASSERT_TRUE(got.bytes.starts_with("HTTP/1.1 200")) << got.bytes.substr(0, 64);
    // The request line aside, the upstream saw every field and the forwarding fields the worker adds.
    const auto at = got.bytes.find("fields=");
    ASSERT_NE(at, std::string::npos);
    EXPECT_GE(std::stoul(got.bytes.substr(at + 7)), static_cast<unsigned long>(kFields));
  }
  ::close(fd);
  const double seconds = static_cast<double>(cpu_ticks(worker_->pid()) - ticks_before) /
                         static_cast<double>(::sysconf(_SC_CLK_TCK));
  EXPECT_LT(seconds / kRequests, 0.25) << seconds << " s of CPU for " << kRequests << " requests";
  expect_nothing_left();
}

}  // namespace
