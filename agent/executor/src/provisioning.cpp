/*
 * Prepares the local state of an enrolled appliance: the state database, the database credential
 * and the proxy's state directory. The steps depend on each other, as the credential needs the
 * opened store, the key and the container client. The first error ends the run as display text,
 * and earlier steps are not undone here.
 */
#include <chrono>

#include <tolvane/agent/executor/provisioning.hpp>
#include <tolvane/agent/lib/database_credential.hpp>
#include <tolvane/agent/lib/sealing.hpp>
#include <tolvane/agent/proxy_service/proxy_host.hpp>
#include <tolvane/host/command.hpp>
#include <tolvane/host/wslc.hpp>
#include <tolvane/store/store.hpp>
#include <tolvane/zor-client/credentials.hpp>

namespace tolvane::agent {

namespace {

constexpr std::chrono::seconds kProvisioningWslcTimeout{30};

// Accepts any error type that offers display(), so the different libraries' errors all become one
// ProvisioningError.
template <class E>
std::unexpected<ProvisioningError> failed(const E& error) {
  return std::unexpected(ProvisioningError{std::string(error.display())});
}

}  // namespace

std::expected<void, ProvisioningError> provision_local_runtime(const Config& config) {
  // The bundle first: an appliance that is not enrolled gets no state database.
  auto bundle = zor_client::load_credential_bundle(config.credentials);
  if (!bundle) return failed(bundle.error());
  auto store = store::open_store(config.database, store::kDefaultCapacity);
  if (!store) return failed(store.error());
  auto key = get_cluster_key(bundle->cluster_secret_key);
  if (!key) return failed(key.error());
  auto client = host::new_wslc_client(config.state_dir, config.slot_probe_ports, kProvisioningWslcTimeout);
  // The credential is tied to the cluster by the UUID and key from the same bundle.
  auto credential = ensure_database_credential(*store, bundle->cluster_uuid, *key, *client, config.state_dir);
  if (!credential) return failed(credential.error());
  const host::SystemCommandRunner runner;
  if (auto prepared = prepare_proxy_state_dir(runner, config); !prepared) return failed(prepared.error());
  return {};
}

}  // namespace tolvane::agent
