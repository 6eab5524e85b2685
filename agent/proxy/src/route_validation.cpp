#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unicode/utf8.h>

#include <tolvane/agent/lib/code_points.hpp>
#include <tolvane/agent/proxy/route_validation.hpp>
#include <tolvane/platform/log.hpp>
#include <tolvane/platform/text.hpp>
#include <tolvane/proxy/host.hpp>
#include <tolvane/proxy/pem.hpp>
#include <tolvane/zor-proto/domain.hpp>

#include "tolvane/v1/domain.pb.h"

namespace tolvane::agent {
namespace {

using appliance::ApplianceError;
using proxy::PemBlock;
using tolvane::v1::DomainTlsConfig;

namespace refusal {
constexpr std::string_view invalid_hostname = "invalid route hostname";
constexpr std::string_view mdns_name = "mDNS announcements require a concrete .local hostname";
constexpr std::string_view undecodable = "invalid stored route protobuf";
constexpr std::string_view legacy_tls = "unsupported legacy TLS configuration";
constexpr std::string_view host_paths = "host TLS paths not permitted";
constexpr std::string_view invalid_certificate_pem = "invalid certificate PEM";
constexpr std::string_view certificate_missing = "manual TLS certificate missing";
constexpr std::string_view invalid_leaf = "invalid leaf certificate";
constexpr std::string_view not_current = "manual TLS certificate is expired or not yet valid";
constexpr std::string_view invalid_certificate_domain = "invalid certificate domain";
constexpr std::string_view domain_not_covered = "manual TLS certificate does not cover domain";
constexpr std::string_view wildcard_not_covered = "manual TLS certificate does not cover wildcard domain";
constexpr std::string_view invalid_key_pem = "invalid private key PEM";
constexpr std::string_view key_missing = "manual TLS private key missing";
constexpr std::string_view key_mismatch = "invalid or mismatched TLS certificate/key";
constexpr std::string_view key_unverifiable = "cannot verify TLS certificate/key match";
constexpr std::string_view unknown_route_mode = "unknown route TLS mode";
constexpr std::string_view override_unsupported = "route TLS override unsupported except legacy disabled";
constexpr std::string_view needs_certificate = "TLS termination requires ZOR certificate";
constexpr std::string_view requires_app = "route requires app";
constexpr std::string_view unknown_service = "route targets unknown service";
constexpr std::string_view port_not_declared = "route target port not declared";
constexpr std::string_view invalid_prefix = "invalid route prefix";
constexpr std::string_view invalid_listen_port = "invalid listen port";
constexpr std::string_view redirect_port = "TLS HTTP listener cannot occupy redirect port 80";
constexpr std::string_view tcp_shadows_http = "TCP SNI route would shadow HTTP route";
constexpr std::string_view ambiguous_tcp = "ambiguous TCP SNI listener";
constexpr std::string_view wildcard_shadows_http = "TCP wildcard shadows HTTP domain";
}  // namespace refusal

// Domain TLS modes that mean something here; 0 and 1 have no effect on validation.
constexpr std::int32_t kManualMode = 2;
constexpr std::int32_t kDisabledMode = 3;
constexpr std::int32_t kFirstUnknownMode = 4;

std::unexpected<ApplianceError> refuse(std::string_view message) {
  return std::unexpected(ApplianceError::invalid(std::string(message)));
}

std::string_view as_chars(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool carries_tls_material(const DomainTlsConfig& tls) {
  return tls.mode() == kManualMode || !tls.cert_pem().empty() || !tls.key_pem().empty();
}

// Whether the route terminates TLS (false) or leaves it to the client side (true: plain HTTP, or a TCP
// stream passed through by its server name).
template <typename Route>
std::expected<bool, std::string> settle_route_tls(const Route& route, const DomainTlsConfig& domain_tls) {
  // A negative mode is as unknown as one above 1; read as 0 it would silently pick TLS termination.
  if (route.tls_mode() < 0 || route.tls_mode() > 1)
    return std::unexpected(std::string(refusal::unknown_route_mode));
  if (!route.has_tls_override()) return route.tls_mode() == 1 || domain_tls.mode() == kDisabledMode;
  // Only the legacy form that switches TLS off for one route is still understood.
  const DomainTlsConfig& own = route.tls_override();
  if (own.mode() == kDisabledMode && !own.allow_insecure() && own.cert_path().empty() &&
      own.key_path().empty() && own.cert_pem().empty() && own.key_pem().empty())
    return true;
  return std::unexpected(std::string(refusal::override_unsupported));
}

bool valid_path_prefix(std::string_view prefix) {
  if (prefix.empty() || prefix.front() != '/' || prefix.size() > static_cast<std::size_t>(INT32_MAX))
    return false;
  return !any_code_point(prefix, [](UChar32 c) { return c < 0x20 || c == '`' || (c >= 0x7F && c <= 0x9F); });
}

// The listen port of a route: its own, or `fallback` for 0; none when it is no port number.
std::optional<std::uint16_t> listen_port_or(std::int32_t port, std::uint16_t fallback) {
  if (port == 0) return fallback;
  if (port < 0 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

// ---- manual certificates ----

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct EvpPkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct SslCtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct GeneralNamesFree {
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

bool is_private_key_label(std::string_view label) {
  return label == "RSA PRIVATE KEY" || label == "EC PRIVATE KEY" || label == "PRIVATE KEY";
}

// Exactly one DER certificate, without trailing bytes.
X509Ptr parse_certificate(std::string_view der) {
  if (der.size() > static_cast<std::size_t>(LONG_MAX)) return nullptr;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = p + der.size();
  X509Ptr certificate(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  if (!certificate || p != end) return nullptr;
  return certificate;
}

// Both ends of the validity period count as inside it.
std::optional<bool> valid_at(const X509* leaf, std::int64_t now) {
  const auto t = static_cast<time_t>(now);
  const int after_start = ASN1_TIME_cmp_time_t(X509_get0_notBefore(leaf), t);
  const int before_end = ASN1_TIME_cmp_time_t(X509_get0_notAfter(leaf), t);
  if (after_start == -2 || before_end == -2) return std::nullopt;
  return after_start <= 0 && before_end >= 0;
}

std::vector<std::string> dns_subject_alt_names(X509* leaf) {
  std::vector<std::string> names;
  std::unique_ptr<GENERAL_NAMES, GeneralNamesFree> general(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr)));
  ERR_clear_error();
  if (!general) return names;
  for (int i = 0; i < sk_GENERAL_NAME_num(general.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(general.get(), i);
    if (name->type != GEN_DNS) continue;
    names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                       static_cast<std::size_t>(ASN1_STRING_length(name->d.dNSName)));
  }
  return names;
}

// A concrete name usable as a TLS server name: a host name whose last label is not all digits (such a
// name reads as an address, not as a DNS name).
bool valid_dns_name(std::string_view name) {
  if (!proxy::validate_host_pattern(name) || proxy::is_wildcard_pattern(name)) return false;
  const std::size_t dot = name.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? name : name.substr(dot + 1);
  for (char c : last)
    if (c < '0' || c > '9') return true;
  return false;
}

std::expected<void, std::string_view> check_coverage(X509* leaf, const std::string& domain) {
  if (proxy::is_wildcard_pattern(domain)) {
    // A wildcard domain serves every name one label below its suffix: only the same wildcard in the
    // certificate covers all of them.
    for (const std::string& name : dns_subject_alt_names(leaf))
      if (platform::ascii_iequals(name, domain)) return {};
    return std::unexpected(refusal::wildcard_not_covered);
  }
  if (!valid_dns_name(domain)) return std::unexpected(refusal::invalid_certificate_domain);
  // The names of the subject alternative name extension only, and a certificate wildcard only as a whole
  // first label: the proxy matches names the same way when it serves the certificate.
  constexpr unsigned flags = X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS;
  const int covered = X509_check_host(leaf, domain.data(), domain.size(), flags, nullptr);
  ERR_clear_error();
  if (covered != 1) return std::unexpected(refusal::domain_not_covered);
  return {};
}

std::string_view key_format_name(std::string_view label) {
  if (label == "RSA PRIVATE KEY") return "PKCS#1 RSA";
  if (label == "EC PRIVATE KEY") return "SEC1 EC";
  return "PKCS#8";
}

EvpPkeyPtr decode_private_key(const PemBlock& item) {
  if (item.der.size() > static_cast<std::size_t>(LONG_MAX)) return nullptr;
  const auto* p = reinterpret_cast<const unsigned char*>(item.der.data());
  const auto length = static_cast<long>(item.der.size());
  EVP_PKEY* key = nullptr;
  if (item.label == "RSA PRIVATE KEY") {
    key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, length);
  } else if (item.label == "EC PRIVATE KEY") {
    key = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, length);
  } else if (PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, length)) {
    key = EVP_PKCS82PKEY(info);
    PKCS8_PRIV_KEY_INFO_free(info);
  }
  return EvpPkeyPtr(key);
}

std::string object_name(const ASN1_OBJECT* object) {
  char name[128];
  const int length = OBJ_obj2txt(name, sizeof name, object, 0);
  if (length <= 0) return "unknown";
  return std::string(name, std::min<std::size_t>(static_cast<std::size_t>(length), sizeof name - 1));
}

// The leaf's public key as the log names it: the algorithm, the named parameters when there are any, and
// the size when the TLS library knows the algorithm ("id-ecPublicKey prime256v1 256 bits").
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
std::string take_tls_error(std::string_view fallback) {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  const char* reason = code == 0 ? nullptr : ERR_reason_error_string(code);
  return reason != nullptr ? std::string(reason) : std::string(fallback);
}

// The key and the leaf as the TLS layer will pair them when the proxy serves this certificate: the key
// must load, the layer must accept the leaf, and the key must be the private half of the leaf's public key.
// The error text is for the log; std::nullopt means the pair could not be compared.
std::expected<void, std::optional<std::string>> pair_key_with_leaf(X509* leaf, const PemBlock& key_item) {
  ERR_clear_error();
  EvpPkeyPtr key = decode_private_key(key_item);
  if (!key) return std::unexpected(take_tls_error("private key cannot be loaded"));
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new_ex(nullptr, nullptr, TLS_server_method()));
  if (!ctx) return std::unexpected(take_tls_error("TLS configuration unavailable"));
  if (SSL_CTX_use_certificate(ctx.get(), leaf) != 1)
    return std::unexpected(take_tls_error("certificate refused by the TLS layer"));
  const EVP_PKEY* leaf_key = X509_get0_pubkey(leaf);
  if (leaf_key == nullptr) return std::unexpected(take_tls_error("certificate public key unsupported"));
  switch (EVP_PKEY_eq(leaf_key, key.get())) {
    case 1:
      break;
    case -2:
      ERR_clear_error();
      return std::unexpected(std::nullopt);
    default:
      ERR_clear_error();
      return std::unexpected(std::string("private key does not match certificate public key"));
  }
  if (SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1)
    return std::unexpected(take_tls_error("private key refused by the TLS layer"));
  return {};
}

std::expected<void, std::string_view> validate_manual_certificate(const std::string& domain,
                                                                  const DomainTlsConfig& tls,
                                                                  std::int64_t now) {
  const auto certificate_items = proxy::read_pem_blocks(tls.cert_pem(), false);
  if (!certificate_items) return std::unexpected(refusal::invalid_certificate_pem);
  const PemBlock* leaf_item = nullptr;
  for (const PemBlock& item : *certificate_items)
    if (item.label == "CERTIFICATE") {
      leaf_item = &item;
      break;
    }
  if (leaf_item == nullptr) return std::unexpected(refusal::certificate_missing);

  X509Ptr leaf = parse_certificate(leaf_item->der);
  if (!leaf) return std::unexpected(refusal::invalid_leaf);
  const auto current = valid_at(leaf.get(), now);
  if (!current) return std::unexpected(refusal::invalid_leaf);
  if (!*current) return std::unexpected(refusal::not_current);

  // Extensions are decoded only now; one that does not decode makes the leaf unusable for name checks.
  if ((X509_get_extension_flags(leaf.get()) & EXFLAG_INVALID) != 0) {
    ERR_clear_error();
    return std::unexpected(refusal::invalid_leaf);
  }
  if (auto covered = check_coverage(leaf.get(), domain); !covered) return std::unexpected(covered.error());

  const auto key_items = proxy::read_pem_blocks(tls.key_pem(), true);
  if (!key_items) return std::unexpected(refusal::invalid_key_pem);
  if (key_items->empty() || !is_private_key_label(key_items->back().label))
    return std::unexpected(refusal::key_missing);
  const PemBlock& key_item = key_items->back();

  auto paired = pair_key_with_leaf(leaf.get(), key_item);
  if (!paired) {
    if (!paired.error()) return std::unexpected(refusal::key_unverifiable);
    platform::log_message(fmt::format("domain {}: manual TLS key rejected ({} key, certificate key {}): {}",
                                      domain, key_format_name(key_item.label),
                                      describe_public_key(leaf.get()), *paired.error()));
    return std::unexpected(refusal::key_mismatch);
  }
  return {};
}

std::int64_t unix_seconds(const platform::Clock& clock) {
  const std::int64_t ms = clock.wall_ms();
  return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

struct Listen {
  std::string_view host;
  std::uint16_t port;
};

bool wildcard_covers(std::string_view pattern, std::string_view name) {
  if (!proxy::is_wildcard_pattern(pattern)) return false;
  const std::size_t dot = name.find('.');
  return dot != std::string_view::npos && platform::ascii_iequals(name.substr(dot + 1), pattern.substr(2));
}

}  // namespace

std::expected<ResolvedHttpRoute, std::string> resolve_http_route(std::span<const std::uint8_t> bytes,
                                                                 const DomainTlsConfig& domain_tls) {
  auto route = zor_proto::decode_domain_http_route(as_chars(bytes));
  if (!route) return std::unexpected(std::string(refusal::undecodable));
  auto plain = settle_route_tls(*route, domain_tls);
  if (!plain) return std::unexpected(std::move(plain.error()));
  return ResolvedHttpRoute{.path_prefix = route->path_prefix(),
                           .service_path = route->service_path(),
                           .target_port = route->target_port(),
                           .listen_port = route->listen_port(),
                           .tls_mode = *plain ? HttpTlsMode::plain : HttpTlsMode::terminate};
}

std::expected<ResolvedTcpRoute, std::string> resolve_tcp_route(std::span<const std::uint8_t> bytes,
                                                               const DomainTlsConfig& domain_tls) {
  auto route = zor_proto::decode_domain_tcp_route(as_chars(bytes));
  if (!route) return std::unexpected(std::string(refusal::undecodable));
  auto passthrough = settle_route_tls(*route, domain_tls);
  if (!passthrough) return std::unexpected(std::move(passthrough.error()));
  return ResolvedTcpRoute{.service_path = route->service_path(),
                          .target_port = route->target_port(),
                          .listen_port = route->listen_port(),
                          .passthrough = *passthrough};
}

std::expected<std::uint16_t, std::string> check_route_target(const Intent& intent,
                                                             std::string_view service_path,
                                                             std::int32_t target_port) {
  if (!intent.app) return std::unexpected(std::string(refusal::requires_app));
  const std::string expected = intent.app_name + "/" + intent.app->name;
  if (service_path != expected) return std::unexpected(std::string(refusal::unknown_service));
  if (target_port < 1 || target_port > 65535) return std::unexpected(std::string(refusal::port_not_declared));
  const auto port = static_cast<std::uint16_t>(target_port);
  for (std::uint16_t declared : intent.app->ports)
    if (declared == port) return port;
  return std::unexpected(std::string(refusal::port_not_declared));
}

bool hosts_overlap(std::string_view a, std::string_view b) {
  return platform::ascii_iequals(a, b) || wildcard_covers(a, b) || wildcard_covers(b, a);
}

std::expected<void, ApplianceError> validate_routes_and_certificates(const Intent& intent,
                                                                     const platform::Clock& clock) {
  const std::int64_t now = unix_seconds(clock);
  std::vector<Listen> http_listens;
  std::vector<Listen> tcp_listens;

  for (const auto& [name, domain] : intent.domains) {
    if (!proxy::validate_host_pattern(name)) return refuse(refusal::invalid_hostname);
    if (domain.mdns &&
        (proxy::is_wildcard_pattern(name) || !platform::ascii_lowercase(name).ends_with(".local")))
      return refuse(refusal::mdns_name);

    auto tls = zor_proto::decode_domain_tls_config(as_chars(domain.tls));
    if (!tls) return refuse(refusal::undecodable);
    // A negative mode is no mode at all; read as 0 it would pass unnoticed.
    if (tls->mode() < 0 || tls->mode() >= kFirstUnknownMode || tls->allow_insecure())
      return refuse(refusal::legacy_tls);
    if (!tls->cert_path().empty() || !tls->key_path().empty()) return refuse(refusal::host_paths);
    const bool material = carries_tls_material(*tls);
    if (material) {
      if (auto valid = validate_manual_certificate(name, *tls, now); !valid) return refuse(valid.error());
    }

    std::set<std::uint16_t> http_ports;
    for (const auto& [key, bytes] : domain.http) {
      auto route = resolve_http_route(bytes, *tls);
      if (!route) return refuse(route.error());
      const bool terminate = route->tls_mode == HttpTlsMode::terminate;
      if (terminate && !material) return refuse(refusal::needs_certificate);
      if (auto target = check_route_target(intent, route->service_path, route->target_port); !target)
        return refuse(target.error());
      if (!valid_path_prefix(route->path_prefix)) return refuse(refusal::invalid_prefix);
      const auto port = listen_port_or(route->listen_port, terminate ? kTlsPort : kPlainHttpPort);
      if (!port) return refuse(refusal::invalid_listen_port);
      http_ports.insert(*port);
      if (terminate && *port == kPlainHttpPort) return refuse(refusal::redirect_port);
      http_listens.push_back({name, *port});
    }

    std::set<std::uint16_t> tcp_ports;
    for (const auto& [key, bytes] : domain.tcp) {
      auto route = resolve_tcp_route(bytes, *tls);
      if (!route) return refuse(route.error());
      if (!route->passthrough && !material) return refuse(refusal::needs_certificate);
      if (auto target = check_route_target(intent, route->service_path, route->target_port); !target)
        return refuse(target.error());
      const auto port = listen_port_or(route->listen_port, kTlsPort);
      if (!port) return refuse(refusal::invalid_listen_port);
      if (http_ports.contains(*port)) return refuse(refusal::tcp_shadows_http);
      if (!tcp_ports.insert(*port).second) return refuse(refusal::ambiguous_tcp);
      tcp_listens.push_back({name, *port});
    }
  }

  // A TCP listener chooses its route by server name before any HTTP routing happens, so a TCP route whose
  // name pattern reaches an HTTP domain on the same port would take that domain's connections.
  for (const Listen& tcp : tcp_listens)
    for (const Listen& http : http_listens)
      if (tcp.port == http.port && hosts_overlap(tcp.host, http.host))
        return refuse(refusal::wildcard_shadows_http);
  return {};
}

std::expected<std::map<std::string, Bytes>, ApplianceError> list_certificate_files_for_control(
    const Intent& intent, const platform::Clock& clock) {
  if (auto valid = validate_routes_and_certificates(intent, clock); !valid)
    return std::unexpected(std::move(valid.error()));
  std::map<std::string, Bytes> files;
  for (const auto& [name, domain] : intent.domains) {
    auto tls = zor_proto::decode_domain_tls_config(as_chars(domain.tls));
    if (!tls) return refuse(refusal::undecodable);
    if (!carries_tls_material(*tls)) continue;
    const std::string encoded = zor_proto::encode_domain_tls_config(*tls);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    if (EVP_Digest(encoded.data(), encoded.size(), digest, &digest_size, EVP_sha256(), nullptr) != 1) {
      ERR_clear_error();
      return std::unexpected(ApplianceError::host("SHA-256 unavailable"));
    }
    std::string stem;
    for (unsigned int i = 0; i < digest_size; ++i)
      stem += fmt::format("{:02x}", digest[i]);
    const auto& cert = tls->cert_pem();
    const auto& key = tls->key_pem();
    files[stem + ".crt"] = Bytes(cert.begin(), cert.end());
    files[stem + ".key"] = Bytes(key.begin(), key.end());
  }
  return files;
}

}  // namespace tolvane::agent
