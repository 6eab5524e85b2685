#pragma once
// Appliance transfer: the three verbs an outside migration tool drives. On the source host
// `transfer-describe` prints what is installed; on the destination host, while the tool holds the migration
// hold, `transfer-prepare-images` makes the pinned images present and `transfer-activate-step` brings the
// appliance up step by step. The migration directory is the tool's: the agent only reads it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include <tolvane/agent/lib/command_error.hpp>
#include <tolvane/agent/lib/config.hpp>
#include <tolvane/agent/lib/intent.hpp>
#include <tolvane/appliance/journal.hpp>
#include <tolvane/json/json.hpp>
#include <tolvane/platform/clock.hpp>
#include <tolvane/store/store.hpp>
#include <tolvane/zor-client/credentials.hpp>

namespace tolvane::agent {

inline constexpr std::string_view kMigrationDir = "/var/lib/tolvane-migration";

// What the preflight found installed: the last completed deployment, its intent pinned to the images the
// host resolved for it.
struct InstalledAppliance {
  Config config;
  zor_client::CredentialBundle bundle;
  store::Store store;
  Intent intent;
  appliance::OperationJournal journal;
  std::int64_t operation = 0;
};

// The preflight of the three verbs, in its six steps.
[[nodiscard]] std::expected<InstalledAppliance, CommandError> check_transfer_preconditions(Config config);

// The tool's journal must be format 2, for the destination, in one of `phases`.
[[nodiscard]] std::expected<void, CommandError> validate_migration_journal(
    const json::Value& journal, std::initializer_list<std::string_view> phases);

// The description of the installed appliance: one compact JSON line with its line feed.
[[nodiscard]] std::expected<std::string, CommandError> transfer_description(
    const InstalledAppliance& installed);

// Where the destination verbs look, and how activation waits. The defaults are the host's; tests give a
// migration directory of their own, a fake clock and a pause that moves it.
struct TransferSettings {
  std::filesystem::path migration_dir = std::string(kMigrationDir);
  const platform::Clock* clock = &platform::system_clock();
  std::function<void(std::chrono::milliseconds)> pause;  // none: the thread sleeps
  std::chrono::milliseconds retry_interval{1000};
  std::chrono::milliseconds deadline{180'000};
  std::chrono::milliseconds progress_interval{10'000};
};

// `transfer-describe CONFIG`: the description to print. Takes no lock and changes nothing.
[[nodiscard]] std::expected<std::string, CommandError> describe_transfer_source(
    const std::filesystem::path& config_path);

// `transfer-prepare-images CONFIG`, under the hold and `agent.lock`.
[[nodiscard]] std::expected<void, CommandError> prepare_transfer_images(
    const std::filesystem::path& config_path, const TransferSettings& settings = {});

// `transfer-activate-step CONFIG STEP`, under the hold and `agent.lock`; blocks until the step is done or
// its deadline has passed.
[[nodiscard]] std::expected<void, CommandError> activate_transfer_step(
    const std::filesystem::path& config_path, std::string_view step, const TransferSettings& settings = {});

}  // namespace tolvane::agent
