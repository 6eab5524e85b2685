#pragma once
// A TLS server on 127.0.0.1 that accepts connections one after another, with a chosen certificate, and
// counts what it sees: completed handshakes, application bytes received and sessions ended. For the
// tests of clients that must prove a backend's identity without ever sending it application data.
// Header-only: a test that includes it links OpenSSL itself.
#include <atomic>
#include <csignal>
#include <cstdint>
#include <thread>

#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <tolvane/harness/test_certificates.hpp>
#include <tolvane/platform/socket_address.hpp>

namespace tolvane::harness {

class TlsBackend {
 public:
  // Presents the leaf of `issued` (no chain).
  explicit TlsBackend(const Issued& issued) {
    // The client goes away right after its handshake; the server's session tickets then meet a closed
    // connection.
    std::signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_server_method());
    BIO* bio = BIO_new_mem_buf(issued.chain_pem.data(), static_cast<int>(issued.chain_pem.size()));
    X509* leaf = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    SSL_CTX_use_certificate(ctx_, leaf);
    X509_free(leaf);
    SSL_CTX_use_PrivateKey(ctx_, issued.key.pkey.get());
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 8);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsBackend() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  TlsBackend(const TlsBackend&) = delete;
  TlsBackend& operator=(const TlsBackend&) = delete;

  [[nodiscard]] platform::SocketAddress address() const {
    return platform::SocketAddress::v4({127, 0, 0, 1}, port_);
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] int handshakes() const { return handshakes_; }
  [[nodiscard]] int application_bytes() const { return application_bytes_; }
  [[nodiscard]] int sessions_ended() const { return sessions_ended_; }

  // The DER bytes of the leaf certificate in `pem`.
  static std::string der_of(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    unsigned char* der = nullptr;
    const int length = i2d_X509(cert, &der);
    std::string bytes(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    X509_free(cert);
    return bytes;
  }

 private:
  void serve() {
    for (;;) {
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, client);
      if (SSL_accept(ssl) == 1) {
        ++handshakes_;
        char buffer[256];
        int n;
        while ((n = SSL_read(ssl, buffer, sizeof buffer)) > 0)
          application_bytes_ += n;
      }
      SSL_free(ssl);
      ::close(client);
      ++sessions_ended_;
    }
  }
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<int> handshakes_{0};
  std::atomic<int> application_bytes_{0};
  std::atomic<int> sessions_ended_{0};
};

}  // namespace tolvane::harness
