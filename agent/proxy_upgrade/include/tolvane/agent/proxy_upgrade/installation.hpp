#pragma once
// What the installation package runs: the three verbs that capture an upgrade of the ingress, start the
// services of an installation without one, and remove the services; and the desired-worker update that keeps
// the proxy's worker processes on the executable the installation last named. Every service change goes
// through the recovery script.

#include <expected>
#include <filesystem>
#include <optional>

#include <tolvane/agent/proxy_upgrade/cutover.hpp>
#include <tolvane/agent/proxy_upgrade/recovery.hpp>
#include <tolvane/agent/proxy_upgrade/transition.hpp>
#include <tolvane/host/command.hpp>
#include <tolvane/json/json.hpp>
#include <tolvane/proxy-control/artifacts/artifacts.hpp>

namespace tolvane::agent {

inline constexpr std::string_view kConfigurationParentRequired = "configuration parent required";
inline constexpr std::string_view kUpgradeDirName = "proxy-upgrade";
inline constexpr std::string_view kMaintenancePayloadDir = "proxy-maintenance";

// The directory of the configuration file; none for an empty path or a root.
[[nodiscard]] std::optional<std::filesystem::path> configuration_parent(const std::filesystem::path& config);

// Whether the marker exists. A marker that cannot be examined is an error, never "absent": an upgrade in
// flight must not be taken for none.
[[nodiscard]] std::expected<bool, UpgradeError> upgrade_marker_present(const std::filesystem::path& marker);

// The executable that runs the verb: it is the candidate the package installs, staged from its bytes.
struct InstallationHost {
  const host::CommandRunner& runner;
  std::filesystem::path executable;
};

// Offers the running executable to an attempt in flight, or captures the working installation when it
// has a legacy ingress; nothing at all when there is no configuration or no legacy ingress.
[[nodiscard]] std::expected<void, UpgradeError> proxy_upgrade_capture(
    const InstallationHost& host, const std::filesystem::path& previous_binary,
    const std::filesystem::path& config, const std::filesystem::path& upgrade_dir,
    const std::filesystem::path& proxy_state);

// Registers and starts the proxy, maintenance and agent services for the running executable, unless an
// upgrade in flight owns them.
[[nodiscard]] std::expected<void, UpgradeError> proxy_upgrade_start_services(
    const InstallationHost& host, const std::filesystem::path& config,
    const std::filesystem::path& proxy_state);

// Stops all four services and deletes all but the agent's. The script is run from a fresh directory
// private to this account, removed afterwards whatever the result.
[[nodiscard]] std::expected<void, UpgradeError> proxy_upgrade_uninstall_services(
    const InstallationHost& host, const std::filesystem::path& config,
    const std::filesystem::path& proxy_state);

// desired-worker.json in the proxy state directory, indented, naming the payload's executable.
[[nodiscard]] std::expected<void, UpgradeError> write_desired_worker(const std::filesystem::path& proxy_state,
                                                                     const RecoveryPayload& payload);

// True when the desired worker serves (or nothing is desired), false while the update is under way.
[[nodiscard]] std::expected<bool, UpgradeError> apply_desired_worker(const std::filesystem::path& config);

// The active artifact is the desired one and the current worker accepts with every listener healthy.
[[nodiscard]] bool desired_worker_active(const json::Value& status,
                                         const std::optional<proxy_control::Artifact>& active,
                                         const proxy_control::Artifact& desired);

}  // namespace tolvane::agent
