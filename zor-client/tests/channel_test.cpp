// The channel against the simulator over real TLS: names, trust roots, client identity, checks before any
// connection, undecodable answers, and the transport bounds.
#include <chrono>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <tolvane/harness/background.hpp>
#include <tolvane/harness/test_certificates.hpp>
#include <tolvane/zor-client/channel.hpp>

#include "sim_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using tolvane::zor_client::ChannelSettings;
using tolvane::zor_client::connect_channel;
using tolvane::zor_client::parse_endpoint;
using tolvane::zor_client::testing::SimulatorTest;
namespace sim = tolvane::sim::control_plane;

TEST(ParseEndpoint, HostAndPort) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: refused
    int port;
  };
  const Case cases[] = {
      {"https://cp.example:8443", "cp.example", 8443},
      {"https://cp.example", "cp.example", 443},
      {"HTTPS://cp.example/path?q#f", "cp.example", 443},
      {"https://10.1.2.3:9000/", "10.1.2.3", 9000},
      {"https://[2001:db8::1]:7000", "2001:db8::1", 7000},
      {"https://[::1]", "::1", 443},
      {"https://cp.example:", "cp.example", 443},
      {"cp.example:443", nullptr, 0},
      {"https:cp.example", nullptr, 0},
      {"https://", nullptr, 0},
      {"https://:443", nullptr, 0},
      {"https://cp.example:0", nullptr, 0},
      {"https://cp.example:65536", nullptr, 0},
      {"https://cp.example:44x", nullptr, 0},
      {"https://user@cp.example", nullptr, 0},
      {"https://[2001:db8::1", nullptr, 0},
      {"https://cp example", nullptr, 0},
      {"grpc://cp.example", nullptr, 0},
      {"", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_endpoint(c.text);
    if (c.host == nullptr) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
  }
}

struct ChannelTest : SimulatorTest {
  ChannelSettings settings(std::string server_name = "cp.tolvane.test") {
    ChannelSettings s;
    s.endpoint = simulator->endpoint();
    s.tls.server_name = std::move(server_name);
    s.tls.ca_pem = simulator->ca_pem();
    return s;
  }
  // A Resync that reached the simulator proves the channel carries calls.
  void expect_calls_work(const tolvane::zor_client::ControlPlaneClient& client) {
    tolvane::v1::ResyncRequest request;
    request.set_cluster_uuid("c-1");
    request.set_node_id("n-1");
    auto answer = client.resync(request);
    ASSERT_TRUE(answer.has_value()) << answer.error().display();
    EXPECT_EQ(answer->cluster_uuid(), "c-1");
    EXPECT_EQ(answer->node_id(), "n-1");
  }
};

TEST_F(ChannelTest, TrustAndNames) {
  tolvane::harness::TestCa other_ca;
  struct Case {
    const char* name;
    std::string server_name;
    std::string roots;  // empty: the machine's bundle
    std::string ca_pem;
    bool connects;
  };
  const Case cases[] = {
      {"IP endpoint, certificate for server_name", "cp.tolvane.test", "", simulator->ca_pem(), true},
      {"server_name the certificate does not name", "other.tolvane.test", "", simulator->ca_pem(), false},
      {"empty ca_pem, CA among the host's roots", "cp.tolvane.test", simulator->ca_pem(), "", true},
      {"empty ca_pem, private CA", "cp.tolvane.test", "", "", false},
      {"ca_pem keeps the host's roots", "cp.tolvane.test", simulator->ca_pem(), other_ca.cert_pem(), true},
      {"ca_pem of another CA alone", "cp.tolvane.test", "", other_ca.cert_pem(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(root.path() / "trust/roots.pem");
    if (!c.roots.empty()) trust_roots(c.roots);
    ChannelSettings s = settings(c.server_name);
    s.tls.ca_pem = c.ca_pem;
    auto client = connect_channel(std::move(s));
    ASSERT_EQ(client.has_value(), c.connects) << (client ? "" : client.error().display());
    if (client) expect_calls_work(*client);
  }
}

TEST_F(ChannelTest, ClientIdentityAsTheServerSeesIt) {
  {
    auto client = connect_channel(settings());
    ASSERT_TRUE(client.has_value()) << client.error().display();
    expect_calls_work(*client);
  }
  auto [cert, key] = simulator->issue_client("node-7");
  ChannelSettings s = settings();
  s.tls.identity = std::make_pair(cert, key);
  auto client = connect_channel(std::move(s));
  ASSERT_TRUE(client.has_value()) << client.error().display();
  expect_calls_work(*client);

  auto received = simulator->received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].client_certificate, "");
  EXPECT_EQ(received[1].client_certificate, cert);
  // Resync carries the 30 s deadline.
  ASSERT_TRUE(received[1].deadline_ms.has_value());
  EXPECT_GT(*received[1].deadline_ms, 25000);
  EXPECT_LE(*received[1].deadline_ms, 30500);
}

// A listening socket that records whether anyone connected.
struct WatchedPort {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int port = 0;
  WatchedPort() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 8), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~WatchedPort() { ::close(fd); }
  bool connected_to() {
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) ::close(c);
    return c >= 0;
  }
};

TEST_F(ChannelTest, BadTextsFailBeforeAnyConnection) {
  auto [cert, key] = simulator->issue_client("node-7");
  auto [other_cert, other_key] = simulator->issue_client("node-8");
  const std::string broken = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
  struct Case {
    const char* name;
    std::string endpoint_suffix;  // after "https://127.0.0.1:PORT"
    std::string ca_pem;
    std::optional<std::pair<std::string, std::string>> identity;
    std::string roots;
    std::string server_name = "cp.tolvane.test";
  };
  const std::string ca = simulator->ca_pem();
  const Case cases[] = {
      {"CA text not PEM", "", broken, std::nullopt, ""},
      {"CA text without a certificate", "", "just text\n", std::nullopt, ""},
      {"identity certificate not PEM", "", ca, std::make_pair(broken, key), ""},
      {"identity key not PEM", "", ca,
       std::make_pair(cert, std::string("-----BEGIN PRIVATE KEY-----\n%%%\n-----END PRIVATE KEY-----\n")),
       ""},
      {"identity without a key", "", ca, std::make_pair(cert, cert), ""},
      {"identity key of another certificate", "", ca, std::make_pair(cert, other_key), ""},
      {"host roots not PEM", "", "", std::nullopt, broken},
      {"empty server name", "", ca, std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(root.path() / "trust/roots.pem");
    if (!c.roots.empty()) trust_roots(c.roots);
    WatchedPort watched;
    ChannelSettings s;
    s.endpoint = "https://127.0.0.1:" + std::to_string(watched.port) + c.endpoint_suffix;
    s.tls.server_name = c.server_name;
    s.tls.ca_pem = c.ca_pem;
    s.tls.identity = c.identity;
    auto client = connect_channel(std::move(s));
    EXPECT_FALSE(client.has_value());
    EXPECT_FALSE(watched.connected_to());
  }
}

TEST_F(ChannelTest, UndecodableAnswerEndsTheCallWithInternal) {
  sim::Script script;
  script.resync_call.mode = sim::ResyncScript::Mode::Raw;
  script.resync_call.hex = "0a05616263";  // cluster_uuid whose length runs past the end
  simulator->set_script(script);
  auto client = connect_channel(settings());
  ASSERT_TRUE(client.has_value()) << client.error().display();
  auto answer = client->resync(tolvane::v1::ResyncRequest());
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().code, 13);
  EXPECT_EQ(answer.error().message,
            "failed to decode Protobuf message: ClusterMetadata.cluster_uuid: buffer underflow");

  // An unknown field in an answer is skipped.
  script.resync_call.hex =
      "0a03616263"
      "520178";
  simulator->set_script(script);
  auto skipped = client->resync(tolvane::v1::ResyncRequest());
  ASSERT_TRUE(skipped.has_value()) << skipped.error().display();
  EXPECT_EQ(skipped->cluster_uuid(), "abc");
}

TEST_F(ChannelTest, StatusAndDeadlineComeBackAsCallStatus) {
  sim::Script script;
  script.resync_call.mode = sim::ResyncScript::Mode::Status;
  script.resync_call.code = 7;
  script.resync_call.message = "not yours";
  simulator->set_script(script);
  auto client = connect_channel(settings());
  ASSERT_TRUE(client.has_value()) << client.error().display();
  auto refused = client->resync(tolvane::v1::ResyncRequest());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, 7);
  EXPECT_EQ(refused.error().message, "not yours");

  script.resync_call.mode = sim::ResyncScript::Mode::Hang;
  simulator->set_script(script);
  auto late = client->resync(tolvane::v1::ResyncRequest(), 200ms);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().code, 4);
}

TEST(ChannelBounds, SilentListenerFailsWithinTheAttemptBound) {
  sim::SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  tolvane::harness::TestCa ca;
  ChannelSettings s;
  s.endpoint = "https://127.0.0.1:" + std::to_string(silent.port());
  s.tls.server_name = "cp.tolvane.test";
  s.tls.ca_pem = ca.cert_pem();
  const auto start = std::chrono::steady_clock::now();
  auto client = connect_channel(std::move(s));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(client.has_value());
  EXPECT_LT(took, 25s);  // one attempt of 10 s, with room for a loaded machine
}

TEST(ChannelBounds, RefusedConnectionFailsAtOnce) {
  tolvane::harness::RefusingPort refusing;
  tolvane::harness::TestCa ca;
  ChannelSettings s;
  s.endpoint = "https://127.0.0.1:" + std::to_string(refusing.port());
  s.tls.server_name = "cp.tolvane.test";
  s.tls.ca_pem = ca.cert_pem();
  auto client = connect_channel(std::move(s));
  ASSERT_FALSE(client.has_value());
  // The first failed attempt ends it: waiting out grpc's reconnects would end in the time-out instead.
  EXPECT_EQ(client.error().display(),
            "cannot connect to the control plane at 127.0.0.1:" + std::to_string(refusing.port()) +
                ": TCP connection, TLS handshake or HTTP/2 set-up failed");
}

// The keep-alive settings end an idle channel to a peer that stopped answering: 30 s to the PING, 10 s
// for its acknowledgement. The peer is the simulator program, stopped with SIGSTOP.
TEST(ChannelBounds, KeepAliveEndsAnIdleChannelToAStoppedPeer) {
  tolvane::harness::TempDir dir;
  tolvane::harness::BackgroundProgram program({TOLVANE_CONTROL_PLANE_SIM, "--dir", dir.path().string()},
                                              dir.path() / "sim");
  ASSERT_TRUE(tolvane::harness::wait_until([&] { return std::filesystem::exists(dir.path() / "port"); }));
  const std::string port = tolvane::harness::read_file(dir.path() / "port");
  ChannelSettings s;
  s.endpoint = "https://127.0.0.1:" + port.substr(0, port.find('\n'));
  s.tls.server_name = "cp.tolvane.test";
  s.tls.ca_pem = tolvane::harness::read_file(dir.path() / "ca.pem");
  auto client = connect_channel(std::move(s));
  ASSERT_TRUE(client.has_value()) << client.error().display();
  ASSERT_TRUE(client->connected());

  program.signal(SIGSTOP);
  const auto stopped = std::chrono::steady_clock::now();
  EXPECT_TRUE(tolvane::harness::wait_until([&] { return !client->connected(); }, 50s));
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 45s);
}

}  // namespace
