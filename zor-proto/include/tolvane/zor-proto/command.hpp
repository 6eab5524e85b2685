#pragma once
// Command envelopes: their plain byte form (no length prefix, as an `admit` file or an adoption manifest
// holds it) and the command identity on which operation admission rests.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "tolvane/v1/commands.pb.h"
#include "tolvane/zor-proto/codec.hpp"

namespace tolvane::zor_proto {

using CommandIdentity = std::array<std::uint8_t, 32>;

[[nodiscard]] std::string encode_command_envelope(const tolvane::v1::CommandEnvelope& envelope);
[[nodiscard]] std::expected<tolvane::v1::CommandEnvelope, DecodeError> decode_command_envelope(
    std::string_view bytes);

// SHA-256 of the canonical encoding of the envelope as decoded, so re-deliveries that differ only in
// field order, explicit defaults or unknown fields have the same identity.
[[nodiscard]] CommandIdentity command_identity(const tolvane::v1::CommandEnvelope& envelope);

// The word by which log lines name the envelope's command kind ("CreateApp", ...; "empty" without one).
[[nodiscard]] std::string_view command_kind_word(const tolvane::v1::CommandEnvelope& envelope);

}  // namespace tolvane::zor_proto
