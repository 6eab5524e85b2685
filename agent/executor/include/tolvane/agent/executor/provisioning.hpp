#pragma once
// The local provisioning an enrolled appliance needs before its operation worker first runs: the state
// database, the PostgreSQL credential checked against the host's evidence, and the proxy state directory.

#include <expected>
#include <string>

#include <tolvane/agent/lib/config.hpp>

namespace tolvane::agent {

// The first failing step's error, as its text.
struct ProvisioningError {
  std::string message;
  [[nodiscard]] const std::string& display() const { return message; }
};

// In order, stopping at the first failure and undoing nothing: load the credential bundle, open the store,
// take the cluster key, make a wslc client (30 s a command), check or create the PostgreSQL credential,
// prepare the proxy state directory. A bundle that does not load leaves no state database behind; a store
// that does not open runs no container command. Blocking.
[[nodiscard]] std::expected<void, ProvisioningError> provision_local_runtime(const Config& config);

}  // namespace tolvane::agent
