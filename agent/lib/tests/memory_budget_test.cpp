/*
 * Checks how a host's RAM is split between the app, PostgreSQL, Valkey and the proxy. The first
 * test hands overrides straight to budget_from_overrides and covers the arithmetic and its
 * refusals. The second goes through compute_memory_budget, which takes the overrides from a
 * limits.json in the configuration's directory, and covers how that file is read. Both walk a
 * table in which an empty error text means that a budget is expected. Overrides are in MiB and
 * results in bytes, so expectations are multiplied by kMib.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include <tolvane/agent/lib/memory_budget.hpp>
#include <tolvane/harness/harness.hpp>

namespace tolvane::agent {
namespace {

namespace fs = std::filesystem;

// The refusal when reserve, Valkey and proxy alone pass the host's RAM: the defaults need 512 +
// 128 + 256 = 896 MiB, so 895 gets it.
constexpr std::string_view kExceeds =
    "unsupported or invalid appliance command: memory budget exceeds host RAM";
// The refusal when a share comes out as zero or the parts do not fit together: at 898 MiB the 2
// MiB left give PostgreSQL 2 / 3 = 0.
constexpr std::string_view kMustFit =
    "unsupported or invalid appliance command: limits must be positive and fit host RAM for one app, "
    "databases "
    "and OS reserve";

TEST(MemoryBudget, FromHostRamAndOverrides) {
  struct Case {
    std::string name;
    std::uint64_t host_bytes;
    // A field left out differs from one set to zero: on a 2 GiB host a missing reserve becomes 512
    // MiB, a zero one is refused.
    Overrides overrides;
    // Expected MiB of app, PostgreSQL, Valkey and proxy, or the error.
    std::uint64_t app = 0, postgres = 0, valkey = 128, proxy = 256;
    std::string_view error = {};
  };
  // Without overrides PostgreSQL gets a third of the rest, rounded down, and the app what remains.
  // At 8 GiB the reserve is 820, so 8192 - 820 - 384 = 6988 splits into 2329 and 4659. If one of
  // the two is given, the other takes all that is left: 1000 out of 1152 leaves 152. If both are
  // given, nothing is spread, so 100 and 100 stay as they are.
  const Case cases[] = {
      {"2 GiB", 2048 * kMib, {}, 768, 384},
      {"4 GiB", 4096 * kMib, {}, 2134, 1066},
      {"8 GiB", 8192 * kMib, {}, 4659, 2329},
      {"16 GiB", 16384 * kMib, {}, 9574, 4787},
      // Reserve 512 up to 5,120 MiB, then one tenth rounded up.
      {"5120 MiB", 5120 * kMib, {}, 5120 - 512 - 384 - (5120 - 512 - 384) / 3, (5120 - 512 - 384) / 3},
      {"5121 MiB", 5121 * kMib, {}, 5121 - 513 - 384 - (5121 - 513 - 384) / 3, (5121 - 513 - 384) / 3},
      {"895 MiB", 895 * kMib, {}, 0, 0, 128, 256, kExceeds},
      {"896 MiB", 896 * kMib, {}, 0, 0, 128, 256, kMustFit},
      {"897 MiB", 897 * kMib, {}, 0, 0, 128, 256, kMustFit},
      {"898 MiB", 898 * kMib, {}, 0, 0, 128, 256, kMustFit},
      {"899 MiB", 899 * kMib, {}, 2, 1},
      {"899 MiB and a few bytes", 899 * kMib + 1000, {}, 2, 1},
      {"app equal to the rest", 2048 * kMib, {.app_mib = 1152}, 0, 0, 128, 256, kMustFit},
      {"app larger than the rest",
       2048 * kMib,
       {.app_mib = 1153},
       0,
       0,
       128,
       256,
       "unsupported or invalid appliance command: app exceeds memory budget"},
      {"postgres larger than the rest",
       2048 * kMib,
       {.postgres_mib = 1153},
       0,
       0,
       128,
       256,
       "unsupported or invalid appliance command: Postgres exceeds memory budget"},
      {"app given", 2048 * kMib, {.app_mib = 1000}, 1000, 152},
      {"postgres given", 2048 * kMib, {.postgres_mib = 1000}, 152, 1000},
      {"both given and fitting", 2048 * kMib, {.app_mib = 100, .postgres_mib = 100}, 100, 100},
      {"both given, together too large",
       2048 * kMib,
       {.app_mib = 1000, .postgres_mib = 1000},
       0,
       0,
       128,
       256,
       kMustFit},
      {"both given, each too large alone",
       2048 * kMib,
       {.app_mib = 5000, .postgres_mib = 1},
       0,
       0,
       128,
       256,
       kMustFit},
      {"reserve below 512 is used", 2048 * kMib, {.os_reserve_mib = 100}, 1043, 521},
      {"zero reserve", 2048 * kMib, {.os_reserve_mib = 0}, 0, 0, 128, 256, kMustFit},
      {"zero proxy", 2048 * kMib, {.proxy_mib = 0}, 0, 0, 128, 256, kMustFit},
      {"zero valkey", 2048 * kMib, {.valkey_mib = 0}, 0, 0, 128, 256, kMustFit},
      {"valkey and proxy given", 2048 * kMib, {.valkey_mib = 64, .proxy_mib = 512}, 640, 320, 64, 512},
      {"huge reserve", 2048 * kMib, {.os_reserve_mib = UINT64_MAX}, 0, 0, 128, 256, kExceeds},
      {"no RAM", 0, {}, 0, 0, 128, 256, kExceeds},
      {"swap too large",
       2048 * kMib,
       {.app_swap_mib = std::uint64_t{1} << 44},
       0,
       0,
       128,
       256,
       "unsupported or invalid appliance command: swap limit overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The extremes must not wrap: UINT64_MAX + 384 would come round to 383 and seem to fit, and
    // 2^44 MiB of swap is 2^64 bytes, one more than 64 bits hold.
    auto budget = budget_from_overrides(c.overrides, c.host_bytes);
    if (!c.error.empty()) {
      ASSERT_FALSE(budget);
      EXPECT_EQ(budget.error().display(), c.error);
      continue;
    }
    ASSERT_TRUE(budget) << budget.error().display();
    EXPECT_EQ(budget->app_bytes, c.app * kMib);
    EXPECT_EQ(budget->postgres_bytes, c.postgres * kMib);
    EXPECT_EQ(budget->valkey_bytes, c.valkey * kMib);
    EXPECT_EQ(budget->proxy_bytes, c.proxy * kMib);
    EXPECT_FALSE(budget->has_swap_limit());
  }
  // Swap limits are carried in bytes, each beside its component.
  auto swapped = budget_from_overrides({.app_swap_mib = 1024, .proxy_swap_mib = 0}, 2048 * kMib);
  // A swap limit of zero is accepted, while zero memory for the proxy is refused.
  ASSERT_TRUE(swapped);
  EXPECT_EQ(swapped->app_swap_bytes, 1024 * kMib);
  EXPECT_EQ(swapped->proxy_swap_bytes, 0u);
  EXPECT_FALSE(swapped->postgres_swap_bytes);
  EXPECT_TRUE(swapped->has_swap_limit());
}

TEST(MemoryBudget, LimitsFileBesideTheConfiguration) {
  harness::TempDir dir;
  // The configuration itself is never written; its path only tells where limits.json is looked
  // for.
  const fs::path config = dir.path() / "agent.json";
  const fs::path limits = dir.path() / "limits.json";
  const std::string prefix = "host effect failed: " + limits.string() + ": ";
  struct Case {
    std::string name;
    std::optional<std::string> limits;  // none: no file
    std::uint64_t app_mib = 0;          // expected, or the error
    std::string error = {};
  };
  // The array form fills the fields by position, reserve first and app second, and those past its
  // end count as absent. 768 is the app's default share on a 2 GiB host.
  const Case cases[] = {
      {"no file", std::nullopt, 768},
      {"empty object", "{}", 768},
      {"null is absent", R"({"app_mib": null, "postgres_mib": null})", 768},
      {"override", R"({"app_mib": 1000})", 1000},
      {"array form", "[512, 1000]", 1000},
      {"key in another case", R"({"App_mib": 1})", 0,
       prefix + "unknown field `App_mib`, expected one of `os_reserve_mib`, `app_mib`, `postgres_mib`, "
                "`valkey_mib`, `proxy_mib`, `app_swap_mib`, `postgres_swap_mib`, `valkey_swap_mib`, "
                "`proxy_swap_mib` at line 1 column 10"},
      {"negative", R"({"app_mib": -1})", 0,
       prefix + "invalid value: integer `-1`, expected u64 at line 1 column 14"},
      {"not an object", "5", 0,
       prefix + "invalid type: integer `5`, expected struct Overrides at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the file of the case before; removing a missing file is no error, so the first round
    // passes too.
    std::filesystem::remove(limits);
    if (c.limits) harness::write_file(limits, *c.limits);
    auto budget = compute_memory_budget(config, 2048 * kMib);
    if (c.error.empty()) {
      ASSERT_TRUE(budget) << budget.error().display();
      EXPECT_EQ(budget->app_bytes, c.app_mib * kMib);
    } else {
      ASSERT_FALSE(budget);
      EXPECT_EQ(budget.error().display().substr(0, prefix.size()), prefix);
      // Cuts the position off both texts, so only the message is compared.
      EXPECT_EQ(budget.error().display().substr(0, c.error.find(" at line")),
                c.error.substr(0, c.error.find(" at line")));
    }
  }
  // Unreadable for another reason than absence.
  std::filesystem::remove(limits);
  // Only absence may fall back to the defaults; a directory under that name exists but cannot be
  // read as a file.
  std::filesystem::create_directory(limits);
  auto unreadable = compute_memory_budget(config, 2048 * kMib);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().display(), prefix + "Is a directory (os error 21)");

  auto root = compute_memory_budget("/", 2048 * kMib);
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().display(), "unsupported or invalid appliance command: config directory required");
}

}  // namespace
}  // namespace tolvane::agent
