#include "tolvane/proxy/tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <tolvane/proxy/validate.hpp>

#include "openssl_util.hpp"

namespace tolvane::proxy {

struct TlsServerConfig::Context {
  SslCtxPtr ctx;
  std::string hostname;
  std::int64_t not_before = 0;
  std::int64_t not_after = 0;
};

namespace {

constexpr std::string_view kHttpAlpn[] = {"h2", "http/1.1"};
// The same list in ALPN wire form (length-prefixed names), in order of server preference.
constexpr unsigned char kHttpAlpnWire[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

int alpn_index() {
  static const int kIndex = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return kIndex;
}

// Connections attached for HTTP serving carry a marker in their ex data; all others ignore the client's
// ALPN offer.
int select_alpn(SSL* ssl, const unsigned char** out, unsigned char* out_length, const unsigned char* offered,
                unsigned offered_length, void*) {
  if (SSL_get_ex_data(ssl, alpn_index()) == nullptr) return SSL_TLSEXT_ERR_NOACK;
  unsigned char* chosen = nullptr;
  unsigned char chosen_length = 0;
  if (SSL_select_next_proto(&chosen, &chosen_length, kHttpAlpnWire, sizeof kHttpAlpnWire, offered,
                            offered_length) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = chosen;
  *out_length = chosen_length;
  return SSL_TLSEXT_ERR_OK;
}

ProxyError invalid(std::string_view message) {
  return ProxyError::invalid_input(std::string(message));
}

// The snapshot validation's words for a fault of the certificate check.
std::string_view fault_message(CertificateFault fault) {
  switch (fault) {
    case CertificateFault::CertificatePem:
      return messages::kInvalidCertificatePem;
    case CertificateFault::MissingLeaf:
      return messages::kMissingLeaf;
    case CertificateFault::InvalidLeaf:
      return messages::kInvalidLeaf;
    case CertificateFault::NotCurrent:
      return messages::kCertificateNotCurrent;
    case CertificateFault::InvalidName:
      return messages::kInvalidServerName;
    case CertificateFault::NameNotCovered:
      return messages::kHostnameNotCovered;
    case CertificateFault::WildcardNotCovered:
      return messages::kWildcardNotCovered;
    case CertificateFault::KeyPem:
      return messages::kInvalidPrivateKey;
    case CertificateFault::MissingKey:
      return messages::kMissingPrivateKey;
    case CertificateFault::KeyMismatch:
    case CertificateFault::KeyUnverifiable:
      return messages::kKeyMismatch;
    case CertificateFault::InvalidChain:
      break;
  }
  return messages::kInvalidCertificatePem;
}

// TLS 1.2 offers only suites with forward secrecy and authenticated encryption (ECDHE with AES-GCM or
// ChaCha20-Poly1305, for ECDSA and RSA keys), chosen in this order rather than the client's, so a client
// that lists a static-RSA or CBC suite first still gets one of these. TLS 1.3 keeps OpenSSL's suites, which
// all have both properties.
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

bool apply_suite_policy(SSL_CTX* ctx) {
  if (SSL_CTX_set_cipher_list(ctx, kTls12Suites) != 1) return false;
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  return true;
}

bool apply_suite_policy(SSL* ssl) {
  if (SSL_set_cipher_list(ssl, kTls12Suites) != 1) return false;
  SSL_set_options(ssl, SSL_OP_CIPHER_SERVER_PREFERENCE);
  return true;
}

}  // namespace

TlsServerConfig::TlsServerConfig(std::shared_ptr<const Context> context, bool http)
    : context_(std::move(context)), http_(http) {}

ssl_ctx_st* TlsServerConfig::native_handle() const {
  return context_->ctx.get();
}

std::span<const std::string_view> TlsServerConfig::alpn_protocols() const {
  if (!http_) return {};
  return kHttpAlpn;
}

bool TlsServerConfig::attach(ssl_st* ssl) const {
  if (SSL_set_SSL_CTX(ssl, context_->ctx.get()) == nullptr) return false;
  // A connection switched from its first context (during the ClientHello) keeps that context's protocol
  // range unless it is given this configuration's own.
  if (SSL_set_min_proto_version(ssl, SSL_CTX_get_min_proto_version(context_->ctx.get())) != 1 ||
      SSL_set_max_proto_version(ssl, SSL_CTX_get_max_proto_version(context_->ctx.get())) != 1)
    return false;
  // Nor its suites and their order.
  if (!apply_suite_policy(ssl)) return false;
  // The marker is never dereferenced; any non-null pointer with static lifetime will do.
  void* marker = http_ ? const_cast<unsigned char*>(kHttpAlpnWire) : nullptr;
  return SSL_set_ex_data(ssl, alpn_index(), marker) == 1;
}

std::shared_ptr<const TlsServerConfig> TlsServerConfig::with_http_alpn() const {
  return std::make_shared<const TlsServerConfig>(context_, true);
}

const std::string& TlsServerConfig::hostname() const {
  return context_->hostname;
}
std::int64_t TlsServerConfig::not_before() const {
  return context_->not_before;
}
std::int64_t TlsServerConfig::not_after() const {
  return context_->not_after;
}

CertificateStatus TlsServerConfig::status(WallTime now) const {
  return {context_->hostname, context_->not_before, context_->not_after,
          validity_covers(context_->not_before, context_->not_after, now)};
}

std::expected<std::shared_ptr<const TlsServerConfig>, ProxyError> build_server_config(
    const Certificate& certificate, bool check_validity, const platform::Clock& clock) {
  auto checked =
      check_certificate({.hostname = certificate.hostname,
                         .cert_pem = certificate.cert_pem,
                         .key_pem = certificate.key_pem,
                         .names = ServerNames::DnsOrIpv4,
                         .valid_at = check_validity ? std::optional(read_clock(clock)) : std::nullopt});
  if (!checked) {
    if (checked.error().fault == CertificateFault::InvalidChain)
      return std::unexpected(ProxyError::tls("certificate chain refused"));
    return std::unexpected(invalid(fault_message(checked.error().fault)));
  }

  // The server configuration with the default provider, TLS 1.3 and 1.2 only.
  ERR_clear_error();
  SslCtxPtr ctx(SSL_CTX_new_ex(nullptr, nullptr, TLS_server_method()));
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1 || !apply_suite_policy(ctx.get()))
    return std::unexpected(ProxyError::tls(take_openssl_error("TLS configuration refused")));
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  // Renegotiation is a client-driven cost with no use for an ingress proxy.
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_alpn_select_cb(ctx.get(), select_alpn, nullptr);
  // Most connections sit idle between requests: their record buffers (some 33 KiB) go back between records.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS);

  // The chain with its key (already paired by the check). The rest of the chain is attached after the
  // leaf, since OpenSSL keeps one chain per certificate slot.
  if (SSL_CTX_use_certificate(ctx.get(), checked->leaf()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), checked->key()) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1) {
    ERR_clear_error();
    return std::unexpected(invalid(messages::kKeyMismatch));
  }
  for (const auto& extra : checked->intermediates())
    if (SSL_CTX_add1_chain_cert(ctx.get(), extra.get()) != 1)
      return std::unexpected(ProxyError::tls(take_openssl_error("certificate chain refused")));

  auto context = std::make_shared<TlsServerConfig::Context>();
  context->ctx = std::move(ctx);
  context->hostname = certificate.hostname;
  context->not_before = checked->not_before();
  context->not_after = checked->not_after();
  return std::make_shared<const TlsServerConfig>(std::move(context), false);
}

std::expected<CertificateStatus, ProxyError> certificate_status_or_error(const Certificate& certificate,
                                                                         const platform::Clock& clock) {
  auto window = read_leaf_window(certificate.cert_pem);
  if (!window) {
    if (window.error().fault == CertificateFault::CertificatePem)
      return std::unexpected(ProxyError::invalid_data(window.error().detail));
    return std::unexpected(invalid(fault_message(window.error().fault)));
  }
  return CertificateStatus{certificate.hostname, window->not_before, window->not_after,
                           validity_covers(window->not_before, window->not_after, read_clock(clock))};
}

std::optional<CertificateStatus> certificate_status(const Certificate& certificate,
                                                    const platform::Clock& clock) {
  auto status = certificate_status_or_error(certificate, clock);
  if (!status) return std::nullopt;
  return std::move(*status);
}

}  // namespace tolvane::proxy
