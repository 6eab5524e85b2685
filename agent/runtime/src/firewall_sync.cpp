#include "firewall_sync.hpp"

namespace tolvane::agent {

// PENDING: the firewall synchronisation of the host layer.
void sync_runtime_firewall(const RuntimeSettings& settings) {
  (void)settings;
}

}  // namespace tolvane::agent
