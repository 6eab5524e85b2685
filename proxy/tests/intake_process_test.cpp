// The worker's intake across processes: the harness program serving a snapshot, nginx as a TLS upstream,
// curl and an OpenSSL client as independent clients.
#include <csignal>
#include <filesystem>
#include <thread>

#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <unistd.h>

#include <tolvane/harness/harness.hpp>
#include <tolvane/platform/process.hpp>
#include <tolvane/proxy/snapshot_json.hpp>

#include "fixtures.hpp"
#include "loopback.hpp"

namespace tolvane::proxy {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

const std::string harness_program = std::string(TOLVANE_BINARY_DIR) + "/sim/bin/tolvane-proxy-harness";

// Reads one line from a pipe within `limit`; empty at end of stream or on timeout.
std::string read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char c = 0;
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return line;
}

// The harness program serving one snapshot, stopped with SIGTERM at the end of the test.
class Worker {
 public:
  Worker(const harness::TempDir& dir, const Snapshot& snapshot) {
    const auto path = dir.path() / "snapshot.json";
    harness::write_file(path, snapshot_to_json(snapshot));
    platform::SpawnOptions options;
    options.program = harness_program;
    options.args = {path.string()};
    // The harness runs until its standard input ends: the pipe stays open for the life of the worker.
    options.stdin_stream = platform::Stdio::pipe();
    options.stdout_stream = platform::Stdio::pipe();
    options.stderr_stream = platform::Stdio::inherit();
    auto child = platform::spawn(options);
    if (!child) throw std::runtime_error(child.error().display());
    child_ = std::move(*child);
    const std::string ready = read_line(child_.stdout_pipe().get(), std::chrono::seconds(20));
    if (ready != R"({"ready":true,"generation":)" + std::to_string(snapshot.generation) + "}")
      throw std::runtime_error("the harness did not get ready: " + ready);
  }
  ~Worker() { child_.kill_and_reap(); }

  platform::Child& child() { return child_; }

 private:
  platform::Child child_;
};

// A TCP upstream that answers every line with "echo: " and the line, one thread per connection.
class EchoServer {
 public:
  EchoServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] {
      for (;;) {
        auto socket = std::make_shared<tcp::socket>(io_);
        boost::system::error_code ec;
        acceptor_.accept(*socket, ec);
        if (ec) return;
        std::lock_guard lock(mutex_);
        ++accepted_;
        sockets_.push_back(socket);
        connections_.emplace_back([socket] {
          asio::streambuf buffer;
          boost::system::error_code error;
          for (;;) {
            const std::size_t n = asio::read_until(*socket, buffer, '\n', error);
            if (error) return;
            std::string line(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + n);
            buffer.consume(n);
            asio::write(*socket, asio::buffer("echo: " + line), error);
          }
        });
      }
    });
  }
  ~EchoServer() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
    for (auto& socket : sockets_)
      ::shutdown(socket->native_handle(), SHUT_RDWR);
    for (auto& t : connections_)
      t.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int accepted() {
    std::lock_guard lock(mutex_);
    return accepted_;
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<tcp::socket>> sockets_;
  std::vector<std::thread> connections_;
  int accepted_ = 0;
};

SocketAddress loopback(std::uint16_t port) {
  return *SocketAddress::parse("127.0.0.1:" + std::to_string(port));
}

// A TLS client over a blocking socket, verifying the server against the test CA.
class TlsClient {
 public:
  TlsClient(std::uint16_t port, const std::string& server_name) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    X509_STORE* store = SSL_CTX_get_cert_store(ctx_);
    const std::string ca_pem = testing::test_ca().cert_pem();
    BIO* bio = BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size()));
    X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    X509_STORE_add_cert(store, ca);
    X509_free(ca);
    BIO_free(bio);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address{};
    const unsigned length = loopback(port).to_sockaddr(address);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0)
      throw std::runtime_error("connect");
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, server_name.c_str());
    SSL_set1_host(ssl_, server_name.c_str());
    handshake_ok_ = SSL_connect(ssl_) == 1;
  }
  ~TlsClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool handshake_ok() const { return handshake_ok_; }
  std::string peer_common_name() const {
    X509* peer = SSL_get1_peer_certificate(ssl_);
    if (peer == nullptr) return "";
    char name[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, name, sizeof name);
    X509_free(peer);
    return name;
  }
  std::string exchange(const std::string& line) {
    if (SSL_write(ssl_, line.data(), static_cast<int>(line.size())) <= 0) return "";
    std::string answer;
    char buffer[1024];
    while (answer.find('\n') == std::string::npos) {
      const int n = SSL_read(ssl_, buffer, sizeof buffer);
      if (n <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(n));
    }
    return answer;
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool handshake_ok_ = false;
};

Snapshot snapshot_on(std::uint16_t proxy_port) {
  Snapshot snapshot;
  snapshot.generation = 1;
  snapshot.listeners = {{loopback(proxy_port), ListenerKind::public_}};
  return snapshot;
}

TEST(IntakeAcrossProcesses, PassesTlsThroughToNginxUntouched) {
  harness::TempDir dir;
  // nginx's own certificate, which the client must see through the proxy.
  testing::LeafSpec spec;
  spec.dns_names = {"secure.example.test"};
  spec.common_name = "nginx upstream";
  const testing::Issued issued = testing::test_ca().issue(spec);
  harness::write_file(dir.path() / "cert.pem", issued.chain_pem);
  harness::write_file(dir.path() / "key.pem", issued.key.pkcs8_pem());
  harness::write_file(dir.path() / "ca.pem", testing::test_ca().cert_pem());
  std::filesystem::create_directories(dir.path() / "logs");
  const int nginx_port = harness::free_port();
  const std::string d = dir.path().string();
  harness::write_file(dir.path() / "nginx.conf",
                      "daemon off;\nmaster_process off;\npid " + d + "/nginx.pid;\nerror_log " + d +
                          "/logs/error.log;\nevents {}\nhttp {\n access_log off;\n client_body_temp_path " +
                          d + "/logs;\n proxy_temp_path " + d + "/logs;\n fastcgi_temp_path " + d +
                          "/logs;\n uwsgi_temp_path " + d + "/logs;\n scgi_temp_path " + d +
                          "/logs;\n server {\n  listen 127.0.0.1:" + std::to_string(nginx_port) +
                          " ssl;\n  server_name secure.example.test;\n  ssl_certificate " + d +
                          "/cert.pem;\n  ssl_certificate_key " + d +
                          "/key.pem;\n  location / { return 200 \"from nginx\\n\"; }\n }\n}\n");
  platform::SpawnOptions nginx_options;
  nginx_options.program = "nginx";
  nginx_options.args = {"-p", d, "-e", d + "/logs/error.log", "-c", d + "/nginx.conf"};
  auto nginx = platform::spawn(nginx_options);
  ASSERT_TRUE(nginx.has_value()) << nginx.error().display();
  ASSERT_TRUE(harness::wait_until([&] {
    asio::io_context io;
    tcp::socket probe(io);
    boost::system::error_code ec;
    probe.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(nginx_port)),
                  ec);
    return !ec;
  })) << harness::read_file(dir.path() / "logs/error.log");

  const auto proxy_port = static_cast<std::uint16_t>(harness::free_port());
  Snapshot snapshot = snapshot_on(proxy_port);
  snapshot.tcp = {TcpRoute{"*.example.test", proxy_port,
                           Endpoint{loopback(static_cast<std::uint16_t>(nginx_port)), "nginx-1"}, true, "a"}};
  Worker worker(dir, snapshot);

  const std::string url = "https://secure.example.test:" + std::to_string(proxy_port) + "/";
  const auto curl =
      harness::run_program({"curl", "-sS", "-v", "--cacert", d + "/ca.pem", "--resolve",
                            "secure.example.test:" + std::to_string(proxy_port) + ":127.0.0.1", url});
  EXPECT_EQ(curl.exit_code, 0) << curl.err;
  EXPECT_EQ(curl.out, "from nginx\n");
  EXPECT_NE(curl.err.find("CN=nginx upstream"), std::string::npos) << curl.err;
  nginx->kill_and_reap();
}

class TerminatedRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    proxy_port_ = static_cast<std::uint16_t>(harness::free_port());
    snapshot_ = snapshot_on(proxy_port_);
    snapshot_.certificates = {testing::certificate("relay.example.test")};
    snapshot_.tcp = {
        TcpRoute{"relay.example.test", proxy_port_, Endpoint{loopback(echo_.port()), "echo-1"}, false, "a"}};
  }

  harness::TempDir dir_;
  EchoServer echo_;
  std::uint16_t proxy_port_ = 0;
  Snapshot snapshot_;
};

TEST_F(TerminatedRelay, TerminatesTlsWithTheRouteCertificateAndRelaysPlaintext) {
  Worker worker(dir_, snapshot_);
  TlsClient client(proxy_port_, "relay.example.test");
  ASSERT_TRUE(client.handshake_ok());
  EXPECT_EQ(client.peer_common_name(), "relay.example.test");
  EXPECT_EQ(client.exchange("ping\n"), "echo: ping\n");
  EXPECT_EQ(client.exchange("second line\n"), "echo: second line\n");

  // A name no route serves gets no handshake at all, and the upstream never hears of it.
  TlsClient stranger(proxy_port_, "stranger.example.test");
  EXPECT_FALSE(stranger.handshake_ok());
  EXPECT_EQ(echo_.accepted(), 1);
}

}  // namespace
}  // namespace tolvane::proxy
