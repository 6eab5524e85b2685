#pragma once
// The legacy identity, database password and release taken over into the agent's own credential bundle
// and state store, accepting what an earlier attempt of the same adoption left.

#include <expected>

#include <tolvane/agent/adoption/error.hpp>
#include <tolvane/agent/lib/config.hpp>
#include <tolvane/agent/lib/intent.hpp>
#include <tolvane/agent/runtime/adoption_records.hpp>
#include <tolvane/zor-client/credentials.hpp>

namespace tolvane::agent {

// The credential bundle of the legacy identity.
[[nodiscard]] zor_client::CredentialBundle legacy_credential_bundle(const Manifest& manifest);

[[nodiscard]] std::expected<void, AdoptionError> stage_adoption_admission(const Config& config,
                                                                          const Manifest& manifest,
                                                                          const Intent& intent);

}  // namespace tolvane::agent
