/*
 * Exercises the HTTP probe functions over real loopback sockets. A small server thread plays back
 * canned bytes, one response per connection, while the test thread calls the probes with a shared
 * client and compares what they return. Each result has two layers, the transport outcome and the
 * value inside it, so the tests first assert that a value is there and then compare it. Refused
 * connections, silence and malformed URLs are checked to end up in the error layer.
 */
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <tolvane/harness/harness.hpp>
#include <tolvane/host/probe.hpp>

namespace tolvane::host {
namespace {

using namespace std::chrono_literals;

// A loopback server that answers each connection with the next canned response.
class CannedServer {
 public:
  // `hold_open`: after its response the server keeps the connection until the client lets go, as an
  // answer whose body never ends.
  explicit CannedServer(std::vector<std::string> responses, bool hold_open = false)
      : responses_(std::move(responses)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the kernel picks a free one and getsockname reads it back for url().
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    ::listen(fd_, 8);
    // The thread starts after listen, so a client that connects before the first accept waits in
    // the backlog instead of being refused.
    thread_ = std::thread([this, hold_open] {
      for (const auto& response : responses_) {
        int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // This is the way out when the destructor shuts the listener down before every response
        // was used.
        if (conn < 0) return;
        std::string request;
        char buf[4096];
        // A request may arrive in several pieces. Searching all the text gathered so far also
        // finds a blank line that was split between two reads.
        while (request.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::recv(conn, buf, sizeof buf, 0);
          if (n <= 0) break;
          request.append(buf, static_cast<size_t>(n));
        }
        (void)::send(conn, response.data(), response.size(), MSG_NOSIGNAL);
        // recv gives 0 once the client closes, or a negative value on an error, and either ends
        // the wait.
        while (hold_open && ::recv(conn, buf, sizeof buf, 0) > 0) {
        }
        ::close(conn);
      }
    });
  }
  // The order matters: shutdown wakes a blocked accept, join waits for the thread, and the
  // descriptor is closed when nothing uses it any more.
  ~CannedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/readyz"; }

 private:
  std::vector<std::string> responses_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// `headers` is pasted in as it stands, so each header in it must bring its own line ending. The
// length 2 is that of the body "ok".
std::string answer(const std::string& status, const std::string& headers = "") {
  return "HTTP/1.1 " + status + "\r\n" + headers + "Content-Length: 2\r\nConnection: close\r\n\r\nok";
}

TEST(Probe, StatusAndSlotIdentity) {
  struct Case {
    std::string response;
    bool status;
    bool slot_a;
  };
  // Any 2xx counts as success, even 299, and the identity needs a 2xx as well as the matching
  // header. With two slot headers the first decides, whatever the case of its name. The 301 must
  // come back as false, so the redirect is not followed.
  const std::vector<Case> cases = {
      {answer("200 OK", "x-tolvane-slot: app-a\r\n"), true, true},
      {answer("204 No Content", "X-Tolvane-Slot: app-a\r\nx-tolvane-slot: app-b\r\n"), true, true},
      {answer("200 OK", "x-tolvane-slot: app-b\r\n"), true, false},
      {answer("200 OK"), true, false},
      {answer("200 OK", "x-tolvane-slot: app-a \r\n"), true, true},
      {answer("301 Moved Permanently", "Location: http://127.0.0.1:1/\r\nx-tolvane-slot: app-a\r\n"), false,
       false},
      {answer("503 Service Unavailable", "x-tolvane-slot: app-a\r\n"), false, false},
      {answer("299 Odd"), true, false},
  };
  auto client = build_probe_client(2000ms);
  ASSERT_TRUE(client);
  for (const auto& c : cases) {
    // The response is given twice because the two probes below each use up one connection.
    CannedServer server({c.response, c.response});
    auto status = http_get_status(*client, server.url());
    ASSERT_TRUE(status) << c.response << status.error().display();
    EXPECT_EQ(*status, c.status) << c.response;
    auto slot = probe_slot_identity(*client, server.url(), "app-a");
    ASSERT_TRUE(slot) << c.response;
    EXPECT_EQ(*slot, c.slot_a) << c.response;
  }
}

TEST(Probe, HeadStatusAndFirstSlotHeaderWithoutTheBody) {
  struct Case {
    std::string response;
    long status;
    std::optional<std::string> slot;
  };
  // Announces a billion bytes but sends five, so a client that waits for the body gets stuck.
  const std::string endless = "Content-Length: 1000000000\r\n\r\nstill";
  // The 100 Continue row checks that a slot header on an interim response is not carried over to
  // the final one. The last row keeps the control character in the value.
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\nx-tolvane-slot: app-a\r\n" + endless, 200, "app-a"},
      {"HTTP/1.1 503 Service Unavailable\r\nX-TOLVANE-SLOT:\tapp-b \r\nx-tolvane-slot: app-a\r\n" + endless,
       503, "app-b"},
      {"HTTP/1.1 200 OK\r\n" + endless, 200, std::nullopt},
      {"HTTP/1.1 100 Continue\r\nx-tolvane-slot: early\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n", 204,
       std::nullopt},
      {answer("200 OK", "x-tolvane-slot: app-a\x01\r\n"), 200, "app-a\x01"},
  };
  // Far longer than a body that never ends would take to fail, so a pass shows the body was not awaited.
  auto client = build_probe_client(20000ms);
  ASSERT_TRUE(client);
  for (const auto& c : cases) {
    // The client outlives this server, so probe_head itself has to let go of the connection, or
    // the join in the destructor would keep waiting.
    CannedServer server({c.response}, true);
    auto head = probe_head(*client, server.url());
    ASSERT_TRUE(head) << c.response << head.error().display();
    EXPECT_EQ(head->status, c.status) << c.response;
    EXPECT_EQ(head->slot, c.slot) << c.response;
  }
}

TEST(Probe, TransportFailuresAreErrors) {
  auto client = build_probe_client(300ms);
  ASSERT_TRUE(client);
  const harness::RefusingPort nobody;
  auto refused = http_get_status(*client, "http://127.0.0.1:" + std::to_string(nobody.port()) + "/readyz");
  EXPECT_FALSE(refused);
  // A server that never answers runs into the client's timeout.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The socket listens but is never accepted from. The kernel still completes the connection from
  // the backlog, so the timeout is spent waiting for the answer.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::listen(fd, 8);
  auto start = std::chrono::steady_clock::now();
  auto silent =
      probe_slot_identity(*client, "http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port)) + "/", "app-a");
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().kind, HostError::Kind::TimedOut);
  // The bound is loose against the 300 ms timeout to allow for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ::close(fd);
  EXPECT_FALSE(http_get_status(*client, "not a url"));
}

}  // namespace
}  // namespace tolvane::host
