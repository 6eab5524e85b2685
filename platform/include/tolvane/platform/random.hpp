#pragma once
// Cryptographically strong random bytes from the host.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace tolvane::platform {

struct RandomError {
  int os_error = 0;  // errno of the failing call
  [[nodiscard]] std::string display() const;
};

// Fills `out` completely, or fails; never returns partly filled output as success.
[[nodiscard]] std::expected<void, RandomError> fill_random(std::span<std::byte> out);
[[nodiscard]] std::expected<void, RandomError> fill_random(std::span<std::uint8_t> out);
[[nodiscard]] std::expected<std::uint32_t, RandomError> random_u32();

}  // namespace tolvane::platform
