// The TLS identity of a backend that terminates its own TLS behind a pass-through route. Discovery records
// the leaf certificate the backend presents and breaks the handshake off; the proof accepts only that
// leaf and lets OpenSSL check the server's handshake signature against its key, so a handshake that
// completes proves possession of the pinned key. Neither sends an application byte.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <tolvane/agent/proxy_upgrade/transition.hpp>

#include "connect.hpp"
#include "upgrade_errors.hpp"

namespace tolvane::agent {

namespace {

using namespace std::chrono_literals;

constexpr auto kProofConnectTimeout = 3s;
constexpr auto kProofIoTimeout = 5s;

using upgrade_errors::message;

// The verifier shared between the caller and the TLS session.
struct PinnedBackend {
  std::optional<std::string> expected;
  std::mutex observed_mutex;
  std::optional<std::string> observed;
  bool mismatch = false;
};

std::optional<std::string> leaf_der(X509* leaf) {
  if (leaf == nullptr) return std::nullopt;
  unsigned char* der = nullptr;
  const int length = i2d_X509(leaf, &der);
  if (length <= 0) return std::nullopt;
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return bytes;
}

// Replaces OpenSSL's chain verification: the pin is the whole trust decision.
int verify_pinned(X509_STORE_CTX* context, void* arg) {
  auto* backend = static_cast<PinnedBackend*>(arg);
  auto der = leaf_der(X509_STORE_CTX_get0_cert(context));
  {
    std::lock_guard lock(backend->observed_mutex);
    backend->observed = der;
  }
  if (!backend->expected) {
    X509_STORE_CTX_set_error(context, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  if (!der || *der != *backend->expected) {
    backend->mismatch = true;
    X509_STORE_CTX_set_error(context, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

struct SslCtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct SslFree {
  void operator()(SSL* p) const { SSL_free(p); }
};

// Drives one handshake with the verifier; true when it completed (only possible with a matching pin).
std::expected<bool, UpgradeError> run_handshake(const platform::SocketAddress& address,
                                                std::string_view server_name, PinnedBackend& backend) {
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return std::unexpected(message("TLS client context unavailable"));
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx.get(), verify_pinned, &backend);
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  if (!ssl) return std::unexpected(message("TLS client session unavailable"));
  const std::string name(server_name);
  if (name.empty() || SSL_set_tlsext_host_name(ssl.get(), name.c_str()) != 1)
    return std::unexpected(message("invalid TLS server name"));
  auto connection = upgrade_detail::connect_tcp(address, kProofConnectTimeout, kProofIoTimeout);
  if (!connection) return std::unexpected(UpgradeError{UpgradeError::Kind::Io, connection.error()});
  SSL_set_fd(ssl.get(), connection->fd());
  ERR_clear_error();
  const int result = SSL_connect(ssl.get());
  if (result == 1) {
    SSL_shutdown(ssl.get());
    return true;
  }
  const int error = SSL_get_error(ssl.get(), result);
  ERR_clear_error();
  // A connection that broke before any certificate arrived is an I/O failure of its own.
  std::lock_guard lock(backend.observed_mutex);
  if (error == SSL_ERROR_SYSCALL && !backend.observed)
    return std::unexpected(
        UpgradeError{UpgradeError::Kind::Io, "TLS connection failed (" + address.to_string() + ")"});
  return false;
}

}  // namespace

std::expected<void, UpgradeError> prove_pinned_backend(const platform::SocketAddress& address,
                                                       std::string_view server_name,
                                                       std::string_view expected_der) {
  PinnedBackend backend;
  backend.expected = std::string(expected_der);
  auto completed = run_handshake(address, server_name, backend);
  if (!completed) return std::unexpected(completed.error());
  if (*completed) return {};
  if (backend.mismatch) return std::unexpected(message(kBackendPinMismatch));
  return std::unexpected(message(kServerFlightUnavailable));
}

std::expected<std::string, UpgradeError> discover_backend_certificate(const platform::SocketAddress& address,
                                                                      std::string_view server_name) {
  PinnedBackend backend;
  auto completed = run_handshake(address, server_name, backend);
  if (!completed) return std::unexpected(completed.error());
  if (*completed) return std::unexpected(message(kDiscoveryAccepted));
  std::lock_guard lock(backend.observed_mutex);
  if (!backend.observed || backend.observed->empty())
    return std::unexpected(message(kBackendIdentityUnavailable));
  return std::move(*backend.observed);
}

}  // namespace tolvane::agent
