#include "tolvane/proxy/tls.hpp"

#include <climits>
#include <cstring>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <tolvane/proxy/host.hpp>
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
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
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

std::vector<std::string> san_dns_names(X509* leaf) {
  std::vector<std::string> names;
  auto* general = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr));
  if (general == nullptr) return names;
  for (int i = 0; i < sk_GENERAL_NAME_num(general); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(general, i);
    if (name->type != GEN_DNS) continue;
    const ASN1_IA5STRING* text = name->d.dNSName;
    names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                       static_cast<std::size_t>(ASN1_STRING_length(text)));
  }
  GENERAL_NAMES_free(general);
  return names;
}

// A hostname that is not a wildcard, read as a TLS server name: an IPv4 literal, or a DNS name whose last
// label is not all digits (such a name is neither).
enum class ServerNameForm { dns, ip, invalid };
ServerNameForm server_name_form(std::string_view hostname) {
  if (parse_ipv4(hostname)) return ServerNameForm::ip;
  if (!validate_host_pattern(hostname)) return ServerNameForm::invalid;
  const std::size_t dot = hostname.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? hostname : hostname.substr(dot + 1);
  for (char c : last)
    if (c < '0' || c > '9') return ServerNameForm::dns;
  return ServerNameForm::invalid;
}

std::expected<void, ProxyError> check_coverage(X509* leaf, const std::string& hostname) {
  if (is_wildcard_pattern(hostname)) {
    for (const std::string& name : san_dns_names(leaf))
      if (validate_host_pattern(name) && ascii_iequals(name, hostname)) return {};
    return std::unexpected(invalid(messages::wildcard_not_covered));
  }
  const ServerNameForm form = server_name_form(hostname);
  if (form == ServerNameForm::invalid) return std::unexpected(invalid(messages::invalid_server_name));
  constexpr unsigned flags = X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS;
  const int covered = form == ServerNameForm::ip
                          ? X509_check_ip_asc(leaf, hostname.c_str(), flags)
                          : X509_check_host(leaf, hostname.data(), hostname.size(), flags, nullptr);
  ERR_clear_error();
  if (covered != 1) return std::unexpected(invalid(messages::hostname_not_covered));
  return {};
}

EvpPkeyPtr decode_private_key(const PemBlock& block) {
  const auto* p = reinterpret_cast<const unsigned char*>(block.der.data());
  const long length = static_cast<long>(block.der.size());
  EVP_PKEY* key = nullptr;
  if (block.label == "RSA PRIVATE KEY") {
    key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, length);
  } else if (block.label == "EC PRIVATE KEY") {
    key = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, length);
  } else {
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, length);
    if (info != nullptr) {
      key = EVP_PKCS82PKEY(info);
      PKCS8_PRIV_KEY_INFO_free(info);
    }
  }
  return EvpPkeyPtr(key);
}

bool is_private_key_label(std::string_view label) {
  return label == "RSA PRIVATE KEY" || label == "EC PRIVATE KEY" || label == "PRIVATE KEY";
}

}  // namespace

WallTime read_clock(const WallClock& clock) {
  return clock ? clock() : std::chrono::system_clock::now();
}

bool validity_covers(std::int64_t not_before, std::int64_t not_after, WallTime now) {
  using std::chrono::seconds;
  return WallTime(seconds(not_before)) <= now && now <= WallTime(seconds(not_after));
}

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
    const Certificate& certificate, bool check_validity, const WallClock& clock) {
  // 1-3: the chain is every certificate block in order; the first one is the leaf.
  auto blocks = read_pem_blocks(certificate.cert_pem, false);
  if (!blocks) return std::unexpected(invalid(messages::invalid_certificate_pem));
  std::vector<const PemBlock*> chain;
  for (const PemBlock& block : *blocks)
    if (block.label == "CERTIFICATE") chain.push_back(&block);
  if (chain.empty()) return std::unexpected(invalid(messages::missing_leaf));
  X509Ptr leaf = parse_x509(chain.front()->der);
  if (!leaf) return std::unexpected(invalid(messages::invalid_leaf));
  const auto window = validity_window(leaf.get());
  if (!window) return std::unexpected(invalid(messages::invalid_leaf));

  // 4: validity, both ends included.
  if (check_validity && !validity_covers(window->first, window->second, read_clock(clock)))
    return std::unexpected(invalid(messages::certificate_not_current));

  // 5: the TLS library must accept it as an end-entity certificate (well-formed extensions).
  if ((X509_get_extension_flags(leaf.get()) & EXFLAG_INVALID) != 0)
    return std::unexpected(invalid(messages::invalid_leaf));

  // 6: coverage of the hostname.
  if (auto covered = check_coverage(leaf.get(), certificate.hostname); !covered)
    return std::unexpected(covered.error());

  // 7: the first private key block.
  auto key_blocks = read_pem_blocks(certificate.key_pem, true);
  if (!key_blocks) return std::unexpected(invalid(messages::invalid_private_key));
  const PemBlock* key_block = nullptr;
  for (const PemBlock& block : *key_blocks)
    if (is_private_key_label(block.label)) {
      key_block = &block;
      break;
    }
  if (key_block == nullptr) return std::unexpected(invalid(messages::missing_private_key));

  // 8: the server configuration with the default provider, TLS 1.3 and 1.2 only.
  ERR_clear_error();
  SslCtxPtr ctx(SSL_CTX_new_ex(nullptr, nullptr, TLS_server_method()));
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1)
    return std::unexpected(ProxyError::tls(take_openssl_error("TLS configuration refused")));
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  // Renegotiation is a client-driven cost with no use for an ingress proxy.
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_alpn_select_cb(ctx.get(), select_alpn, nullptr);

  // 9: the chain with its key; the key must be usable and belong to the leaf. The rest of the chain is
  // attached after the leaf, since OpenSSL keeps one chain per certificate slot.
  EvpPkeyPtr key = decode_private_key(*key_block);
  if (!key || SSL_CTX_use_certificate(ctx.get(), leaf.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1) {
    ERR_clear_error();
    return std::unexpected(invalid(messages::key_mismatch));
  }
  for (std::size_t i = 1; i < chain.size(); ++i) {
    X509Ptr extra = parse_x509(chain[i]->der);
    if (!extra || SSL_CTX_add1_chain_cert(ctx.get(), extra.get()) != 1)
      return std::unexpected(ProxyError::tls(take_openssl_error("certificate chain refused")));
  }

  auto context = std::make_shared<TlsServerConfig::Context>();
  context->ctx = std::move(ctx);
  context->hostname = certificate.hostname;
  context->not_before = window->first;
  context->not_after = window->second;
  return std::make_shared<const TlsServerConfig>(std::move(context), false);
}

std::expected<CertificateStatus, ProxyError> certificate_status_or_error(const Certificate& certificate,
                                                                         const WallClock& clock) {
  auto blocks = read_pem_blocks(certificate.cert_pem, false);
  if (!blocks) return std::unexpected(ProxyError::invalid_data(blocks.error()));
  const PemBlock* first = nullptr;
  for (const PemBlock& block : *blocks) {
    if (block.label == "CERTIFICATE") {
      first = &block;
      break;
    }
  }
  if (first == nullptr) return std::unexpected(invalid(messages::missing_leaf));
  X509Ptr leaf = parse_x509(first->der);
  const auto window = leaf ? validity_window(leaf.get()) : std::nullopt;
  if (!window) return std::unexpected(invalid(messages::invalid_leaf));
  return CertificateStatus{certificate.hostname, window->first, window->second,
                           validity_covers(window->first, window->second, read_clock(clock))};
}

std::optional<CertificateStatus> certificate_status(const Certificate& certificate, const WallClock& clock) {
  auto status = certificate_status_or_error(certificate, clock);
  if (!status) return std::nullopt;
  return std::move(*status);
}

}  // namespace tolvane::proxy
