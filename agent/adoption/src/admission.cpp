/*
 * Moves the legacy identity, the database password and the adoption intent into the agent's
 * credential file and state store. The three stages run in that order and follow one pattern: look
 * first, accept what equals the manifest, refuse what differs, and write only what is absent. A
 * run that stopped halfway can therefore be repeated with the same manifest and passes over the
 * stages already done. The cluster key from the manifest serves both the stored password and the
 * sealed intent.
 */
#include <algorithm>

#include <sys/stat.h>

#include <tolvane/agent/adoption/admission.hpp>
#include <tolvane/agent/lib/sealing.hpp>
#include <tolvane/platform/sha256.hpp>
#include <tolvane/store/queue.hpp>
#include <tolvane/store/secrets.hpp>
#include <tolvane/store/store.hpp>
#include <tolvane/zor-client/credentials.hpp>

namespace tolvane::agent {
namespace {

AdoptionError store_error(const store::StoreError& error) {
  return {AdoptionError::Kind::Store, error.display()};
}

AdoptionError credential_error(std::string message) {
  return {AdoptionError::Kind::Credential, std::move(message)};
}

// Decodes the hex digest back to bytes, two characters at a time: "0a" becomes 10, and the 64
// characters of a SHA-256 give 32 bytes.
std::vector<std::uint8_t> raw_sha256(const std::vector<std::uint8_t>& bytes) {
  const std::string hex =
      platform::sha256_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  std::vector<std::uint8_t> out;
  // Written as i + 1 < size rather than i < size - 1, because the unsigned subtraction would wrap
  // on an empty string.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace

zor_client::CredentialBundle legacy_credential_bundle(const Manifest& manifest) {
  zor_client::CredentialBundle bundle;
  bundle.node_id = manifest.identity.node_id;
  bundle.cluster_uuid = manifest.identity.cluster_uuid;
  bundle.private_key = manifest.identity.private_key;
  bundle.certificate = manifest.identity.certificate;
  bundle.ca_chain = manifest.identity.ca_chain;
  bundle.cluster_secret_key = manifest.identity.cluster_secret_key;
  return bundle;
}

std::expected<void, AdoptionError> stage_adoption_admission(const Config& config, const Manifest& manifest,
                                                            const Intent& intent) {
  const auto& id = manifest.identity;
  // The copy below does no bounds check of its own, so the length has to be settled before it.
  if (id.cluster_secret_key.size() != 32)
    return std::unexpected(credential_error("cluster secret key must be 32 bytes"));
  store::ClusterKey key{};
  std::ranges::copy(id.cluster_secret_key, key.begin());

  struct stat st {};
  // lstat looks at the path itself, so even a link whose target is gone counts as present and
  // takes the loading branch instead of being saved over.
  if (::lstat(config.credentials.c_str(), &st) == 0) {
    auto existing = zor_client::load_credential_bundle(config.credentials);
    if (!existing) return std::unexpected(credential_error(existing.error().display()));
    // A repeated run finds the bundle it saved earlier and passes here; another identity in its
    // place ends the adoption before the store is opened.
    if (existing->private_key != id.private_key || existing->certificate != id.certificate ||
        existing->cluster_secret_key != id.cluster_secret_key)
      return std::unexpected(AdoptionError::rejected("existing Tolvane Agent identity differs"));
  } else if (auto saved =
                 zor_client::save_credential_bundle(legacy_credential_bundle(manifest), config.credentials);
             !saved) {
    return std::unexpected(credential_error(saved.error().display()));
  }

  auto db = store::open_store(config.database, store::kDefaultCapacity);
  if (!db) return std::unexpected(store_error(db.error()));
  auto presence = store::secret_and_binding_exist(*db, "postgres");
  if (!presence) return std::unexpected(store_error(presence.error()));
  const std::vector<std::uint8_t> password(manifest.postgres.password.begin(),
                                           manifest.postgres.password.end());
  // The stored password is read back with the same cluster UUID and key that the insert below
  // uses, then compared byte for byte. An equal one is left as it is.
  if (*presence == store::SecretPresence::Present) {
    auto stored = store::get_secret(*db, "postgres", id.cluster_uuid, key);
    if (!stored) return std::unexpected(store_error(stored.error()));
    if (!std::ranges::equal(*stored, password))
      return std::unexpected(AdoptionError::rejected("existing Tolvane Agent password differs"));
  } else if (auto inserted = store::insert_secret_reserved(*db, "postgres", id.cluster_uuid, key, password);
             !inserted) {
    return std::unexpected(store_error(inserted.error()));
  }

  // The revision doubles as the command. It is built from the source fingerprint, so the same
  // manifest finds its own operation again and nothing is sealed or queued twice.
  auto admitted = store::operation_by_command(*db, manifest.appliance, intent.revision);
  if (!admitted) return std::unexpected(store_error(admitted.error()));
  if (*admitted) return {};
  // Reached only when this adoption has no operation yet. Any descriptor found now belongs to
  // other work on the appliance, and the adoption must not be queued on top of it.
  auto earlier = store::latest_intent_descriptor(*db, manifest.appliance);
  if (!earlier) return std::unexpected(store_error(earlier.error()));
  if (*earlier)
    return std::unexpected(
        AdoptionError::rejected("existing Tolvane Agent operations without matching adoption"));
  auto cluster_key = get_cluster_key(id.cluster_secret_key);
  if (!cluster_key) return std::unexpected(credential_error("invalid cluster secret key"));
  auto sealed = seal_intent(*cluster_key, manifest.appliance, intent);
  if (!sealed) return std::unexpected(AdoptionError{AdoptionError::Kind::Intent, sealed.error().display()});
  // commit_adoption later finds the operation by this same appliance and command, so the two
  // places must stay in step. The identity is the digest of the manifest's command bytes.
  store::AdmissionRequest request{.appliance = manifest.appliance,
                                  .command = intent.revision,
                                  .correlation = intent.revision,
                                  .identity = raw_sha256(manifest.command),
                                  .descriptor = std::move(*sealed)};
  if (auto accepted = store::accept_operation(*db, request); !accepted)
    return std::unexpected(store_error(accepted.error()));
  return {};
}

}  // namespace tolvane::agent
