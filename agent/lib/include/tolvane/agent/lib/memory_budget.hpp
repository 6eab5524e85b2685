#pragma once
// The division of the host's RAM between a reserve for the operating system and the four memory-limited
// parts of the appliance (app, PostgreSQL, Valkey, proxy), with the operator's overrides from
// `limits.json` beside the configuration file.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

#include <tolvane/appliance/error.hpp>

namespace tolvane::agent {

using appliance::ApplianceError;

inline constexpr std::uint64_t kMib = 1024 * 1024;

// The content of limits.json, every value in MiB.
struct Overrides {
  std::optional<std::uint64_t> os_reserve_mib;
  std::optional<std::uint64_t> app_mib;
  std::optional<std::uint64_t> postgres_mib;
  std::optional<std::uint64_t> valkey_mib;
  std::optional<std::uint64_t> proxy_mib;
  std::optional<std::uint64_t> app_swap_mib;
  std::optional<std::uint64_t> postgres_swap_mib;
  std::optional<std::uint64_t> valkey_swap_mib;
  std::optional<std::uint64_t> proxy_swap_mib;
};

// Limits in bytes.
struct MemoryBudget {
  std::uint64_t app_bytes = 0;
  std::uint64_t postgres_bytes = 0;
  std::uint64_t valkey_bytes = 0;
  std::uint64_t proxy_bytes = 0;
  std::optional<std::uint64_t> app_swap_bytes;
  std::optional<std::uint64_t> postgres_swap_bytes;
  std::optional<std::uint64_t> valkey_swap_bytes;
  std::optional<std::uint64_t> proxy_swap_bytes;
  bool operator==(const MemoryBudget&) const = default;

  [[nodiscard]] bool has_swap_limit() const {
    return app_swap_bytes || postgres_swap_bytes || valkey_swap_bytes || proxy_swap_bytes;
  }
};

// The budget from the host's total RAM and the overrides (the arithmetic alone).
[[nodiscard]] std::expected<MemoryBudget, ApplianceError> budget_from_overrides(const Overrides& overrides,
                                                                                std::uint64_t host_bytes);

// Reads limits.json in the directory of `config_path` (missing: no overrides) and computes the budget.
[[nodiscard]] std::expected<MemoryBudget, ApplianceError> compute_memory_budget(
    const std::filesystem::path& config_path, std::uint64_t host_bytes);

}  // namespace tolvane::agent
