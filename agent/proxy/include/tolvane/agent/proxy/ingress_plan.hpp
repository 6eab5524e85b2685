#pragma once
// The whole configuration of the ingress proxy planned from the desired state: the listeners, the HTTP and
// TCP routes with their upstreams in the routed slot's container, the certificates, the readiness probe and
// the limits. Planning is pure: it reads what it is given and nothing else, and the one difference between
// its callers (how a container port becomes an upstream address) is handed in as an EndpointResolver.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <tolvane/agent/lib/config.hpp>
#include <tolvane/agent/lib/intent.hpp>
#include <tolvane/appliance/error.hpp>
#include <tolvane/appliance/rollout.hpp>
#include <tolvane/host/inspect.hpp>
#include <tolvane/platform/clock.hpp>
#include <tolvane/platform/socket_address.hpp>
#include <tolvane/proxy/snapshot.hpp>

namespace tolvane::agent {

// An upstream address for a container port, none when nothing is reachable on that port, or the reason
// why the container cannot be reached at all.
using EndpointAnswer = std::expected<std::optional<platform::SocketAddress>, std::string>;

// How the proxy reaches a port of the routed container. An implementation reads only the inspection it is
// handed; it never asks the container runtime itself.
class EndpointResolver {
 public:
  virtual ~EndpointResolver() = default;
  [[nodiscard]] virtual EndpointAnswer resolve(const host::ContainerInspect& container,
                                               std::uint16_t container_port) const = 0;
  // The refusal of the planning when resolve answers none.
  [[nodiscard]] virtual std::string_view unavailable_text() const;
};

// The host port the container publishes on 127.0.0.1 for the port (the Windows container runtime, whose
// containers the host reaches only through published ports); none for port 0 or a stopped container;
// "running slot has no loopback readiness port".
[[nodiscard]] EndpointAnswer published_loopback_endpoint(const host::ContainerInspect& container,
                                                         std::uint16_t container_port);
// The container's own address on the appliance network with the port (the Linux container runtime);
// none for port 0 or a stopped container; "running slot has no appliance IP".
[[nodiscard]] EndpointAnswer slot_network_endpoint(const host::ContainerInspect& container,
                                                   std::uint16_t container_port);

class PublishedLoopbackEndpoint final : public EndpointResolver {
 public:
  [[nodiscard]] EndpointAnswer resolve(const host::ContainerInspect& container,
                                       std::uint16_t container_port) const override {
    return published_loopback_endpoint(container, container_port);
  }
};

class SlotNetworkEndpoint final : public EndpointResolver {
 public:
  [[nodiscard]] EndpointAnswer resolve(const host::ContainerInspect& container,
                                       std::uint16_t container_port) const override {
    return slot_network_endpoint(container, container_port);
  }
};

// Where an upgrade's ingress transition stands.
struct StagedTransition {
  // The app is recreated cold: only its readiness port is known to be published until the candidate runs.
  bool cold = false;
  bool after_candidate_start = false;
};

// The upgrade's resolver: the live app container's published loopback ports; while a cold transition has
// not yet started its candidate, every lookup asks for the app's readiness port instead of the route's.
class StagedEndpoint final : public EndpointResolver {
 public:
  // `readiness_override`: the port every lookup asks for instead of its own, when the rule above holds.
  explicit StagedEndpoint(std::optional<std::uint16_t> readiness_override)
      : readiness_override_(readiness_override) {}
  // The resolver for an intent at a point of its transition.
  [[nodiscard]] static StagedEndpoint for_transition(const Intent& intent, StagedTransition transition);

  [[nodiscard]] EndpointAnswer resolve(const host::ContainerInspect& container,
                                       std::uint16_t container_port) const override;
  [[nodiscard]] std::string_view unavailable_text() const override;

 private:
  std::optional<std::uint16_t> readiness_override_;
};

// The proxy snapshot (generation 0) that serves the intent's routes from `routed`, the container of
// `slot`, whose id names every upstream's incarnation. Refusals are `Invalid` with their fixed texts, but
// a resolver's error and the proxy's rejection of the finished snapshot are `Host` with their own texts.
// `clock` gives the time against which certificates must be valid.
[[nodiscard]] std::expected<proxy::Snapshot, appliance::ApplianceError> build_ingress_snapshot(
    const Intent& intent, appliance::Slot slot, const StaticConfig& ingress,
    const std::optional<host::ContainerInspect>& routed, const EndpointResolver& resolver,
    const platform::Clock& clock = platform::system_clock());

// The same planning for an upgrade's ingress transition, through StagedEndpoint; `live` is the live app
// container, which the routes reach.
[[nodiscard]] std::expected<proxy::Snapshot, appliance::ApplianceError> build_upgrade_ingress_snapshot(
    const Intent& intent, appliance::Slot slot, const StaticConfig& ingress,
    const std::optional<host::ContainerInspect>& live, StagedTransition transition,
    const platform::Clock& clock = platform::system_clock());

}  // namespace tolvane::agent
