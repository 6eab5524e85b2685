#pragma once
// Certificates and the TLS server configurations built from them.
//
// Each certificate of a validated snapshot becomes one immutable server configuration (one SSL_CTX: TLS 1.2
// and 1.3, no client certificates, the whole chain with its key), shared by reference counting between the
// route table and every handshake that uses it. OpenSSL types appear here only as opaque pointers.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tolvane/proxy/certificate.hpp>
#include <tolvane/proxy/error.hpp>
#include <tolvane/proxy/snapshot.hpp>

struct ssl_ctx_st;
struct ssl_st;

namespace tolvane::proxy {

class TlsServerConfig {
 public:
  struct Context;

  TlsServerConfig(std::shared_ptr<const Context> context, bool http);

  // The certificate's one SSL_CTX. Connections made from it directly offer no ALPN protocol; use attach()
  // to give a connection this configuration's ALPN choice as well.
  ssl_ctx_st* native_handle() const;
  // Empty, or "h2" then "http/1.1" (server preference) for HTTP serving.
  std::span<const std::string_view> alpn_protocols() const;
  // Switches a server connection (typically from a server-name callback) to this configuration: its
  // certificate chain and key, and its ALPN protocols. False when OpenSSL refuses the switch.
  [[nodiscard]] bool attach(ssl_st* ssl) const;
  // A copy that offers the ALPN protocols of HTTP serving; it shares the same SSL_CTX.
  std::shared_ptr<const TlsServerConfig> with_http_alpn() const;

  // The certificate entry this configuration serves, and its leaf's validity window (read once, when the
  // snapshot was validated).
  const std::string& hostname() const;
  std::int64_t not_before() const;
  std::int64_t not_after() const;
  CertificateStatus status(WallTime now) const;

 private:
  std::shared_ptr<const Context> context_;
  bool http_ = false;
};

// The certificate check of snapshot validation (check_certificate, with IPv4 server names and the
// validity period when `check_validity`), and the stored configuration built from it (no ALPN).
[[nodiscard]] std::expected<std::shared_ptr<const TlsServerConfig>, ProxyError> build_server_config(
    const Certificate& certificate, bool check_validity,
    const platform::Clock& clock = platform::system_clock());

// The status of one certificate, or nothing when its PEM text cannot be read, it holds no certificate or
// its leaf does not parse.
std::optional<CertificateStatus> certificate_status(const Certificate& certificate,
                                                    const platform::Clock& clock = platform::system_clock());
// The same, with the reason as an error: the PEM reader's own text, "missing leaf certificate" or
// "invalid leaf certificate".
[[nodiscard]] std::expected<CertificateStatus, ProxyError> certificate_status_or_error(
    const Certificate& certificate, const platform::Clock& clock = platform::system_clock());

}  // namespace tolvane::proxy
