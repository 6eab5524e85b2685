/*
 * Runs one backup of the Postgres service with the settings that were deployed, not with settings
 * from the agent's own config. The store gives the appliance's last completed operation, the
 * cluster key opens the sealed intent in its descriptor, and the config of the intent's postgres
 * entry becomes the settings for run_backup. Each step needs the result of the one before, and the
 * first failure ends the command with a CommandError.
 */
#include <chrono>

#include <tolvane/agent/backups/backup_command.hpp>
#include <tolvane/agent/backups/backup_run.hpp>
#include <tolvane/agent/backups/backup_settings.hpp>
#include <tolvane/agent/lib/sealing.hpp>
#include <tolvane/host/wslc.hpp>
#include <tolvane/store/queue.hpp>

namespace tolvane::agent {

std::expected<void, CommandError> back_up_installed_database(
    const Config& config, std::span<const std::uint8_t> cluster_secret_key) {
  auto store = store::open_store(config.database, store::kDefaultCapacity);
  if (!store) return std::unexpected(CommandError::of(store.error().display()));
  auto installed = store::last_completed_operation(*store, config.appliance);
  if (!installed) return std::unexpected(CommandError::of(installed.error().display()));
  // The lookup can succeed and still find nothing. That case gets its own refusal, and the
  // dereference below relies on it.
  if (!*installed)
    return std::unexpected(CommandError::refusal("no completed appliance deployment to back up"));
  auto key = get_cluster_key(cluster_secret_key);
  if (!key) return std::unexpected(CommandError::refusal(key.error().display()));
  auto intent = open_sealed_intent(*key, config.appliance, (*installed)->descriptor);
  if (!intent) return std::unexpected(CommandError::of(intent.error().display()));
  auto postgres = intent->databases.find("postgres");
  if (postgres == intent->databases.end())
    return std::unexpected(CommandError::refusal("Postgres service missing"));
  auto settings = parse_backup_settings(postgres->second.config);
  if (!settings) return std::unexpected(CommandError::of(settings.error().display()));
  auto wslc = host::new_wslc_client(config.state_dir, config.slot_probe_ports, std::chrono::seconds(120));
  auto record = run_backup(*wslc, *settings, config.state_dir);
  if (!record) return std::unexpected(CommandError::of(record.error().display()));
  return {};
}

}  // namespace tolvane::agent
