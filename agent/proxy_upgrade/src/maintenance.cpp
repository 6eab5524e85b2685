/*
 * Finishes an upgrade attempt left in flight, then keeps the proxy on the desired worker until
 * told to stop. The first stage runs once and its failure ends the run. In the loop, each turn
 * tries to take the installer lock, updates the worker while holding it, releases it, and records
 * the outcome when it differs from the last one. A failed update is only logged and tried again,
 * but a failure to acquire the lock or store the status ends the run.
 */
#include <cerrno>
#include <charconv>
#include <cstdint>

#include <tolvane/agent/proxy_upgrade/installation.hpp>
#include <tolvane/agent/proxy_upgrade/maintenance.hpp>
#include <tolvane/agent/proxy_upgrade/records.hpp>
#include <tolvane/agent/proxy_upgrade/recovery.hpp>
#include <tolvane/json/json.hpp>
#include <tolvane/platform/log.hpp>
#include <tolvane/platform/text.hpp>

namespace tolvane::agent {

namespace fs = std::filesystem;

// Once a journal exists, the attempt is over only when its phase is Committed and the pending
// marker is gone. A committed journal with the marker still there means the last step was cut
// short, so it counts as in flight.
std::expected<bool, UpgradeError> upgrade_attempt_in_flight(const fs::path& upgrade_dir) {
  const fs::path journal_path = upgrade_dir / kJournalFile;
  auto bytes = platform::read_whole_file(journal_path);
  if (!bytes) {
    if (bytes.error() != ENOENT)
      return std::unexpected(UpgradeError{
          UpgradeError::Kind::Io, platform::os_error_text(bytes.error()) + ": " + journal_path.string()});
    return true;  // prepared but never journaled: the coordinator begins by recovering
  }
  auto journal = decode_journal(*bytes);
  if (!journal) return std::unexpected(journal.error());
  if (journal->phase != UpgradePhase::Committed) return true;
  return upgrade_marker_present(upgrade_dir / kPendingFile);
}

// The setting can only shorten the interval. It must be a whole decimal number from 1 up to the
// default in milliseconds; "0", "-5", "250ms", an overflowing number or a larger value gives the
// default.
std::chrono::milliseconds worker_turn_interval(const char* setting) {
  if (setting == nullptr) return kWorkerTurnInterval;
  const std::string_view text(setting);
  std::uint32_t ms = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (error != std::errc() || end != text.data() + text.size() || ms == 0 ||
      std::chrono::milliseconds(ms) > kWorkerTurnInterval)
    return kWorkerTurnInterval;
  return std::chrono::milliseconds(ms);
}

std::string worker_update_status_line(std::string_view state, std::uint64_t updated_unix) {
  return json::write_compact(json::Value(json::Object{{"state", json::Value(std::string(state))},
                                                      {"updated_unix", json::Value(updated_unix)},
                                                      {"version", json::Value(std::uint64_t{1})}}));
}

std::expected<void, UpgradeError> run_maintenance(const fs::path& config, const MaintenanceHost& host) {
  auto parent = configuration_parent(config);
  if (!parent)
    return std::unexpected(
        UpgradeError{UpgradeError::Kind::Message, std::string(kConfigurationParentRequired)});
  const fs::path upgrade_dir = *parent / kUpgradeDirName;
  const fs::path preparation = upgrade_dir / kPreparationFile;

  auto prepared = upgrade_marker_present(preparation);
  if (!prepared) return std::unexpected(prepared.error());
  if (*prepared) {
    auto in_flight = upgrade_attempt_in_flight(upgrade_dir);
    if (!in_flight) return std::unexpected(in_flight.error());
    if (*in_flight) {
      if (auto driven = host.drive_attempt(preparation); !driven) return driven;
    }
  }

  auto executable = host.running_executable();
  if (!executable) return std::unexpected(executable.error());
  // The script is expected beside the running executable, where staging puts the two together.
  const std::vector<std::string> arguments =
      recovery_script_arguments(executable->parent_path() / kRecoveryScriptName);
  auto powershell = powershell_program();
  if (!powershell) return std::unexpected(powershell.error());

  // An installation that was never upgraded has no upgrade directory, and the status file needs one:
  // made as the recovery script makes it, private, or every first turn would fail and restart the role.
  auto upgrade_dir_present = upgrade_marker_present(upgrade_dir);
  if (!upgrade_dir_present) return std::unexpected(upgrade_dir_present.error());
  if (!*upgrade_dir_present) {
    if (auto made = host.make_private_directory(upgrade_dir); !made) return made;
  }

  // Empty at first, so it differs from any state and the first turn always writes the status file.
  std::optional<std::string> written;
  for (;;) {
    if (host.stopped()) return {};
    auto lock = host.acquire_installer_lock(powershell->string(), arguments, preparation);
    if (!lock) return std::unexpected(lock.error());
    // This state stands if the lock is held elsewhere: the turn then skips the update and is not a
    // failure.
    std::string_view state = kWorkerWaitingInstaller;
    std::optional<std::string> failure;
    if (*lock) {
      // Awaited whole under the lock: no installer replaces files while the worker is swapped.
      auto updated = host.update_worker(config);
      // Released before the status write and the wait, so an installer can get in between turns.
      lock->reset();
      if (!updated) {
        state = kWorkerUpdateRetry;
        failure = updated.error().display();
      } else {
        state = *updated ? kWorkerActive : kWorkerWaitingDrain;
      }
    }
    // Because only changes are written, `updated_unix` tells when the state began, not when the
    // last turn ran. Three turns waiting for a drain followed by an active one make two writes.
    if (written != state) {
      // A stuck update keeps its reason in the log, once for each change of outcome.
      if (failure) platform::log_message("desired worker update failed: " + *failure);
      if (auto stored = write_record_file(upgrade_dir / kWorkerUpdateStatusFile,
                                          worker_update_status_line(state, unix_now(host.clock)));
          !stored)
        return stored;
      written = std::string(state);
    }
    // True means a stop arrived during the pause, which ends the run successfully.
    if (host.wait(host.interval)) return {};
  }
}

}  // namespace tolvane::agent
