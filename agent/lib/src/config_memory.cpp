/*
 * Splits the host's RAM into byte limits for the app, Postgres, Valkey and the proxy after setting
 * aside a reserve for the OS. compute_memory_budget looks for limits.json in the config file's
 * directory and passes its overrides, or an empty set when there is no such file, to
 * budget_from_overrides, which does the arithmetic without touching the disk. Shares are worked
 * out in whole MiB and turned into bytes once they are known to fit. A failure at any step returns
 * an error and no partial budget.
 */
#include <string>

#include <tolvane/agent/lib/memory_budget.hpp>
#include <tolvane/host/file_io.hpp>
#include <tolvane/json/record.hpp>
#include <tolvane/platform/path.hpp>

namespace tolvane::agent {

constexpr auto json_kind(std::type_identity<Overrides>) {
  using json::Presence;
  constexpr auto kD = Presence::Defaulted;  // absent, null or left off the array: none
  // Unknown keys are refused, so a misspelt limit stops the load instead of leaving its default
  // silently in force.
  return json::record<Overrides>("Overrides", json::Unknown::Refuse,
                                 json::field("os_reserve_mib", &Overrides::os_reserve_mib, kD),
                                 json::field("app_mib", &Overrides::app_mib, kD),
                                 json::field("postgres_mib", &Overrides::postgres_mib, kD),
                                 json::field("valkey_mib", &Overrides::valkey_mib, kD),
                                 json::field("proxy_mib", &Overrides::proxy_mib, kD),
                                 json::field("app_swap_mib", &Overrides::app_swap_mib, kD),
                                 json::field("postgres_swap_mib", &Overrides::postgres_swap_mib, kD),
                                 json::field("valkey_swap_mib", &Overrides::valkey_swap_mib, kD),
                                 json::field("proxy_swap_mib", &Overrides::proxy_swap_mib, kD));
}

namespace {

constexpr std::string_view kExceedsHost = "memory budget exceeds host RAM";
constexpr std::string_view kMustFit =
    "limits must be positive and fit host RAM for one app, databases and OS reserve";

// `limit_bytes` + the swap must stay inside 64 bits, and the swap below 2^44 MiB.
std::expected<std::optional<std::uint64_t>, ApplianceError> swap_bytes(std::optional<std::uint64_t> swap_mib,
                                                                       std::uint64_t limit_bytes) {
  // No override stays distinct from an override of 0, which yields a limit of 0 bytes.
  if (!swap_mib) return std::nullopt;
  // 2^44 MiB is 2^64 bytes, so this refuses exactly the values whose product below would wrap.
  if (*swap_mib >= (std::uint64_t{1} << 44))
    return std::unexpected(ApplianceError::invalid("swap limit overflow"));
  const std::uint64_t bytes = *swap_mib * kMib;
  // Compared by subtraction, because the sum itself could wrap and look small.
  if (bytes > UINT64_MAX - limit_bytes)
    return std::unexpected(ApplianceError::invalid("swap limit overflow"));
  return bytes;
}

}  // namespace

std::expected<MemoryBudget, ApplianceError> budget_from_overrides(const Overrides& o,
                                                                  std::uint64_t host_bytes) {
  const std::uint64_t host = host_bytes / kMib;
  // The default is a tenth of the host rounded up, but at least 512 MiB: 8192 gives 820, while
  // 4096 gives 410 and so 512. An override is taken as it is, without that floor.
  const std::uint64_t reserve =
      o.os_reserve_mib ? *o.os_reserve_mib : std::max<std::uint64_t>(512, (host + 9) / 10);
  const std::uint64_t proxy = o.proxy_mib.value_or(256);
  const std::uint64_t valkey = o.valkey_mib.value_or(128);

  std::uint64_t rest = host;
  // Each share is checked against what is left before it is taken, so `rest` cannot wrap below
  // zero. With 8192 MiB and no overrides, 8192 - 820 - 256 - 128 leaves 6988.
  for (const std::uint64_t take : {reserve, proxy, valkey}) {
    if (take > rest) return std::unexpected(ApplianceError::invalid(std::string(kExceedsHost)));
    rest -= take;
  }

  std::uint64_t app = 0;
  std::uint64_t postgres = 0;
  // With both given, their fit is checked further down. They may add up to less than `rest`; the
  // difference is then assigned to nobody.
  if (o.app_mib && o.postgres_mib) {
    app = *o.app_mib;
    postgres = *o.postgres_mib;
  } else if (o.app_mib) {
    if (*o.app_mib > rest) return std::unexpected(ApplianceError::invalid("app exceeds memory budget"));
    app = *o.app_mib;
    postgres = rest - app;
  } else if (o.postgres_mib) {
    if (*o.postgres_mib > rest)
      return std::unexpected(ApplianceError::invalid("Postgres exceeds memory budget"));
    postgres = *o.postgres_mib;
    app = rest - postgres;
  } else {
    // The division rounds down and the app gets the remainder: 6988 gives Postgres 2329 and the
    // app 4659.
    postgres = rest / 3;
    app = rest - postgres;
  }
  // `app > rest` has to be tested before `rest - app` is computed, or the subtraction could wrap.
  // The zero tests also catch derived shares, such as Postgres when `rest` is below 3 or the app
  // override takes all of it.
  if (reserve == 0 || app == 0 || postgres == 0 || valkey == 0 || proxy == 0 || app > rest ||
      postgres > rest - app) {
    return std::unexpected(ApplianceError::invalid(std::string(kMustFit)));
  }

  // Every share is at most the host's MiB, so the byte values fit.
  MemoryBudget budget{app * kMib, postgres * kMib, valkey * kMib, proxy * kMib};
  auto app_swap = swap_bytes(o.app_swap_mib, budget.app_bytes);
  if (!app_swap) return std::unexpected(app_swap.error());
  auto postgres_swap = swap_bytes(o.postgres_swap_mib, budget.postgres_bytes);
  if (!postgres_swap) return std::unexpected(postgres_swap.error());
  auto valkey_swap = swap_bytes(o.valkey_swap_mib, budget.valkey_bytes);
  if (!valkey_swap) return std::unexpected(valkey_swap.error());
  auto proxy_swap = swap_bytes(o.proxy_swap_mib, budget.proxy_bytes);
  if (!proxy_swap) return std::unexpected(proxy_swap.error());
  budget.app_swap_bytes = *app_swap;
  budget.postgres_swap_bytes = *postgres_swap;
  budget.valkey_swap_bytes = *valkey_swap;
  budget.proxy_swap_bytes = *proxy_swap;
  return budget;
}

std::expected<MemoryBudget, ApplianceError> compute_memory_budget(const std::filesystem::path& config_path,
                                                                  std::uint64_t host_bytes) {
  const auto directory = platform::path::parent(config_path.native());
  if (!directory) return std::unexpected(ApplianceError::invalid("config directory required"));
  const std::filesystem::path limits = std::filesystem::path(std::string(*directory)) / "limits.json";
  Overrides overrides;
  auto bytes = host::read_file_if_exists(limits);
  if (!bytes) return std::unexpected(ApplianceError::host(limits.string() + ": " + bytes.error().message));
  // Only a missing file means defaults; one that cannot be read or parsed is an error.
  if (*bytes) {
    auto parsed = json::from_json<Overrides>(**bytes);
    if (!parsed)
      return std::unexpected(ApplianceError::host(limits.string() + ": " + parsed.error().display()));
    overrides = *parsed;
  }
  return budget_from_overrides(overrides, host_bytes);
}

}  // namespace tolvane::agent
