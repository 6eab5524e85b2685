// A small TLS server on 127.0.0.1 that picks its configuration with server_config_for_host from the server
// name of each ClientHello, answered by the openssl command-line client.
#include <array>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <tolvane/proxy/validate.hpp>

#include "fixtures.hpp"

namespace tolvane::proxy {
namespace {

using namespace testing;

// The server name as the client sent it, from the ClientHello's server_name extension.
std::string client_hello_server_name(SSL* ssl) {
  const unsigned char* ext = nullptr;
  size_t length = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &ext, &length) != 1 || length < 5) return {};
  // list length (2), name type (1, host_name = 0), name length (2), name
  if (ext[2] != 0) return {};
  const size_t name_length = static_cast<size_t>(ext[3]) << 8 | ext[4];
  if (5 + name_length > length) return {};
  return std::string(reinterpret_cast<const char*>(ext + 5), name_length);
}

class TestTlsServer {
 public:
  explicit TestTlsServer(const RouteTable& table) : table_(table) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 8), 0);
    socklen_t len = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &len);
    port_ = ntohs(address.sin_port);
    // The first context only carries the ClientHello callback; each connection is switched to the
    // configuration chosen for its server name before anything else is negotiated.
    intake_ = SSL_CTX_new(TLS_server_method());
    // The first context allows every protocol version, so only the chosen configuration limits them.
    SSL_CTX_set_min_proto_version(intake_, TLS1_VERSION);
    SSL_CTX_set_security_level(intake_, 0);
    SSL_CTX_set_client_hello_cb(intake_, &TestTlsServer::on_client_hello, this);
    thread_ = std::thread([this] { serve(); });
  }
  ~TestTlsServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
    SSL_CTX_free(intake_);
  }
  std::uint16_t port() const { return port_; }

 private:
  static int on_client_hello(SSL* ssl, int* alert, void* arg) {
    auto* self = static_cast<TestTlsServer*>(arg);
    auto config = server_config_for_host(self->table_, client_hello_server_name(ssl), true);
    if (!config || !(*config)->attach(ssl)) {
      *alert = SSL_AD_UNRECOGNIZED_NAME;
      return SSL_CLIENT_HELLO_ERROR;
    }
    // The configuration must outlive the handshake that uses it.
    self->current_ = *config;
    return SSL_CLIENT_HELLO_SUCCESS;
  }

  void serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      timeval timeout{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      SSL* ssl = SSL_new(intake_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        SSL_write(ssl, "ok\n", 3);
        SSL_shutdown(ssl);
      }
      ERR_clear_error();
      SSL_free(ssl);
      ::close(fd);
      current_.reset();
    }
  }

  const RouteTable& table_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  SSL_CTX* intake_ = nullptr;
  std::shared_ptr<const TlsServerConfig> current_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string run(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  std::array<char, 4096> buffer;
  size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
    output.append(buffer.data(), n);
  ::pclose(pipe);
  return output;
}

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

TEST(TlsServer, OpensslClientGetsTheCertificateAndProtocolForItsServerName) {
  Snapshot s = base_snapshot();
  s.certificates = {certificate("*.example.com"), certificate("shop.example.com")};
  auto table = validate_snapshot(s, true);
  ASSERT_TRUE(table) << table.error().display();
  TestTlsServer server(*table);
  char ca_path[] = "/tmp/tv-ca.XXXXXX";
  const int ca_fd = ::mkstemp(ca_path);
  ASSERT_GE(ca_fd, 0);
  const std::string ca_pem = test_ca().cert_pem();
  ASSERT_EQ(::write(ca_fd, ca_pem.data(), ca_pem.size()), static_cast<ssize_t>(ca_pem.size()));
  ::close(ca_fd);
  const std::string verify = std::string(" -CAfile ") + ca_path + " -verify_return_error -verify_hostname ";

  struct Case {
    std::string arguments;
    std::vector<std::string> expected;  // lines the client's report must hold
    bool handshake;
  };
  const Case cases[] = {
      {"-servername Shop.Example.com -alpn h2",
       {" 0 s:CN = shop.example.com", " 1 s:CN = tolvane test CA", "ALPN protocol: h2"},
       true},
      // The served chain verifies against the test CA for the name asked for.
      {"-servername Shop.Example.com -alpn h2" + verify + "Shop.Example.com",
       {"Verify return code: 0 (ok)"},
       true},
      {"-servername api.example.com" + verify + "api.example.com", {"Verify return code: 0 (ok)"}, true},
      // The server's preference wins over the client's order.
      {"-servername Shop.Example.com -alpn http/1.1,h2", {"ALPN protocol: h2"}, true},
      {"-servername shop.example.com -alpn http/1.1", {"ALPN protocol: http/1.1"}, true},
      {"-servername api.example.com -alpn h2", {" 0 s:CN = *.example.com", "ALPN protocol: h2"}, true},
      {"-servername api.example.com", {"No ALPN negotiated"}, true},
      {"-servername api.example.com -tls1_2", {"New, TLSv1.2,"}, true},
      {"-servername api.example.com -tls1_3", {"New, TLSv1.3,"}, true},
      {"-servername example.com", {}, false},
      {"-servername api.example.com -alpn spdy/3", {}, false},
  };
  for (const auto& c : cases) {
    const std::string output =
        run("timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(server.port()) + " " +
            c.arguments + " </dev/null 2>&1");
    for (const auto& line : c.expected)
      EXPECT_TRUE(contains(output, line)) << c.arguments << "\n" << output;
    EXPECT_EQ(contains(output, "Verify return code") && !contains(output, "Cipher is (NONE)"), c.handshake)
        << c.arguments << "\n"
        << output;
  }
  ::unlink(ca_path);
}

TEST(TlsServer, OlderProtocolsAreRefused) {
  auto table = validate_snapshot(base_snapshot(), true);
  ASSERT_TRUE(table);
  TestTlsServer server(*table);
  const std::string output =
      run("timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(server.port()) +
          " -servername shop.example.com -tls1_1 -cipher DEFAULT@SECLEVEL=0 </dev/null 2>&1");
  EXPECT_TRUE(contains(output, "Cipher is (NONE)") || contains(output, "no protocols available")) << output;
}

// With an RSA certificate, TLS 1.2 negotiates only ECDHE with an AEAD suite, in the server's order: a
// client that offers static RSA, DHE or CBC suites alone gets no handshake, and one that lists them (or a
// less preferred AEAD suite) first gets the server's choice. TLS 1.3 is unchanged.
TEST(TlsServer, Tls12OffersOnlyForwardSecretAeadSuitesInTheServersOrder) {
  LeafSpec spec;
  spec.dns_names = {"rsa.example.com"};
  spec.common_name = "rsa.example.com";
  spec.key_type = KeyType::Rsa;
  const Issued issued = test_ca().issue(spec);
  Snapshot s = base_snapshot();
  s.certificates = {Certificate{"rsa.example.com", issued.chain_pem, issued.key.pkcs8_pem()}};
  s.http = {http_route("rsa.example.com", "/", 443, true)};
  auto table = validate_snapshot(s, true);
  ASSERT_TRUE(table) << table.error().display();
  TestTlsServer server(*table);

  struct Case {
    std::string arguments;
    std::string cipher;  // empty: no handshake
  };
  const Case cases[] = {
      {"-tls1_2 -cipher kRSA", ""},
      {"-tls1_2 -cipher AES256-GCM-SHA384:AES128-SHA", ""},
      {"-tls1_2 -cipher DHE-RSA-AES128-GCM-SHA256", ""},
      {"-tls1_2 -cipher ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA384", ""},
      {"-tls1_2 -cipher "
       "AES128-SHA:ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256",
       "ECDHE-RSA-AES128-GCM-SHA256"},
      {"-tls1_2 -cipher ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384",
       "ECDHE-RSA-AES256-GCM-SHA384"},
      {"-tls1_2 -cipher ECDHE-RSA-CHACHA20-POLY1305", "ECDHE-RSA-CHACHA20-POLY1305"},
      {"-tls1_2", "ECDHE-RSA-AES128-GCM-SHA256"},
      {"-tls1_3 -ciphersuites TLS_CHACHA20_POLY1305_SHA256", "TLS_CHACHA20_POLY1305_SHA256"},
  };
  for (const auto& c : cases) {
    const std::string output =
        run("timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(server.port()) +
            " -servername rsa.example.com " + c.arguments + " </dev/null 2>&1");
    if (c.cipher.empty()) {
      EXPECT_FALSE(contains(output, "Verify return code") && !contains(output, "Cipher is (NONE)"))
          << c.arguments << "\n"
          << output;
    } else {
      EXPECT_TRUE(contains(output, "Cipher is " + c.cipher + "\n")) << c.arguments << "\n" << output;
    }
  }
}

}  // namespace
}  // namespace tolvane::proxy
