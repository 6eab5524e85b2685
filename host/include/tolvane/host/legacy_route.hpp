#pragma once
// The dynamic route file of the legacy ingress router: one router sending one host to one app slot and a
// middleware naming that slot in a response header.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <tolvane/appliance/rollout.hpp>
#include <tolvane/host/error.hpp>

namespace tolvane::host {

// Pretty JSON (two spaces, keys in byte order, no final line feed), or "invalid route" for port 0 or a host
// that is empty or holds a byte other than ASCII letters, digits, '-' and '.'.
[[nodiscard]] std::expected<std::string, HostError> render_legacy_route_file(appliance::Slot slot,
                                                                             std::uint16_t port,
                                                                             std::string_view host);

}  // namespace tolvane::host
