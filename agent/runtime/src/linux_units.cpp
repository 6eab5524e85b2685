// The database and app slot units of an intent on the Linux backend: the same builders as the other
// backend, with podman secrets and podman's volumes handed in.
#include <utility>

#include <tolvane/agent/lib/release.hpp>
#include <tolvane/agent/runtime/linux_runtime.hpp>
#include <tolvane/agent/runtime/release_units.hpp>

namespace tolvane::agent {

using appliance::ContainerSpec;

namespace {

// Supplies the shared builders with podman's way of storing secrets and finding volumes. The
// callbacks hold a reference to the context, so the result must not outlive it; the functions here
// use it within a single call. Building a spec can create podman secrets, so it is more than a
// computation.
UnitBackend podman_backend(const LinuxRuntime& context) {
  return UnitBackend{
      .settings = context.settings,
      .postgres_password = context.postgres_password,
      .secret = [&context](std::string_view value) { return ensure_podman_secret(context, value); },
      .volume_mountpoint =
          [&context](std::string_view volume) { return volume_mountpoint(context.podman, volume); },
  };
}

}  // namespace

// Passes on to the overload that takes a UnitBackend, chosen by the type of the first argument, so
// this is not a recursion.
std::expected<ContainerSpec, ApplianceError> apply_adopted_mapping(const LinuxRuntime& context,
                                                                   const Intent& intent,
                                                                   std::string_view role,
                                                                   ContainerSpec spec) {
  return apply_adopted_mapping(podman_backend(context), intent, role, std::move(spec));
}

// Builds the unit the intent asks for and writes it only if none is installed. It neither reloads
// nor starts anything; both callers do that afterwards.
std::expected<void, ApplianceError> install_persistent_unit(const LinuxRuntime& context, const Intent& intent,
                                                            std::string_view database) {
  auto spec = build_persistent_unit(podman_backend(context), intent, database);
  if (!spec) return std::unexpected(std::move(spec.error()));
  auto matches = container_unit_matches(context.podman, *spec);
  if (!matches) return std::unexpected(std::move(matches.error()));
  switch (*matches) {
    case UnitComparison::Differs:
      // A database unit is never rewritten under its data: a changed one is for maintenance to look at.
      return std::unexpected(ApplianceError::invalid("persistent unit differs; maintenance required"));
    case UnitComparison::Absent:
      if (auto installed = install_container_unit(context.podman, *spec); !installed) return installed;
      break;
    // The usual case when an earlier attempt is repeated. It goes on to the volume unit, which
    // that attempt may not have reached.
    case UnitComparison::Same:
      break;
  }
  // The volume unit takes the unit's name, so valkey gives redis.volume and postgres gives
  // postgres.volume. With an adoption no volume unit is written.
  if (!intent.adoption)
    return install_volume_unit(context.podman, database == "valkey" ? "redis" : "postgres");
  return {};
}

// Used for a first rollout. The infrastructure is checked before a file is written and recorded
// only after the units are in place, so a refused unit leaves no new record. The reload then has
// to precede the start.
std::expected<void, ApplianceError> install_persistent_units(const LinuxRuntime& context,
                                                             const Intent& intent) {
  if (auto same = check_infrastructure_unchanged(context.settings.state_dir, intent); !same) return same;
  if (auto installed = install_persistent_unit(context, intent, "postgres"); !installed) return installed;
  if (intent_has_valkey(intent))
    if (auto installed = install_persistent_unit(context, intent, "valkey"); !installed) return installed;
  auto desired = desired_infrastructure(intent);
  if (!desired) return std::unexpected(std::move(desired.error()));
  if (auto written = write_infrastructure(context.settings.state_dir, *desired); !written) return written;
  if (auto reloaded = daemon_reload(context.podman); !reloaded) return reloaded;
  return ensure_database_units_running(context, intent.databases);
}

// Replaces the candidate's unit and starts it, without touching the active slot. Stopping,
// building, writing, reloading and starting must keep this order, so the container that starts
// comes from the new file.
std::expected<void, ApplianceError> install_app_slot_unit(const LinuxRuntime& context, const Intent& intent,
                                                          const appliance::Rollout& rollout) {
  if (!intent.app) return std::unexpected(ApplianceError::invalid("app missing"));
  const std::string_view slot = appliance::slot_name(rollout.candidate);
  // A candidate left by an earlier attempt never runs on while its unit is rewritten.
  auto exists = unit_file_exists(context.podman, slot);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (*exists)
    if (auto stopped = systemctl_unit(context.podman, "stop", slot); !stopped) return stopped;
  auto spec = build_app_slot_unit(podman_backend(context), intent, rollout.candidate);
  if (!spec) return std::unexpected(std::move(spec.error()));
  // Volume units must be on disk before the reload, so that they are loaded together with the
  // container that mounts them. Only the volume's name is needed here, not the target it is
  // mounted at.
  if (!intent.adoption)
    for (const auto& [target, volume] : intent.app->volumes)
      if (auto installed = install_volume_unit(context.podman, volume); !installed) return installed;
  if (auto installed = install_container_unit(context.podman, *spec); !installed) return installed;
  // The boot set's reload also loads the unit just written, before it is started.
  if (auto boot = write_rollout_boot_set(context, rollout, intent.databases, true); !boot) return boot;
  // Success here says only that systemd started the service. Readiness is checked separately by
  // await_ready.
  return systemctl_unit(context.podman, "start", slot);
}

}  // namespace tolvane::agent
