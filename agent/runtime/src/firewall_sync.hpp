#pragma once

#include <tolvane/agent/runtime/context.hpp>

namespace tolvane::agent {

// Brings the firewall rules in line with the settings' allowed ingress ports, firewall policy and ingress
// bind addresses (none without an ingress section). Failures are logged by the synchronisation itself.
void sync_runtime_firewall(const RuntimeSettings& settings);

}  // namespace tolvane::agent
