/*
 * Collects the set of ports on which the proxy has to listen for an intent's HTTP and TCP routes.
 * It validates the whole intent first, then decodes each domain's TLS settings and resolves its
 * routes against them, so nothing is collected from an intent that fails admission.
 */
#include <tolvane/agent/proxy/route_ports.hpp>
#include <tolvane/agent/proxy/route_validation.hpp>
#include <tolvane/zor-proto/domain.hpp>

namespace tolvane::agent {

using appliance::ApplianceError;

std::expected<std::set<std::uint16_t>, ApplianceError> load_route_ports(const Intent& intent,
                                                                        const platform::Clock& clock) {
  if (auto valid = validate_routes_and_certificates(intent, clock); !valid)
    return std::unexpected(std::move(valid.error()));
  // The validation above decoded every route and checked every port against 16 bits; a failure here would
  // mean that the stored bytes changed between the two readings.
  auto undecodable = [] { return std::unexpected(ApplianceError::invalid("invalid stored route protobuf")); };
  auto chars = [](const Bytes& bytes) {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  };
  std::set<std::uint16_t> ports;
  for (const auto& [name, domain] : intent.domains) {
    auto tls = zor_proto::decode_domain_tls_config(chars(domain.tls));
    if (!tls) return undecodable();
    for (const auto& [key, bytes] : domain.http) {
      auto route = resolve_http_route(bytes, *tls);
      if (!route) return undecodable();
      const bool terminate = route->tls_mode == HttpTlsMode::Terminate;
      // A stored 0 means the default for the route's mode; the choice must match the one made in
      // validation, or the set would name ports nobody checked.
      const std::int32_t port =
          route->listen_port != 0 ? route->listen_port : (terminate ? kTlsPort : kPlainHttpPort);
      // Validation bounded the value to 0 through 65535, so the narrowing loses nothing.
      ports.insert(static_cast<std::uint16_t>(port));
      // Terminating routes also claim the plain port, which validation keeps free of TLS listeners
      // for redirects.
      if (terminate) ports.insert(kPlainHttpPort);
    }
    for (const auto& [key, bytes] : domain.tcp) {
      auto route = resolve_tcp_route(bytes, *tls);
      if (!route) return undecodable();
      ports.insert(static_cast<std::uint16_t>(route->listen_port != 0 ? route->listen_port : kTlsPort));
    }
  }
  return ports;
}

}  // namespace tolvane::agent
