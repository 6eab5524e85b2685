/*
 * Builds the proxy snapshot of one slot from an Intent, the static ingress settings and the
 * inspected container that its routes lead to. Validation runs first, and the later steps rely on
 * the ranges it has established when they narrow ports and decode stored bytes. Listeners,
 * certificates, routes and the readiness probe are then gathered in turn, with each target address
 * obtained through an EndpointResolver, so that the normal and the upgrade plan differ only in the
 * resolver they pass. The first failure ends the build, and a finished snapshot is returned only
 * after the proxy's own validation has accepted it.
 */
#include <chrono>
#include <set>
#include <utility>

#include <tolvane/agent/proxy/ingress_plan.hpp>
#include <tolvane/agent/proxy/route_ports.hpp>
#include <tolvane/agent/proxy/route_validation.hpp>
#include <tolvane/platform/text.hpp>
#include <tolvane/proxy/certificate.hpp>
#include <tolvane/proxy/validate.hpp>
#include <tolvane/zor-proto/domain.hpp>

#include "tolvane/v1/domain.pb.h"

namespace tolvane::agent {
namespace {

using appliance::ApplianceError;
using platform::SocketAddress;

namespace refusal {
constexpr std::string_view kIdentityMissing = "routed container identity missing";
constexpr std::string_view kStopped = "routed container is stopped";
constexpr std::string_view kCertificateNotUtf8 = "certificate is not UTF-8";
constexpr std::string_view kKeyNotUtf8 = "key is not UTF-8";
constexpr std::string_view kUnavailable = "candidate ingress endpoint unavailable";
constexpr std::string_view kStagedUnavailable = "staged reachable endpoint required";
// The same text the route resolvers give for bytes they cannot decode; here it answers for a
// domain's TLS settings.
constexpr std::string_view kUndecodable = "invalid stored route protobuf";
constexpr std::string_view kInvalidAddress = "invalid IP address syntax";
}  // namespace refusal

// Compared with the mode of the decoded TLS settings. A domain in this mode gets a certificate
// entry even when both its PEM texts are empty.
constexpr std::int32_t kManualMode = 2;

// Gives the `Invalid` kind; failures of a resolver and of the final snapshot check are reported as
// host errors instead.
std::unexpected<ApplianceError> refuse(std::string_view message) {
  return std::unexpected(ApplianceError::invalid(std::string(message)));
}

// The view borrows the bytes, so it must not outlive them.
std::string_view as_chars(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Keeps three outcomes apart: a failed lookup becomes its message, a missing address stays a
// successful but empty answer, and an address passes through. endpoint_for turns the empty answer
// into a refusal.
EndpointAnswer from_host(std::expected<std::optional<SocketAddress>, host::HostError> address) {
  if (!address) return std::unexpected(std::move(address.error().message));
  return *address;
}

// The upstream of one container port, or the planning's refusal.
std::expected<proxy::Endpoint, ApplianceError> endpoint_for(const EndpointResolver& resolver,
                                                            const host::ContainerInspect& container,
                                                            std::int32_t container_port) {
  // The validation that ran first holds every declared target port to 1..65535.
  auto address = resolver.resolve(container, static_cast<std::uint16_t>(container_port));
  if (!address) return std::unexpected(ApplianceError::host(std::move(address.error())));
  // The resolver words this refusal, so a staged upgrade reports a different text from an ordinary
  // plan.
  if (!*address) return refuse(resolver.unavailable_text());
  // The container id becomes the incarnation, so all targets of one snapshot share it; a container
  // without an id gives an empty one.
  return proxy::Endpoint{.address = **address, .incarnation = container.id.value_or("")};
}

// The addresses the public listeners bind: none while listening is off; the configured ones in their
// order; else every IPv4 address.
std::expected<std::vector<SocketAddress>, ApplianceError> bind_addresses(const StaticConfig& ingress) {
  // Port 0 is a placeholder here; with_port replaces it once the routes' listen ports are known.
  std::vector<SocketAddress> addresses;
  if (!ingress.listen_enabled) return addresses;
  if (ingress.bind_addresses.empty()) {
    addresses.push_back(SocketAddress::v4({0, 0, 0, 0}, 0));
    return addresses;
  }
  for (const IpAddress& address : ingress.bind_addresses) {
    // IPv4 is tried before IPv6, and one address that parses as neither refuses the whole plan.
    if (auto v4 = platform::parse_ipv4(address.text))
      addresses.push_back(SocketAddress::v4(*v4, 0));
    else if (auto v6 = platform::parse_ipv6(address.text))
      addresses.push_back(SocketAddress::v6(*v6, 0));
    else
      return refuse(refusal::kInvalidAddress);
  }
  return addresses;
}

SocketAddress with_port(const SocketAddress& address, std::uint16_t port) {
  return address.is_v4() ? SocketAddress::v4(address.v4_octets(), port)
                         : SocketAddress::v6(address.v6_bytes(), port);
}

SocketAddress loopback(std::uint16_t port) {
  return SocketAddress::v4({127, 0, 0, 1}, port);
}

// A plain route on port 80 owns that port for its host and prefix, so the TLS route of the same host and
// prefix must not answer there with a redirect.
void prune_redirects(std::vector<proxy::HttpRoute>& routes) {
  // The set holds views into the routes' own strings. They stay valid because the second loop only
  // resets redirect ports and never adds, moves or renames a route.
  std::set<std::pair<std::string_view, std::string_view>> plain_on_80;
  for (const proxy::HttpRoute& route : routes)
    if (!route.tls && route.listen_port == kPlainHttpPort)
      plain_on_80.emplace(route.hostname, route.path_prefix);
  // The match is on exact host and prefix. With a plain route for "/" on port 80, the same host's
  // TLS route for "/" loses its redirect, while its TLS route for "/api" keeps one.
  for (proxy::HttpRoute& route : routes)
    if (route.tls && plain_on_80.contains({route.hostname, route.path_prefix})) route.redirect_port.reset();
}

}  // namespace

std::string_view EndpointResolver::unavailable_text() const {
  return refusal::kUnavailable;
}

EndpointAnswer published_loopback_endpoint(const host::ContainerInspect& container,
                                           std::uint16_t container_port) {
  return from_host(host::loopback_readiness_address(container, container_port));
}

EndpointAnswer slot_network_endpoint(const host::ContainerInspect& container, std::uint16_t container_port) {
  return from_host(host::slot_appliance_address(container, container_port));
}

// With readiness port 8080 and a route to port 3000, a cold transition resolves both through 8080
// until the candidate has started; afterwards, or when not cold, the route resolves through 3000.
StagedEndpoint StagedEndpoint::for_transition(const Intent& intent, StagedTransition transition) {
  // Before a cold candidate has started, the live container is reached only on its readiness port.
  if (transition.cold && !transition.after_candidate_start && intent.app)
    return StagedEndpoint(intent.app->readiness_port);
  return StagedEndpoint(std::nullopt);
}

EndpointAnswer StagedEndpoint::resolve(const host::ContainerInspect& container,
                                       std::uint16_t container_port) const {
  return published_loopback_endpoint(container, readiness_override_.value_or(container_port));
}

std::string_view StagedEndpoint::unavailable_text() const {
  return refusal::kStagedUnavailable;
}

std::expected<proxy::Snapshot, ApplianceError> build_ingress_snapshot(
    const Intent& intent, appliance::Slot slot, const StaticConfig& ingress,
    const std::optional<host::ContainerInspect>& routed, const EndpointResolver& resolver,
    const platform::Clock& clock) {
  if (auto valid = validate_routes_and_certificates(intent, clock); !valid)
    return std::unexpected(std::move(valid.error()));
  if (auto valid = validate_network_settings(ingress); !valid)
    return std::unexpected(std::move(valid.error()));
  // A running container is required even when the Intent has no routes or listening is off.
  if (!routed) return refuse(refusal::kIdentityMissing);
  if (!routed->running) return refuse(refusal::kStopped);
  const host::ContainerInspect& container = *routed;
  const std::string slot_name(appliance::slot_name(slot));

  proxy::Snapshot snapshot;
  snapshot.tuning = ingress.tuning;

  auto addresses = bind_addresses(ingress);
  if (!addresses) return std::unexpected(std::move(addresses.error()));
  auto ports = load_route_ports(intent, clock);
  if (!ports) return std::unexpected(std::move(ports.error()));
  // Each address is paired with each port: two addresses and ports 80 and 443 give four public
  // listeners. With listening off there are no addresses, so only the two loopback listeners below
  // remain.
  for (const SocketAddress& address : *addresses)
    for (std::uint16_t port : *ports)
      snapshot.listeners.push_back({with_port(address, port), proxy::ListenerKind::Public});
  snapshot.listeners.push_back({loopback(ingress.probe_port), proxy::ListenerKind::Probe});
  snapshot.listeners.push_back({loopback(ingress.tunnel_port), proxy::ListenerKind::Tunnel});

  // Every decoding and port below was checked by the validation above; an error here means the stored
  // bytes changed between the two readings.
  for (const auto& [name, domain] : intent.domains) {
    auto tls = zor_proto::decode_domain_tls_config(as_chars(domain.tls));
    if (!tls) return refuse(refusal::kUndecodable);
    // Either PEM text alone is enough for an entry, whatever the mode.
    if (tls->mode() == kManualMode || !tls->cert_pem().empty() || !tls->key_pem().empty()) {
      if (!platform::valid_utf8(tls->cert_pem())) return refuse(refusal::kCertificateNotUtf8);
      if (!platform::valid_utf8(tls->key_pem())) return refuse(refusal::kKeyNotUtf8);
      snapshot.certificates.push_back(
          {.hostname = name, .cert_pem = tls->cert_pem(), .key_pem = tls->key_pem()});
    }
    for (const auto& [key, bytes] : domain.http) {
      auto route = resolve_http_route(bytes, *tls);
      if (!route) return refuse(route.error());
      const bool terminate = route->tls_mode == HttpTlsMode::Terminate;
      auto target = endpoint_for(resolver, container, route->target_port);
      if (!target) return std::unexpected(std::move(target.error()));
      // The redirect port stays 80 even when the TLS route listens elsewhere: a terminating route
      // on 8443 is served there and redirected to from 80. A listen port of 0 becomes 443 with TLS
      // and 80 without.
      snapshot.http.push_back({
          .hostname = name,
          .path_prefix = route->path_prefix,
          .listen_port = route->listen_port != 0 ? static_cast<std::uint16_t>(route->listen_port)
                                                 : (terminate ? kTlsPort : kPlainHttpPort),
          .target = std::move(*target),
          .tls = terminate,
          .redirect_port = terminate ? std::optional<std::uint16_t>(kPlainHttpPort) : std::nullopt,
          .slot = slot_name,
      });
    }
    // TCP routes default to 443 whether TLS ends at the proxy or passes through, and they carry no
    // redirect.
    for (const auto& [key, bytes] : domain.tcp) {
      auto route = resolve_tcp_route(bytes, *tls);
      if (!route) return refuse(route.error());
      auto target = endpoint_for(resolver, container, route->target_port);
      if (!target) return std::unexpected(std::move(target.error()));
      snapshot.tcp.push_back({
          .hostname = name,
          .listen_port = route->listen_port != 0 ? static_cast<std::uint16_t>(route->listen_port) : kTlsPort,
          .target = std::move(*target),
          .tls_passthrough = route->passthrough,
          .slot = slot_name,
      });
    }
  }
  // Must wait until the HTTP list is complete, since a plain route may come after the TLS route
  // whose redirect it removes.
  prune_redirects(snapshot.http);

  // The probe targets the readiness port and survives the clearing below, so readiness can still
  // be checked while the public side is closed.
  if (intent.app) {
    auto target = endpoint_for(resolver, container, intent.app->readiness_port);
    if (!target) return std::unexpected(std::move(target.error()));
    snapshot.probe = proxy::ProbeRoute{.target = std::move(*target), .slot = slot_name};
  }

  // With listening off the routes were still resolved above, so an unreachable slot fails the same way
  // whether or not the public side is open.
  if (!ingress.listen_enabled) {
    snapshot.http.clear();
    snapshot.tcp.clear();
    snapshot.certificates.clear();
  }

  // Runs last, so it judges the snapshot as it will be returned, after redirects were pruned and
  // any routes cleared.
  if (auto valid = proxy::validate_snapshot_checked(snapshot, clock); !valid)
    return std::unexpected(ApplianceError::host(std::move(valid.error().message)));
  return snapshot;
}

std::expected<proxy::Snapshot, ApplianceError> build_upgrade_ingress_snapshot(
    const Intent& intent, appliance::Slot slot, const StaticConfig& ingress,
    const std::optional<host::ContainerInspect>& live, StagedTransition transition,
    const platform::Clock& clock) {
  // The temporary resolver lives until the call returns, which is long enough because the snapshot
  // keeps resolved addresses and not the resolver.
  return build_ingress_snapshot(intent, slot, ingress, live,
                                StagedEndpoint::for_transition(intent, transition), clock);
}

}  // namespace tolvane::agent
