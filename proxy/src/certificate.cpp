#include "tolvane/proxy/certificate.hpp"

#include <algorithm>
#include <climits>

#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <tolvane/platform/text.hpp>
#include <tolvane/proxy/host.hpp>
#include <tolvane/proxy/socket_address.hpp>

#include "openssl_util.hpp"

namespace tolvane::proxy {

struct CheckedCertificate::Parts {
  X509Ptr leaf;
  std::vector<std::shared_ptr<x509_st>> intermediates;
  EvpPkeyPtr key;
  std::int64_t not_before = 0;
  std::int64_t not_after = 0;
};

namespace {

std::unexpected<CertificateProblem> fault(CertificateFault kind, std::string detail = {}) {
  return std::unexpected(CertificateProblem{kind, std::move(detail), {}, {}});
}

std::string_view key_format_name(std::string_view label) {
  if (label == "RSA PRIVATE KEY") return "PKCS#1 RSA";
  if (label == "EC PRIVATE KEY") return "SEC1 EC";
  return "PKCS#8";
}

std::vector<std::string> san_dns_names(X509* leaf) {
  std::vector<std::string> names;
  auto* general = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr));
  ERR_clear_error();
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

// A concrete hostname read as a TLS server name: a DNS name whose last label is not all digits, or (when
// the caller takes addresses) an IPv4 literal. A name ending in an all-digit label is neither.
enum class ServerNameForm { Dns, Ip, Invalid };
ServerNameForm server_name_form(std::string_view hostname, ServerNames names) {
  if (parse_ipv4(hostname))
    return names == ServerNames::DnsOrIpv4 ? ServerNameForm::Ip : ServerNameForm::Invalid;
  if (!validate_host_pattern(hostname) || is_wildcard_pattern(hostname)) return ServerNameForm::Invalid;
  const std::size_t dot = hostname.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? hostname : hostname.substr(dot + 1);
  for (char c : last)
    if (c < '0' || c > '9') return ServerNameForm::Dns;
  return ServerNameForm::Invalid;
}

std::expected<void, CertificateProblem> check_coverage(X509* leaf, std::string_view hostname,
                                                       ServerNames names) {
  if (is_wildcard_pattern(hostname)) {
    // A wildcard hostname serves every name one label below its suffix: only the same wildcard in the
    // certificate covers all of them.
    for (const std::string& name : san_dns_names(leaf))
      if (validate_host_pattern(name) && platform::ascii_iequals(name, hostname)) return {};
    return fault(CertificateFault::WildcardNotCovered);
  }
  const ServerNameForm form = server_name_form(hostname, names);
  if (form == ServerNameForm::Invalid) return fault(CertificateFault::InvalidName);
  // The subject alternative names only, and a certificate wildcard only as a whole first label.
  constexpr unsigned kFlags = X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS;
  const std::string name(hostname);
  const int covered = form == ServerNameForm::Ip
                          ? X509_check_ip_asc(leaf, name.c_str(), kFlags)
                          : X509_check_host(leaf, name.data(), name.size(), kFlags, nullptr);
  ERR_clear_error();
  if (covered != 1) return fault(CertificateFault::NameNotCovered);
  return {};
}

std::string object_name(const ASN1_OBJECT* object) {
  char name[128];
  const int length = OBJ_obj2txt(name, sizeof name, object, 0);
  if (length <= 0) return "unknown";
  return std::string(name, std::min<std::size_t>(static_cast<std::size_t>(length), sizeof name - 1));
}

// The leaf's public key as a log line names it: the algorithm, the named parameters when there are any,
// and the size when the TLS library knows the algorithm.
std::string describe_public_key(X509* leaf) {
  const ASN1_OBJECT* algorithm = nullptr;
  X509_ALGOR* parameters = nullptr;
  X509_PUBKEY* public_key = X509_get_X509_PUBKEY(leaf);
  if (public_key == nullptr || X509_PUBKEY_get0_param(const_cast<ASN1_OBJECT**>(&algorithm), nullptr, nullptr,
                                                      &parameters, public_key) != 1)
    return "unknown";
  std::string text = object_name(algorithm);
  int parameter_type = V_ASN1_UNDEF;
  const void* parameter = nullptr;
  X509_ALGOR_get0(nullptr, &parameter_type, &parameter, parameters);
  if (parameter_type == V_ASN1_OBJECT) text += " " + object_name(static_cast<const ASN1_OBJECT*>(parameter));
  const EVP_PKEY* key = X509_get0_pubkey(leaf);
  ERR_clear_error();
  if (key != nullptr && EVP_PKEY_get_bits(key) > 0) text += fmt::format(" {} bits", EVP_PKEY_get_bits(key));
  return text;
}

// The reason the TLS library queued last, or `fallback`; the queue is left empty.
std::string take_reason(std::string_view fallback) {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  const char* reason = code == 0 ? nullptr : ERR_reason_error_string(code);
  return reason != nullptr ? std::string(reason) : std::string(fallback);
}

// The key and the leaf as the TLS layer pairs them when it serves them: the key must load, the layer must
// accept the leaf, and the key must be the private half of the leaf's public key.
std::expected<EvpPkeyPtr, CertificateProblem> pair_key_with_leaf(X509* leaf, const PemBlock& key_block) {
  const auto mismatch = [&](std::string reason) {
    return std::unexpected(CertificateProblem{CertificateFault::KeyMismatch, std::move(reason),
                                              std::string(key_format_name(key_block.label)),
                                              describe_public_key(leaf)});
  };
  ERR_clear_error();
  EvpPkeyPtr key = platform::x509::decode_private_key(key_block);
  if (!key) return mismatch(take_reason("private key cannot be loaded"));
  SslCtxPtr ctx(SSL_CTX_new_ex(nullptr, nullptr, TLS_server_method()));
  if (!ctx) return mismatch(take_reason("TLS configuration unavailable"));
  if (SSL_CTX_use_certificate(ctx.get(), leaf) != 1)
    return mismatch(take_reason("certificate refused by the TLS layer"));
  const EVP_PKEY* leaf_key = X509_get0_pubkey(leaf);
  if (leaf_key == nullptr) return mismatch(take_reason("certificate public key unsupported"));
  switch (EVP_PKEY_eq(leaf_key, key.get())) {
    case 1:
      break;
    case -2:
      ERR_clear_error();
      return std::unexpected(CertificateProblem{CertificateFault::KeyUnverifiable,
                                                {},
                                                std::string(key_format_name(key_block.label)),
                                                describe_public_key(leaf)});
    default:
      ERR_clear_error();
      return mismatch("private key does not match certificate public key");
  }
  if (SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1)
    return mismatch(take_reason("private key refused by the TLS layer"));
  return key;
}

// The certificate blocks of the text, in order.
std::expected<std::vector<PemBlock>, CertificateProblem> certificate_blocks(std::string_view cert_pem) {
  auto blocks = platform::x509::read_pem_blocks(cert_pem, false);
  if (!blocks) return fault(CertificateFault::CertificatePem, std::move(blocks.error()));
  std::vector<PemBlock> chain;
  for (PemBlock& block : *blocks)
    if (block.label == "CERTIFICATE") chain.push_back(std::move(block));
  if (chain.empty()) return fault(CertificateFault::MissingLeaf);
  return chain;
}

}  // namespace

WallTime read_clock(const platform::Clock& clock) {
  return WallTime(std::chrono::milliseconds(clock.wall_ms()));
}

bool validity_covers(std::int64_t not_before, std::int64_t not_after, WallTime now) {
  // Certificate times are whole seconds: the second that `now` falls in is compared, so a certificate
  // stays valid through the whole of its last second.
  const std::int64_t second = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  return not_before <= second && second <= not_after;
}

CheckedCertificate::CheckedCertificate(std::shared_ptr<const Parts> parts) : parts_(std::move(parts)) {}

x509_st* CheckedCertificate::leaf() const {
  return parts_->leaf.get();
}
const std::vector<std::shared_ptr<x509_st>>& CheckedCertificate::intermediates() const {
  return parts_->intermediates;
}
evp_pkey_st* CheckedCertificate::key() const {
  return parts_->key.get();
}
std::int64_t CheckedCertificate::not_before() const {
  return parts_->not_before;
}
std::int64_t CheckedCertificate::not_after() const {
  return parts_->not_after;
}

std::expected<LeafWindow, CertificateProblem> read_leaf_window(std::string_view cert_pem) {
  auto chain = certificate_blocks(cert_pem);
  if (!chain) return std::unexpected(std::move(chain.error()));
  X509Ptr leaf = platform::x509::parse_certificate(chain->front().der);
  const auto window = leaf ? platform::x509::validity_window(leaf.get()) : std::nullopt;
  if (!window) return fault(CertificateFault::InvalidLeaf);
  return LeafWindow{window->first, window->second};
}

std::expected<CheckedCertificate, CertificateProblem> check_certificate(const CertificateRequest& request) {
  // The chain is every certificate block in order; the first one is the leaf.
  auto chain = certificate_blocks(request.cert_pem);
  if (!chain) return std::unexpected(std::move(chain.error()));
  auto parts = std::make_shared<CheckedCertificate::Parts>();
  parts->leaf = platform::x509::parse_certificate(chain->front().der);
  if (!parts->leaf) return fault(CertificateFault::InvalidLeaf);
  const auto window = platform::x509::validity_window(parts->leaf.get());
  if (!window) return fault(CertificateFault::InvalidLeaf);
  parts->not_before = window->first;
  parts->not_after = window->second;

  // Both ends of the validity period count as inside it.
  if (request.valid_at && !validity_covers(window->first, window->second, *request.valid_at))
    return fault(CertificateFault::NotCurrent);

  // Extensions are decoded only now; one that does not decode makes the leaf unusable for name checks and
  // for the TLS library as an end-entity certificate.
  if ((X509_get_extension_flags(parts->leaf.get()) & EXFLAG_INVALID) != 0) {
    ERR_clear_error();
    return fault(CertificateFault::InvalidLeaf);
  }
  if (auto covered = check_coverage(parts->leaf.get(), request.hostname, request.names); !covered)
    return std::unexpected(std::move(covered.error()));

  // The first private key block; reading stops there, so what follows it does not matter.
  auto key_blocks = platform::x509::read_pem_blocks(request.key_pem, true);
  if (!key_blocks) return fault(CertificateFault::KeyPem);
  const auto key_block = std::find_if(key_blocks->begin(), key_blocks->end(), [](const PemBlock& block) {
    return platform::x509::is_private_key_label(block.label);
  });
  if (key_block == key_blocks->end()) return fault(CertificateFault::MissingKey);

  auto key = pair_key_with_leaf(parts->leaf.get(), *key_block);
  if (!key) return std::unexpected(std::move(key.error()));
  parts->key = std::move(*key);

  // The rest of the chain is served after the leaf: a block among it that is no certificate would be
  // refused only when the proxy attaches it, long after the pair was admitted.
  for (std::size_t i = 1; i < chain->size(); ++i) {
    X509Ptr extra = platform::x509::parse_certificate((*chain)[i].der);
    if (!extra) return fault(CertificateFault::InvalidChain);
    parts->intermediates.emplace_back(extra.release(), X509_free);
  }
  return CheckedCertificate(std::move(parts));
}

}  // namespace tolvane::proxy
