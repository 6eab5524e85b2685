/*
 * Turns command envelopes into bytes and back, and derives from them an identity and a word for
 * logs. Both the byte form and the identity rest on the shared canonical encoder, so a change to
 * its output changes the identity of the same command. The functions keep no state and can be
 * called in any order.
 */
#include "tolvane/zor-proto/command.hpp"

#include <openssl/evp.h>

namespace tolvane::zor_proto {

using tolvane::v1::CommandEnvelope;

std::string encode_command_envelope(const CommandEnvelope& envelope) {
  return encode(envelope);
}

std::expected<CommandEnvelope, DecodeError> decode_command_envelope(std::string_view bytes) {
  return decode<CommandEnvelope>(bytes);
}

// Hashes the re-encoded message, not the bytes that arrived, so the sender's layout has no
// influence. Each field the encoder writes counts: two envelopes with the same command but another
// value in any such field get different identities.
CommandIdentity command_identity(const CommandEnvelope& envelope) {
  const std::string bytes = encode(envelope);
  // SHA-256 writes 32 bytes, exactly the size of CommandIdentity; a longer digest would overrun
  // the array.
  CommandIdentity digest{};
  unsigned int len = 0;
  // SHA-256 of a memory buffer cannot fail short of an exhausted process.
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return digest;
}

// The views point at string literals, so they stay valid after the envelope is gone.
std::string_view command_kind_word(const CommandEnvelope& envelope) {
  switch (envelope.command_case()) {
    case CommandEnvelope::kCreateApp:
      return "CreateApp";
    case CommandEnvelope::kDeleteApp:
      return "DeleteApp";
    case CommandEnvelope::kAddService:
      return "AddService";
    case CommandEnvelope::kUpdateService:
      return "UpdateService";
    case CommandEnvelope::kRemoveService:
      return "RemoveService";
    case CommandEnvelope::kSetConfig:
      return "SetConfig";
    case CommandEnvelope::kUnsetConfig:
      return "UnsetConfig";
    case CommandEnvelope::kAllowNetwork:
      return "AllowNetwork";
    case CommandEnvelope::kDenyNetwork:
      return "DenyNetwork";
    case CommandEnvelope::kSubmitRelease:
      return "SubmitRelease";
    case CommandEnvelope::kCreateDatabase:
      return "CreateDatabase";
    case CommandEnvelope::kUpdateDatabase:
      return "UpdateDatabase";
    case CommandEnvelope::kCreateBackup:
      return "CreateBackup";
    case CommandEnvelope::kRestoreBackup:
      return "RestoreBackup";
    case CommandEnvelope::kAddDomain:
      return "AddDomain";
    case CommandEnvelope::kUpdateDomain:
      return "UpdateDomain";
    case CommandEnvelope::kRemoveDomain:
      return "RemoveDomain";
    case CommandEnvelope::kAddDomainRoute:
      return "AddDomainRoute";
    case CommandEnvelope::kRemoveDomainRoute:
      return "RemoveDomainRoute";
    case CommandEnvelope::kRestartInstances:
      return "RestartInstances";
    case CommandEnvelope::kSetRegistryCredential:
      return "SetRegistryCredential";
    case CommandEnvelope::kUnsetRegistryCredential:
      return "UnsetRegistryCredential";
    case CommandEnvelope::kUpsertNodeConfig:
      return "UpsertNodeConfig";
    case CommandEnvelope::kPlacement:
      return "Placement";
    case CommandEnvelope::kBindVolume:
      return "BindVolume";
    case CommandEnvelope::kUnbindVolume:
      return "UnbindVolume";
    // A command whose field number this build does not know also ends here: decoding skips the
    // unknown field and leaves the oneof unset.
    case CommandEnvelope::COMMAND_NOT_SET:
      return "empty";
  }
  return "empty";
}

}  // namespace tolvane::zor_proto
