#pragma once
// The maintenance role of the upgrade service: it first finishes an upgrade attempt still in flight, then
// keeps the proxy's worker executable on the desired one, one turn every few seconds under the installer
// lock, and publishes each change of outcome in worker-update-status.json. The coordinator, the installer
// lock and the worker update are handed in, so that the role's own decisions stand on their own.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tolvane/agent/proxy_upgrade/cutover.hpp>
#include <tolvane/platform/clock.hpp>

namespace tolvane::agent {

inline constexpr std::string_view kWorkerWaitingInstaller = "waiting-installer";
inline constexpr std::string_view kWorkerActive = "active";
inline constexpr std::string_view kWorkerWaitingDrain = "waiting-drain-or-activation";
inline constexpr std::string_view kWorkerUpdateRetry = "worker-update-retry";
inline constexpr std::chrono::milliseconds kWorkerTurnInterval{5000};
// The service's environment may set the turn's interval in milliseconds: a host that checks the role's
// turns one after another (the test host) cannot wait five seconds for each.
inline constexpr std::string_view kWorkerTurnVariable = "TOLVANE_WORKER_TURN_MS";

struct MaintenanceHost {
  // The coordinator on the preparation until the attempt is committed or the role is stopped.
  std::function<std::expected<void, UpgradeError>(const std::filesystem::path& preparation)> drive_attempt;
  // The installer lock: held while the returned handle (never a null pointer) lives; an empty handle
  // when another installer owns it.
  std::function<std::expected<std::shared_ptr<void>, UpgradeError>(const std::string& program,
                                                                   const std::vector<std::string>& arguments,
                                                                   const std::filesystem::path& manifest)>
      acquire_installer_lock;
  // The desired-worker update, awaited whole: a stop waits for it.
  std::function<std::expected<bool, UpgradeError>(const std::filesystem::path& config)> update_worker;
  std::function<std::expected<std::filesystem::path, UpgradeError>()> running_executable;
  // Makes a directory private to the service's account (created when missing).
  std::function<std::expected<void, UpgradeError>(const std::filesystem::path& directory)>
      make_private_directory;
  // Waits for `interval` or a stop; true when stopped.
  std::function<bool(std::chrono::milliseconds interval)> wait;
  std::function<bool()> stopped;
  const platform::Clock& clock = platform::system_clock();
  std::chrono::milliseconds interval = kWorkerTurnInterval;
};

// Whether the attempt that preparation.json describes is still in flight: no journal, a journal short of
// `committed`, or the pending marker. A journal or marker that cannot be examined is an error.
[[nodiscard]] std::expected<bool, UpgradeError> upgrade_attempt_in_flight(
    const std::filesystem::path& upgrade_dir);

// The interval that `setting` (the variable's value, null when unset) names; anything but a whole number of
// milliseconds from 1 to 5000 leaves the 5 seconds.
[[nodiscard]] std::chrono::milliseconds worker_turn_interval(const char* setting);

// worker-update-status.json's one compact line.
[[nodiscard]] std::string worker_update_status_line(std::string_view state, std::uint64_t updated_unix);

// The role's body; ends without error on stop.
[[nodiscard]] std::expected<void, UpgradeError> run_maintenance(const std::filesystem::path& config,
                                                                const MaintenanceHost& host);

}  // namespace tolvane::agent
