/*
 * Decides whether an intent's domains, routes and manual certificates may be admitted, and
 * produces the certificate files for those that pass. Stored protobuf bytes are decoded, each
 * route's TLS choice is settled against its domain's settings, and targets and ports are checked
 * per domain before a last pass compares listeners across domains. The resolvers only decode and
 * settle TLS, leaving paths, targets and port ranges to the admission pass. Admission with a clock
 * enforces certificate validity periods, while the listing runs the same rules without a time. The
 * first broken rule ends the check with its refusal text.
 */
#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <openssl/err.h>
#include <unicode/utf8.h>

#include <tolvane/agent/lib/code_points.hpp>
#include <tolvane/agent/proxy/route_validation.hpp>
#include <tolvane/platform/log.hpp>
#include <tolvane/platform/sha256.hpp>
#include <tolvane/platform/text.hpp>
#include <tolvane/proxy/certificate.hpp>
#include <tolvane/proxy/host.hpp>
#include <tolvane/zor-proto/domain.hpp>

#include "tolvane/v1/domain.pb.h"

namespace tolvane::agent {
namespace {

using appliance::ApplianceError;
using tolvane::v1::DomainTlsConfig;

namespace refusal {
constexpr std::string_view kInvalidHostname = "invalid route hostname";
constexpr std::string_view kMdnsName = "mDNS announcements require a concrete .local hostname";
constexpr std::string_view kUndecodable = "invalid stored route protobuf";
// Covers a mode outside 0 to 3 as well as a set allow_insecure flag.
constexpr std::string_view kLegacyTls = "unsupported legacy TLS configuration";
constexpr std::string_view kHostPaths = "host TLS paths not permitted";
constexpr std::string_view kInvalidCertificatePem = "invalid certificate PEM";
constexpr std::string_view kCertificateMissing = "manual TLS certificate missing";
constexpr std::string_view kInvalidLeaf = "invalid leaf certificate";
constexpr std::string_view kNotCurrent = "manual TLS certificate is expired or not yet valid";
constexpr std::string_view kInvalidCertificateDomain = "invalid certificate domain";
constexpr std::string_view kDomainNotCovered = "manual TLS certificate does not cover domain";
constexpr std::string_view kWildcardNotCovered = "manual TLS certificate does not cover wildcard domain";
constexpr std::string_view kInvalidKeyPem = "invalid private key PEM";
constexpr std::string_view kKeyMissing = "manual TLS private key missing";
constexpr std::string_view kKeyMismatch = "invalid or mismatched TLS certificate/key";
constexpr std::string_view kKeyUnverifiable = "cannot verify TLS certificate/key match";
constexpr std::string_view kUnknownRouteMode = "unknown route TLS mode";
constexpr std::string_view kOverrideUnsupported = "route TLS override unsupported except legacy disabled";
constexpr std::string_view kNeedsCertificate = "TLS termination requires ZOR certificate";
constexpr std::string_view kRequiresApp = "route requires app";
constexpr std::string_view kUnknownService = "route targets unknown service";
// Also the answer for a target port outside 1 to 65535, which no app could declare.
constexpr std::string_view kPortNotDeclared = "route target port not declared";
constexpr std::string_view kInvalidPrefix = "invalid route prefix";
constexpr std::string_view kInvalidListenPort = "invalid listen port";
constexpr std::string_view kRedirectPort = "TLS HTTP listener cannot occupy redirect port 80";
constexpr std::string_view kTcpShadowsHttp = "TCP SNI route would shadow HTTP route";
constexpr std::string_view kAmbiguousTcp = "ambiguous TCP SNI listener";
// Despite the wording, an exact host match between a TCP and an HTTP route in different domain
// entries ends here too, for instance names that differ only in letter case.
constexpr std::string_view kWildcardShadowsHttp = "TCP wildcard shadows HTTP domain";
}  // namespace refusal

// Domain TLS modes that mean something here; 0 and 1 have no effect on validation.
constexpr std::int32_t kManualMode = 2;
constexpr std::int32_t kDisabledMode = 3;
// Exclusive upper bound: modes 0 to 3 pass, 4 and above are refused.
constexpr std::int32_t kFirstUnknownMode = 4;

std::unexpected<ApplianceError> refuse(std::string_view message) {
  return std::unexpected(ApplianceError::invalid(std::string(message)));
}

std::string_view as_chars(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Either PEM field counts as material whatever the mode, so a domain in disabled mode that still
// stores a certificate has it checked and listed. Manual mode counts even with both fields empty,
// which sends the missing certificate to the certificate check instead of letting it pass unseen.
bool carries_tls_material(const DomainTlsConfig& tls) {
  return tls.mode() == kManualMode || !tls.cert_pem().empty() || !tls.key_pem().empty();
}

// Whether the route terminates TLS (false) or leaves it to the client side (true: plain HTTP, or a TCP
// stream passed through by its server name).
template <typename Route>
std::expected<bool, std::string> settle_route_tls(const Route& route, const DomainTlsConfig& domain_tls) {
  // A negative mode is as unknown as one above 1; read as 0 it would silently pick TLS termination.
  if (route.tls_mode() < 0 || route.tls_mode() > 1)
    return std::unexpected(std::string(refusal::kUnknownRouteMode));
  // Without an override either side can switch termination off: route mode 0 under a domain in
  // mode 3 gives true, and so does route mode 1 under any admitted domain mode.
  if (!route.has_tls_override()) return route.tls_mode() == 1 || domain_tls.mode() == kDisabledMode;
  // Only the legacy form that switches TLS off for one route is still understood.
  const DomainTlsConfig& own = route.tls_override();
  // The override wins over a route mode of 0 and over the domain's mode, but only when it carries
  // nothing besides the disabled mode. One leftover path or PEM field makes the whole override
  // unsupported, so no setting is silently ignored.
  if (own.mode() == kDisabledMode && !own.allow_insecure() && own.cert_path().empty() &&
      own.key_path().empty() && own.cert_pem().empty() && own.key_pem().empty())
    return true;
  return std::unexpected(std::string(refusal::kOverrideUnsupported));
}

// A prefix must start with a slash, so an empty one is refused rather than read as the root.
// Control characters (below 0x20, and 0x7F to 0x9F) and the backtick are refused anywhere in it;
// the scan goes by code point, so bytes in the 0x80 to 0x9F range inside a longer UTF-8 sequence
// are not mistaken for controls.
bool valid_path_prefix(std::string_view prefix) {
  if (prefix.empty() || prefix.front() != '/' || prefix.size() > static_cast<std::size_t>(INT32_MAX))
    return false;
  return !any_code_point(prefix, [](UChar32 c) { return c < 0x20 || c == '`' || (c >= 0x7F && c <= 0x9F); });
}

// The listen port of a route: its own, or `fallback` for 0; none when it is no port number.
std::optional<std::uint16_t> listen_port_or(std::int32_t port, std::uint16_t fallback) {
  if (port == 0) return fallback;
  // The range test has to come before the cast: 70000 would otherwise wrap to 4464 and listen on a
  // port nobody asked for.
  if (port < 0 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

// ---- manual certificates ----

// The admission's words for a fault of the certificate check.
std::string_view fault_refusal(proxy::CertificateFault fault) {
  using proxy::CertificateFault;
  // There is no default label, so a compiler with switch warnings on can point out a fault added
  // to the enumeration without a text here.
  switch (fault) {
    case CertificateFault::CertificatePem:
    case CertificateFault::InvalidChain:
      return refusal::kInvalidCertificatePem;
    case CertificateFault::MissingLeaf:
      return refusal::kCertificateMissing;
    case CertificateFault::InvalidLeaf:
      return refusal::kInvalidLeaf;
    case CertificateFault::NotCurrent:
      return refusal::kNotCurrent;
    case CertificateFault::InvalidName:
      return refusal::kInvalidCertificateDomain;
    case CertificateFault::NameNotCovered:
      return refusal::kDomainNotCovered;
    case CertificateFault::WildcardNotCovered:
      return refusal::kWildcardNotCovered;
    case CertificateFault::KeyPem:
      return refusal::kInvalidKeyPem;
    case CertificateFault::MissingKey:
      return refusal::kKeyMissing;
    case CertificateFault::KeyMismatch:
      return refusal::kKeyMismatch;
    case CertificateFault::KeyUnverifiable:
      return refusal::kKeyUnverifiable;
  }
  // Reached only by a value outside the listed faults; it still yields a refusal, so an unknown
  // fault never turns into admission.
  return refusal::kKeyMismatch;
}

// A manual certificate is admitted only as the proxy will serve it, with one rule of its own: the domain
// is a DNS name, never an address (a TLS client names the server it wants by DNS name only).
std::expected<void, std::string_view> validate_manual_certificate(const std::string& domain,
                                                                  const DomainTlsConfig& tls,
                                                                  std::optional<proxy::WallTime> now) {
  // An empty `now` is passed through as `valid_at`, which is how the listing path leaves out the
  // validity period while keeping the other certificate checks.
  auto checked = proxy::check_certificate({.hostname = domain,
                                           .cert_pem = tls.cert_pem(),
                                           .key_pem = tls.key_pem(),
                                           .names = proxy::ServerNames::Dns,
                                           .valid_at = now});
  if (checked) return {};
  const proxy::CertificateProblem& problem = checked.error();
  // The refusal text is fixed and has no room for the key formats or the detail, so for a mismatch
  // these go to the log. Other faults are told by their text alone.
  if (problem.fault == proxy::CertificateFault::KeyMismatch)
    platform::log_message(fmt::format("domain {}: manual TLS key rejected ({} key, certificate key {}): {}",
                                      domain, problem.key_format, problem.leaf_key, problem.detail));
  return std::unexpected(fault_refusal(problem.fault));
}

proxy::WallTime wall_time(const platform::Clock& clock) {
  return proxy::WallTime(std::chrono::milliseconds(clock.wall_ms()));
}

// One listener of a domain, kept for the comparison across domains. The host is a view of the
// domain's name inside the intent, so a Listen must not outlive that intent.
struct Listen {
  std::string_view host;
  std::uint16_t port;
};

// Compares what follows the name's first dot with the pattern minus its two leading characters, so
// a wildcard stands for exactly one label. With "*.example.com", "api.example.com" leaves
// "example.com" and matches, while "a.b.example.com" leaves "b.example.com" and does not. The bare
// "example.com" leaves "com" and fails as well. A name without a dot is never covered.
bool wildcard_covers(std::string_view pattern, std::string_view name) {
  if (!proxy::is_wildcard_pattern(pattern)) return false;
  const std::size_t dot = name.find('.');
  return dot != std::string_view::npos && platform::ascii_iequals(name.substr(dot + 1), pattern.substr(2));
}

}  // namespace

// Decodes one stored HTTP route and settles its TLS mode against the domain. Ports, path and
// target are copied out unchecked, and a listen port of 0 stays 0, so a caller has to apply the
// default and the range check itself.
std::expected<ResolvedHttpRoute, std::string> resolve_http_route(std::span<const std::uint8_t> bytes,
                                                                 const DomainTlsConfig& domain_tls) {
  auto route = zor_proto::decode_domain_http_route(as_chars(bytes));
  if (!route) return std::unexpected(std::string(refusal::kUndecodable));
  auto plain = settle_route_tls(*route, domain_tls);
  if (!plain) return std::unexpected(std::move(plain.error()));
  return ResolvedHttpRoute{.path_prefix = route->path_prefix(),
                           .service_path = route->service_path(),
                           .target_port = route->target_port(),
                           .listen_port = route->listen_port(),
                           .tls_mode = *plain ? HttpTlsMode::Plain : HttpTlsMode::Terminate};
}

// Works as the HTTP resolver does, but a true answer from the TLS settling means the stream is
// passed through undecrypted, not that it is plain HTTP.
std::expected<ResolvedTcpRoute, std::string> resolve_tcp_route(std::span<const std::uint8_t> bytes,
                                                               const DomainTlsConfig& domain_tls) {
  auto route = zor_proto::decode_domain_tcp_route(as_chars(bytes));
  if (!route) return std::unexpected(std::string(refusal::kUndecodable));
  auto passthrough = settle_route_tls(*route, domain_tls);
  if (!passthrough) return std::unexpected(std::move(passthrough.error()));
  return ResolvedTcpRoute{.service_path = route->service_path(),
                          .target_port = route->target_port(),
                          .listen_port = route->listen_port(),
                          .passthrough = *passthrough};
}

// A route may only reach the intent's own app, written as the intent's app name, a slash and the
// app's name: "shop/web" for app name "shop" and app "web". The comparison is exact, including
// case. On success the port comes back narrowed to 16 bits, which the range test before the cast
// makes lossless.
std::expected<std::uint16_t, std::string> check_route_target(const Intent& intent,
                                                             std::string_view service_path,
                                                             std::int32_t target_port) {
  if (!intent.app) return std::unexpected(std::string(refusal::kRequiresApp));
  const std::string expected = intent.app_name + "/" + intent.app->name;
  if (service_path != expected) return std::unexpected(std::string(refusal::kUnknownService));
  if (target_port < 1 || target_port > 65535) return std::unexpected(std::string(refusal::kPortNotDeclared));
  const auto port = static_cast<std::uint16_t>(target_port);
  for (std::uint16_t declared : intent.app->ports)
    if (declared == port) return port;
  return std::unexpected(std::string(refusal::kPortNotDeclared));
}

// The wildcard test runs in both directions because either side may be the pattern, which makes
// the result independent of argument order.
bool hosts_overlap(std::string_view a, std::string_view b) {
  return platform::ascii_iequals(a, b) || wildcard_covers(a, b) || wildcard_covers(b, a);
}

namespace {

// Every admission rule; the validity periods of manual certificates only when `now` is given.
std::expected<void, ApplianceError> check_routes_and_certificates(const Intent& intent,
                                                                  std::optional<proxy::WallTime> now) {
  // These two lists gather listeners from all domains, because a clash between different domains
  // can only be judged once every domain has been read.
  std::vector<Listen> http_listens;
  std::vector<Listen> tcp_listens;

  for (const auto& [name, domain] : intent.domains) {
    if (!proxy::validate_host_pattern(name)) return refuse(refusal::kInvalidHostname);
    // An mDNS name must be concrete and end in ".local"; lowercasing first lets "Printer.LOCAL"
    // pass.
    if (domain.mdns &&
        (proxy::is_wildcard_pattern(name) || !platform::ascii_lowercase(name).ends_with(".local")))
      return refuse(refusal::kMdnsName);

    // The domain's TLS settings are decoded before its routes, since both route loops need them to
    // settle termination.
    auto tls = zor_proto::decode_domain_tls_config(as_chars(domain.tls));
    if (!tls) return refuse(refusal::kUndecodable);
    // A negative mode is no mode at all; read as 0 it would pass unnoticed.
    if (tls->mode() < 0 || tls->mode() >= kFirstUnknownMode || tls->allow_insecure())
      return refuse(refusal::kLegacyTls);
    // Certificates have to travel inside the intent as PEM; naming a file on the host is refused
    // even when PEM is given as well.
    if (!tls->cert_path().empty() || !tls->key_path().empty()) return refuse(refusal::kHostPaths);
    const bool material = carries_tls_material(*tls);
    if (material) {
      // Stored material is checked even if no route of the domain terminates TLS, because the
      // listing hands it out regardless of routes.
      if (auto valid = validate_manual_certificate(name, *tls, now); !valid) return refuse(valid.error());
    }

    // Ports used by this domain's HTTP routes. Several HTTP routes may share a port, so a repeated
    // insert is no error here, unlike for TCP below.
    std::set<std::uint16_t> http_ports;
    for (const auto& [key, bytes] : domain.http) {
      auto route = resolve_http_route(bytes, *tls);
      if (!route) return refuse(route.error());
      const bool terminate = route->tls_mode == HttpTlsMode::Terminate;
      // Termination without a certificate cannot work, so a route that does not opt out of TLS
      // requires its domain to carry material.
      if (terminate && !material) return refuse(refusal::kNeedsCertificate);
      if (auto target = check_route_target(intent, route->service_path, route->target_port); !target)
        return refuse(target.error());
      if (!valid_path_prefix(route->path_prefix)) return refuse(refusal::kInvalidPrefix);
      const auto port = listen_port_or(route->listen_port, terminate ? kTlsPort : kPlainHttpPort);
      if (!port) return refuse(refusal::kInvalidListenPort);
      http_ports.insert(*port);
      // The plain port must stay free for redirects to the TLS listener, so an explicit 80 on a
      // terminating route is refused. The default for such a route is kTlsPort, so only an
      // explicit port gets here.
      if (terminate && *port == kPlainHttpPort) return refuse(refusal::kRedirectPort);
      http_listens.push_back({name, *port});
    }

    std::set<std::uint16_t> tcp_ports;
    for (const auto& [key, bytes] : domain.tcp) {
      auto route = resolve_tcp_route(bytes, *tls);
      if (!route) return refuse(route.error());
      if (!route->passthrough && !material) return refuse(refusal::kNeedsCertificate);
      if (auto target = check_route_target(intent, route->service_path, route->target_port); !target)
        return refuse(target.error());
      const auto port = listen_port_or(route->listen_port, kTlsPort);
      if (!port) return refuse(refusal::kInvalidListenPort);
      // Relies on the HTTP loop having run first, so that the set already holds every HTTP port of
      // this domain.
      if (http_ports.contains(*port)) return refuse(refusal::kTcpShadowsHttp);
      // TCP routes carry no path to tell them apart, so one domain can have only one per port. A
      // route with port 0 and another naming kTlsPort collide here, since the default is applied
      // before the insert.
      if (!tcp_ports.insert(*port).second) return refuse(refusal::kAmbiguousTcp);
      tcp_listens.push_back({name, *port});
    }
  }

  // A TCP listener chooses its route by server name before any HTTP routing happens, so a TCP route whose
  // name pattern reaches an HTTP domain on the same port would take that domain's connections.
  for (const Listen& tcp : tcp_listens)
    for (const Listen& http : http_listens)
      if (tcp.port == http.port && hosts_overlap(tcp.host, http.host))
        return refuse(refusal::kWildcardShadowsHttp);
  return {};
}

}  // namespace

std::expected<void, ApplianceError> validate_routes_and_certificates(const Intent& intent,
                                                                     const platform::Clock& clock) {
  // The clock is read once, so every certificate of the intent is judged against the same instant.
  return check_routes_and_certificates(intent, wall_time(clock));
}

std::expected<std::map<std::string, Bytes>, ApplianceError> list_certificate_files_for_control(
    const Intent& intent) {
  // The installed intent was admitted while its certificates were current; one that has expired since is
  // what the operator must see listed, with its past not-after, not a reason to show nothing at all.
  if (auto valid = check_routes_and_certificates(intent, std::nullopt); !valid)
    return std::unexpected(std::move(valid.error()));
  std::map<std::string, Bytes> files;
  for (const auto& [name, domain] : intent.domains) {
    auto tls = zor_proto::decode_domain_tls_config(as_chars(domain.tls));
    if (!tls) return refuse(refusal::kUndecodable);
    if (!carries_tls_material(*tls)) continue;
    // The file stem is the hash of the re-encoded TLS settings, so it follows the content and not
    // the domain name. Two domains with identical settings share one pair of entries, and the
    // second write stores the same bytes again.
    const std::string encoded = zor_proto::encode_domain_tls_config(*tls);
    const std::string stem = platform::sha256_hex(encoded);
    if (stem.empty()) {
      // An empty digest means hashing failed. OpenSSL keeps its errors in a per-thread queue, and
      // clearing it prevents a later, unrelated call from reporting this failure as its own.
      ERR_clear_error();
      return std::unexpected(ApplianceError::host("SHA-256 unavailable"));
    }
    const auto& cert = tls->cert_pem();
    const auto& key = tls->key_pem();
    files[stem + ".crt"] = Bytes(cert.begin(), cert.end());
    // The private key leaves in the returned map as plain PEM bytes, next to its certificate under
    // the same stem.
    files[stem + ".key"] = Bytes(key.begin(), key.end());
  }
  return files;
}

}  // namespace tolvane::agent
