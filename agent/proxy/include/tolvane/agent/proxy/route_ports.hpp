#pragma once
// The listen ports an Intent's routes occupy on the ingress.

#include <cstdint>
#include <expected>
#include <set>

#include <tolvane/agent/lib/intent.hpp>
#include <tolvane/appliance/error.hpp>
#include <tolvane/platform/clock.hpp>

namespace tolvane::agent {

// Validates the routes (validate_routes_and_certificates) and gives the ascending set of their listen ports:
// an HTTP route's own port or its mode's default (80 plain, 443 TLS), and 80 too for a TLS route, whose
// plain twin redirects; a TCP route's own port or 443.
[[nodiscard]] std::expected<std::set<std::uint16_t>, appliance::ApplianceError> load_route_ports(
    const Intent& intent, const platform::Clock& clock = platform::system_clock());

}  // namespace tolvane::agent
