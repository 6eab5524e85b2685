// Admission of a command envelope as an operation of the state store.
#include <tolvane/agent/lib/release.hpp>
#include <tolvane/agent/lib/store_failure.hpp>
#include <tolvane/store/queue.hpp>
#include <tolvane/zor-proto/command.hpp>

namespace tolvane::agent {
using appliance::ApplianceError;

// Looks up the command id first. A new command is validated against the latest intent, sealed and
// handed to the store; a known one goes to the store with its old descriptor. Both end in
// accept_operation, which decides the returned operation number.
ReleaseResult<std::int64_t> apply_release(store::Store& store, const ClusterKey& key,
                                          std::string_view appliance_name, std::string_view correlation,
                                          const tolvane::v1::CommandEnvelope& envelope,
                                          const ReleaseChecks& checks) {
  const zor_proto::CommandIdentity identity = zor_proto::command_identity(envelope);

  auto known = store::operation_by_command(store, appliance_name, envelope.id());
  if (!known) return std::unexpected(store_failure(known.error()));
  store::Bytes descriptor;
  if (*known) {
    // A repeated delivery is not validated again: the store compares it with what it admitted before.
    descriptor = std::move((*known)->descriptor);
  } else {
    // Without a stored intent, current stays empty and validate_release starts from a new one. An
    // intent that can't be opened stops the command instead of being treated as absent.
    auto latest = store::latest_intent_descriptor(store, appliance_name);
    if (!latest) return std::unexpected(store_failure(latest.error()));
    std::optional<Intent> current;
    if (*latest) {
      auto opened = open_sealed_intent(key, appliance_name, **latest);
      if (!opened) return std::unexpected(std::move(opened.error()));
      current = std::move(*opened);
    }
    auto next = validate_release(appliance_name, current ? &*current : nullptr, envelope, checks);
    if (!next) return std::unexpected(std::move(next.error()));
    // A stored intent proves only that a command was admitted, not that it was carried out, so a
    // refresh also asks for a completed operation.
    if (next->postgres_refresh) {
      auto installed = store::last_completed_operation(store, appliance_name);
      if (!installed) return std::unexpected(store_failure(installed.error()));
      if (!*installed)
        return std::unexpected(ApplianceError::invalid("PostgreSQL refresh requires installed appliance"));
    }
    // Sealing draws a fresh random nonce, so sealing an equal intent again gives different bytes.
    // That is why a repeated command reuses its stored descriptor above.
    auto sealed = seal_intent(key, appliance_name, *next);
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    descriptor = std::move(*sealed);
  }

  store::AdmissionRequest request{std::string(appliance_name), envelope.id(), std::string(correlation),
                                  store::Bytes(identity.begin(), identity.end()), std::move(descriptor)};
  auto admission = store::accept_operation(store, request);
  if (!admission) return std::unexpected(store_failure(admission.error()));
  return admission->operation;
}

}  // namespace tolvane::agent
