#pragma once
// The event cursor as it travels in an event batch and its acknowledgement: the outbox row id as 8
// big-endian bytes. The agent's reporting writes it and the session loop reads it back, with this one pair.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::zor_client {

[[nodiscard]] std::string encode_cursor(std::int64_t cursor);
// None unless exactly 8 bytes.
[[nodiscard]] std::optional<std::int64_t> decode_cursor(std::string_view bytes);

}  // namespace tolvane::zor_client
