#pragma once
// Snapshot validation: a fixed list of rules applied in a fixed order, the first failure reported with its
// fixed message. A snapshot that passes becomes a RouteTable, the form in which a worker serves it.
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <tolvane/proxy/error.hpp>
#include <tolvane/proxy/snapshot.hpp>
#include <tolvane/proxy/tls.hpp>

namespace tolvane::proxy {

namespace messages {
inline constexpr std::string_view kInvalidLimits = "invalid proxy resource limits";
inline constexpr std::string_view kInvalidListener = "invalid or duplicate listener";
inline constexpr std::string_view kPrivateListener = "private listener must bind loopback";
inline constexpr std::string_view kInvalidCertificateHostname = "invalid or duplicate certificate hostname";
inline constexpr std::string_view kInvalidHttpRoute = "invalid HTTP route";
inline constexpr std::string_view kRedirectUnavailable = "redirect listener unavailable or colliding";
inline constexpr std::string_view kMissingRouteCertificate = "TLS route missing ZOR certificate";
inline constexpr std::string_view kInvalidTcpRoute = "invalid TCP route";
inline constexpr std::string_view kTcpShadowsHttp = "TCP route shadows HTTP route";
inline constexpr std::string_view kAmbiguousHttp = "ambiguous HTTP route";
inline constexpr std::string_view kAmbiguousTcp = "ambiguous TCP route";
inline constexpr std::string_view kInvalidProbe = "invalid probe route";
inline constexpr std::string_view kInvalidCertificatePem = "invalid certificate PEM";
inline constexpr std::string_view kMissingLeaf = "missing leaf certificate";
inline constexpr std::string_view kInvalidLeaf = "invalid leaf certificate";
inline constexpr std::string_view kCertificateNotCurrent = "certificate is expired or not yet valid";
inline constexpr std::string_view kWildcardNotCovered = "certificate does not cover wildcard";
inline constexpr std::string_view kInvalidServerName = "invalid certificate hostname";
inline constexpr std::string_view kHostnameNotCovered = "certificate does not cover hostname";
inline constexpr std::string_view kInvalidPrivateKey = "invalid private key";
inline constexpr std::string_view kMissingPrivateKey = "missing private key";
inline constexpr std::string_view kKeyMismatch = "certificate/key mismatch or unsupported key";
inline constexpr std::string_view kMissingCertificate = "missing certificate";
}  // namespace messages

using ServerConfigs = std::map<std::string, std::shared_ptr<const TlsServerConfig>, std::less<>>;

// A validated snapshot, kept whole, with one TLS server configuration per certificate keyed by the
// certificate's hostname lower-cased in ASCII. Only validate_snapshot makes one.
class RouteTable {
 public:
  const Snapshot& snapshot() const { return snapshot_; }
  const ServerConfigs& server_configs() const { return server_configs_; }

 private:
  friend std::expected<RouteTable, ProxyError> validate_snapshot(Snapshot, bool, const platform::Clock&);
  RouteTable(Snapshot snapshot, ServerConfigs configs)
      : snapshot_(std::move(snapshot)), server_configs_(std::move(configs)) {}

  Snapshot snapshot_;
  ServerConfigs server_configs_;
};

// `check_validity` adds the rule that every certificate's leaf is valid now; workers always pass true.
[[nodiscard]] std::expected<RouteTable, ProxyError> validate_snapshot(
    Snapshot snapshot, bool check_validity, const platform::Clock& clock = platform::system_clock());
// Validates a copy with the validity rule on and drops the table.
[[nodiscard]] std::expected<void, ProxyError> validate_snapshot_checked(
    const Snapshot& snapshot, const platform::Clock& clock = platform::system_clock());

// The configuration for a handshake with this server name: the exact certificate hostname beats a wildcard
// one. `http` asks for the ALPN protocols of HTTP serving ("h2", then "http/1.1"); false leaves ALPN empty.
// Fails with "missing certificate", or "certificate is expired or not yet valid" when the certificate is not
// valid now (judged again at every handshake).
[[nodiscard]] std::expected<std::shared_ptr<const TlsServerConfig>, ProxyError> server_config_for_host(
    const RouteTable& table, std::string_view server_name, bool http,
    const platform::Clock& clock = platform::system_clock());

struct CertificateInspection {
  // The input without the certificates that are not valid now, and without what only they served.
  Snapshot snapshot;
  // The statuses of the removed certificates, in certificate order.
  std::vector<CertificateStatus> excluded;
};

// Prunes certificates that are expired or not yet valid, with the TLS routes only they covered and the
// redirects that lead to those routes; the input is not changed.
[[nodiscard]] std::expected<CertificateInspection, ProxyError> inspect_snapshot_certificates(
    const Snapshot& snapshot, const platform::Clock& clock = platform::system_clock());

}  // namespace tolvane::proxy
