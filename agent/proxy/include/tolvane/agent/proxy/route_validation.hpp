#pragma once
// The admission rules of an Intent's ingress: domain names, mDNS names, TLS modes, manual certificates and
// their keys, route prefixes, targets and listen ports, and the ways in which routes could hide one another.
// A refusal is final for the Intent that carried it. The route resolvers and the overlap test are shared
// with the ingress planning, so the planning reads a stored route exactly as it was admitted.

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include <tolvane/agent/lib/intent.hpp>
#include <tolvane/appliance/error.hpp>
#include <tolvane/platform/clock.hpp>

namespace tolvane::v1 {
class DomainTlsConfig;
}  // namespace tolvane::v1

namespace tolvane::agent {

// How a resolved HTTP route serves its listener.
enum class HttpTlsMode : std::uint8_t {
  Terminate = 0,  // TLS ends at the proxy; the plain port 80 redirects to it
  Plain = 1,      // plain HTTP
};

// A stored HTTP route with its TLS override dropped and its effective mode settled.
struct ResolvedHttpRoute {
  std::string path_prefix;
  std::string service_path;
  std::int32_t target_port = 0;
  std::int32_t listen_port = 0;  // 0: the default port of the mode
  HttpTlsMode tls_mode = HttpTlsMode::Terminate;

  friend bool operator==(const ResolvedHttpRoute&, const ResolvedHttpRoute&) = default;
};

// A stored TCP route with its TLS override dropped: either TLS ends at the proxy, or the TLS stream is
// passed through as it is, chosen by its server name.
struct ResolvedTcpRoute {
  std::string service_path;
  std::int32_t target_port = 0;
  std::int32_t listen_port = 0;  // 0: 443
  bool passthrough = false;

  friend bool operator==(const ResolvedTcpRoute&, const ResolvedTcpRoute&) = default;
};

// The listen ports a route takes when its own is 0.
inline constexpr std::uint16_t kPlainHttpPort = 80;
inline constexpr std::uint16_t kTlsPort = 443;

// Decodes one stored route and settles its TLS behaviour against its domain's TLS settings. Errors:
// "invalid stored route protobuf", "unknown route TLS mode",
// "route TLS override unsupported except legacy disabled".
[[nodiscard]] std::expected<ResolvedHttpRoute, std::string> resolve_http_route(
    std::span<const std::uint8_t> bytes, const tolvane::v1::DomainTlsConfig& domain_tls);
[[nodiscard]] std::expected<ResolvedTcpRoute, std::string> resolve_tcp_route(
    std::span<const std::uint8_t> bytes, const tolvane::v1::DomainTlsConfig& domain_tls);

// The container port a route reaches: the route must name the Intent's one app service and one of its
// declared ports. Errors: "route requires app", "route targets unknown service",
// "route target port not declared".
[[nodiscard]] std::expected<std::uint16_t, std::string> check_route_target(const Intent& intent,
                                                                           std::string_view service_path,
                                                                           std::int32_t target_port);

// Whether two hostname patterns can match one host: equal ignoring ASCII case, or a "*.suffix" pattern and
// a name exactly one label longer than the suffix (or that same pattern).
[[nodiscard]] bool hosts_overlap(std::string_view a, std::string_view b);

// Checks every domain of the Intent in ascending name order and then the routes of all domains against each
// other; the first violation is the result, as `Invalid` with its fixed text. The only effect is one log
// line when a manual certificate's private key is refused. `clock` gives the time against which manual
// certificates must be valid.
[[nodiscard]] std::expected<void, appliance::ApplianceError> validate_routes_and_certificates(
    const Intent& intent, const platform::Clock& clock = platform::system_clock());

// The manual certificates of a valid Intent as files for the local control API: for each domain that
// carries TLS material, "<stem>.crt" with its certificate PEM and "<stem>.key" with its key PEM, where
// the stem is the lower-case hexadecimal SHA-256 of its encoded TLS settings (so identical settings share
// one pair of files). Fails with the refusal of validate_routes_and_certificates, whose every rule it
// applies but the certificates' validity periods: a certificate that has expired since its rollout is
// listed like any other.
[[nodiscard]] std::expected<std::map<std::string, Bytes>, appliance::ApplianceError>
list_certificate_files_for_control(const Intent& intent);

}  // namespace tolvane::agent
