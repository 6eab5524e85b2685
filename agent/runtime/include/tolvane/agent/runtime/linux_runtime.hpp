#pragma once
// The Linux runtime, used for an adopted legacy Linux installation: every container a podman quadlet unit
// that systemd runs, the databases and the live app slots wanted by the boot selection target. Its host
// operations on units, secrets, volumes and containers, the database and app slot units of an intent, and
// the rollout actions and slot observation on that backend.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tolvane/agent/lib/intent.hpp>
#include <tolvane/agent/runtime/context.hpp>
#include <tolvane/agent/runtime/records.hpp>
#include <tolvane/agent/runtime/rollout_action.hpp>
#include <tolvane/appliance/descriptor.hpp>
#include <tolvane/appliance/journal.hpp>
#include <tolvane/appliance/rollout.hpp>
#include <tolvane/host/command.hpp>
#include <tolvane/host/inspect.hpp>
#include <tolvane/host/probe.hpp>
#include <tolvane/platform/clock.hpp>

namespace tolvane::agent {

// The host handle: where the units live and how long a `podman` or `systemctl` command may take.
struct PodmanRuntime {
  std::filesystem::path quadlet_dir;
  std::filesystem::path systemd_dir;
  std::chrono::nanoseconds command_timeout{std::chrono::seconds(120)};
  // The system runner unless a caller gives another.
  const host::CommandRunner* runner = nullptr;

  [[nodiscard]] const host::CommandRunner& command_runner() const;
};

struct LinuxRuntime {
  RuntimeSettings settings;
  std::shared_ptr<const ProxyClient> proxy;
  PodmanRuntime podman;
  std::string postgres_password;
  SecretNamingKey secret_naming_key{};
  host::ProbeClient probe{std::chrono::seconds(3)};
  const platform::Clock* clock = &platform::system_clock();
};

enum class UnitComparison : std::uint8_t { Differs, Same, Absent };

// ---- the host operations

// Checks the credentials, limits, probe URL and state directory, takes in the recorded ingress ports and
// brings the stored database units' memory lines in line with the budget (reloading when one changed).
[[nodiscard]] std::expected<LinuxRuntime, ApplianceError> open_linux_runtime(
    PodmanRuntime podman, RuntimeSettings settings, std::string postgres_password,
    SecretNamingKey secret_naming_key, std::shared_ptr<const ProxyClient> proxy, host::ProbeClient probe,
    const platform::Clock& clock = platform::system_clock());

// A zero exit is required; a failure never carries the program's output ("host command failed (output
// withheld)").
[[nodiscard]] std::expected<host::CommandOutput, ApplianceError> run_host_command(
    const PodmanRuntime& podman, std::string_view program, const std::vector<std::string>& args);
// `systemctl VERB NAME.service`.
[[nodiscard]] std::expected<void, ApplianceError> systemctl_unit(const PodmanRuntime& podman,
                                                                 std::string_view verb,
                                                                 std::string_view name);
[[nodiscard]] std::expected<void, ApplianceError> daemon_reload(const PodmanRuntime& podman);

[[nodiscard]] std::expected<bool, ApplianceError> unit_file_exists(const PodmanRuntime& podman,
                                                                   std::string_view name);
// Write the unit files; neither reloads systemd.
[[nodiscard]] std::expected<void, ApplianceError> install_container_unit(
    const PodmanRuntime& podman, const appliance::ContainerSpec& spec);
[[nodiscard]] std::expected<void, ApplianceError> install_volume_unit(const PodmanRuntime& podman,
                                                                      std::string_view name);
[[nodiscard]] std::expected<void, ApplianceError> install_network_unit(
    const std::filesystem::path& quadlet_dir);
// Stops the unit and deletes its file when it has one, then reloads in every case.
[[nodiscard]] std::expected<void, ApplianceError> remove_container_unit(const PodmanRuntime& podman,
                                                                        std::string_view name);
// The stored unit against the rendering of `spec`: an older unit naming its network alias on a line of
// its own is the same, and so is one whose start checks differ from those the rendering has.
[[nodiscard]] std::expected<UnitComparison, ApplianceError> container_unit_matches(
    const PodmanRuntime& podman, const appliance::ContainerSpec& spec);
// Rewrites the memory (and swap) of the stored unit's one memory line; true when the file changed. A
// missing unit is unchanged.
[[nodiscard]] std::expected<bool, ApplianceError> set_unit_memory_limit(const PodmanRuntime& podman,
                                                                        std::string_view name,
                                                                        std::uint64_t memory,
                                                                        std::optional<std::uint64_t> swap);
[[nodiscard]] std::expected<std::string, ApplianceError> volume_mountpoint(const PodmanRuntime& podman,
                                                                           std::string_view volume);
[[nodiscard]] std::expected<bool, ApplianceError> podman_secret_exists(const PodmanRuntime& podman,
                                                                       std::string_view name);
// The content goes to podman on its standard input, never through an argument or a file.
[[nodiscard]] std::expected<void, ApplianceError> create_podman_secret(const PodmanRuntime& podman,
                                                                       std::string_view name,
                                                                       std::string_view content);
// The secret of `content`, named like the content secrets of the other backend; created once.
[[nodiscard]] std::expected<std::string, ApplianceError> ensure_podman_secret(const LinuxRuntime& context,
                                                                              std::string_view content);
// None when podman knows no such container.
[[nodiscard]] std::expected<std::optional<host::ContainerInspect>, ApplianceError> inspect_podman_container(
    const PodmanRuntime& podman, std::string_view name);
// Stops an app slot; a stop that passes its deadline kills every process of the service and stops again.
[[nodiscard]] std::expected<void, ApplianceError> retire_app_slot(const PodmanRuntime& podman,
                                                                  std::string_view name);
// Writes `tolvane-apps.target` wanting the members, reloads and enables it.
[[nodiscard]] std::expected<void, ApplianceError> install_boot_unit(const PodmanRuntime& podman,
                                                                    const std::vector<std::string>& members);
[[nodiscard]] std::expected<void, ApplianceError> write_rollout_boot_set(const LinuxRuntime& context,
                                                                         const appliance::Rollout& rollout,
                                                                         const Databases& databases,
                                                                         bool keep_leftover_redis);
[[nodiscard]] std::expected<void, ApplianceError> ensure_database_units_running(const LinuxRuntime& context,
                                                                                const Databases& databases);

// ---- the units of an intent

// The adopted mapping with podman's volumes and secrets.
[[nodiscard]] std::expected<appliance::ContainerSpec, ApplianceError> apply_adopted_mapping(
    const LinuxRuntime& context, const Intent& intent, std::string_view role, appliance::ContainerSpec spec);
// One database unit ("postgres" or "valkey"): written when absent, kept when the same, refused when it
// differs ("persistent unit differs; maintenance required").
[[nodiscard]] std::expected<void, ApplianceError> install_persistent_unit(const LinuxRuntime& context,
                                                                          const Intent& intent,
                                                                          std::string_view database);
// The infrastructure check, the database units, the record, a reload and the databases started.
[[nodiscard]] std::expected<void, ApplianceError> install_persistent_units(const LinuxRuntime& context,
                                                                           const Intent& intent);
// The candidate slot's unit written again (a running one stopped first), the phase's boot set, and the start.
[[nodiscard]] std::expected<void, ApplianceError> install_app_slot_unit(const LinuxRuntime& context,
                                                                        const Intent& intent,
                                                                        const appliance::Rollout& rollout);

// ---- the rollout actions

[[nodiscard]] std::expected<std::optional<std::string>, ApplianceError> slot_readiness_url(
    const LinuxRuntime& context, appliance::Slot slot, std::uint16_t readiness_port,
    std::string_view expected_release);
[[nodiscard]] std::expected<appliance::SlotObservation, ApplianceError> verify_linux_slots(
    const LinuxRuntime& context, const Intent& intent, const appliance::OperationJournal& journal);
// One action by its number (1 to 5; any other "unexpected runtime action"): done, not yet, or an error.
[[nodiscard]] std::expected<ActionResult, ApplianceError> apply_linux_runtime_action(
    const LinuxRuntime& context, std::uint32_t action, const Intent& intent,
    const appliance::OperationJournal& journal);

}  // namespace tolvane::agent
