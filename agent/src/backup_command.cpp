// The `backup` command: the installed intent's PostgreSQL backup settings, then one backup run.
#include <chrono>

#include <openssl/crypto.h>

#include <tolvane/agent/backup.hpp>
#include <tolvane/agent/backups/backup_run.hpp>
#include <tolvane/agent/backups/backup_settings.hpp>
#include <tolvane/agent/lib/config.hpp>
#include <tolvane/agent/lib/sealing.hpp>
#include <tolvane/host/wslc.hpp>
#include <tolvane/store/queue.hpp>
#include <tolvane/zor-client/credentials.hpp>

namespace tolvane::agent {

std::expected<void, CliError> backup_command(const std::filesystem::path& config_path) {
  // Opening the sealed intent gives this pool thread OpenSSL state of its own; release it when done.
  struct ReleaseThreadState {
    ~ReleaseThreadState() { OPENSSL_thread_stop(); }
  } release_thread_state;
  auto config = load_config(config_path);
  if (!config) {
    const ConfigError& error = config.error();
    if (error.kind == ConfigError::Kind::Message) return std::unexpected(CliError::message(error.display()));
    return std::unexpected(CliError{error.display()});
  }
  auto bundle = zor_client::load_credential_bundle(config->credentials);
  if (!bundle) return std::unexpected(CliError{bundle.error().display()});
  auto store = store::open_store(config->database, store::kDefaultCapacity);
  if (!store) return std::unexpected(CliError{store.error().display()});
  auto installed = store::last_completed_operation(*store, config->appliance);
  if (!installed) return std::unexpected(CliError{installed.error().display()});
  if (!*installed) return std::unexpected(CliError::message("no completed appliance deployment to back up"));
  auto key = get_cluster_key(bundle->cluster_secret_key);
  if (!key) return std::unexpected(CliError::message(key.error().display()));
  auto intent = open_sealed_intent(*key, config->appliance, (*installed)->descriptor);
  if (!intent) return std::unexpected(CliError{intent.error().display()});
  auto postgres = intent->databases.find("postgres");
  if (postgres == intent->databases.end())
    return std::unexpected(CliError::message("Postgres service missing"));
  auto settings = parse_backup_settings(postgres->second.config);
  if (!settings) return std::unexpected(CliError{settings.error().display()});
  auto wslc = host::new_wslc_client(config->state_dir, config->slot_probe_ports, std::chrono::seconds(120));
  auto record = run_backup(*wslc, *settings, config->state_dir);
  if (!record) return std::unexpected(CliError{record.error().display()});
  return {};
}

}  // namespace tolvane::agent
