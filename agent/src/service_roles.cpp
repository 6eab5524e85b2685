#include <cerrno>
#include <cstdlib>
#include <memory>

#include <sys/stat.h>

#include <tolvane/agent/lib/async_runtime.hpp>
#include <tolvane/agent/lib/config.hpp>
#include <tolvane/agent/local_api.hpp>
#include <tolvane/agent/proxy_service/proxy_host.hpp>
#include <tolvane/agent/proxy_upgrade/coordinator.hpp>
#include <tolvane/agent/proxy_upgrade/cutover.hpp>
#include <tolvane/agent/proxy_upgrade/fallback.hpp>
#include <tolvane/agent/proxy_upgrade/installation.hpp>
#include <tolvane/agent/proxy_upgrade/maintenance.hpp>
#include <tolvane/agent/service.hpp>
#include <tolvane/host/atomic_file.hpp>
#include <tolvane/host/private_directory.hpp>
#include <tolvane/platform/log.hpp>
#include <tolvane/platform/text.hpp>

namespace tolvane::agent {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kProxyServiceWord = "proxy-service";
constexpr std::string_view kUpgradeServiceWord = "proxy-upgrade-service";
constexpr std::string_view kMaintenanceServiceWord = "proxy-maintenance-service";
constexpr std::string_view kFallbackServiceWord = "proxy-upgrade-fallback-service";

RoleError os_error(int error_number) {
  return RoleError{platform::os_error_text(error_number)};
}

template <class E>
RoleError role_error(const E& error) {
  return RoleError{std::string(error.display())};
}

RoleResult gate(const RoleHost& host, const fs::path& marker, const fs::path& permission) {
  if (auto passed = check_boot_cutover(host.runner, marker, permission); !passed)
    return std::unexpected(role_error(passed.error()));
  return {};
}

// The upgrade service's body: the coordinator on the preparation until the attempt is committed, the
// service is stopped or the coordinator fails (a failure and a handoff end the service with an error, and
// the service manager's failure actions start it again). The loop runs whole on one blocking thread: its
// step and lock processes die with the thread that started them.
RoleResult drive_upgrade_role(AsyncRuntime& runtime, const fs::path& preparation, StopFuture stop) {
  static const host::SystemCommandRunner kRunner;
  auto driven = runtime
                    .spawn_blocking([&] {
                      PlatformUpgradeSteps steps(kRunner);
                      CoordinatorHost coordinator{
                          .steps = steps,
                          .wait_second = [&stop] { return stop.wait_for(std::chrono::seconds(1)); },
                          .print = {},
                      };
                      return drive_upgrade_journal(preparation, false, coordinator);
                    })
                    .get();
  if (!driven) return std::unexpected(role_error(driven.error()));
  return {};
}

// The maintenance service's body: an attempt in flight is finished by the coordinator, then the worker
// turns keep the proxy on the desired executable until the service is stopped. Like the upgrade role it
// runs whole on one blocking thread, which outlives every step and lock process it starts; a stop is seen
// between turns, so an update under way finishes and releases the installer lock first.
RoleResult run_maintenance_role(AsyncRuntime& runtime, const fs::path& config, StopFuture stop) {
  static const host::SystemCommandRunner kRunner;
  auto ran =
      runtime
          .spawn_blocking([&] {
            PlatformUpgradeSteps steps(kRunner);
            const MaintenanceHost host{
                .drive_attempt =
                    [&](const fs::path& preparation) {
                      CoordinatorHost coordinator{
                          .steps = steps,
                          .wait_second = [&stop] { return stop.wait_for(std::chrono::seconds(1)); },
                          .print = {},
                      };
                      return drive_upgrade_journal(preparation, false, coordinator);
                    },
                .acquire_installer_lock =
                    [](const std::string& program, const std::vector<std::string>& arguments,
                       const fs::path& manifest) -> std::expected<std::shared_ptr<void>, UpgradeError> {
                  auto lock = acquire_installer_lock(program, arguments, manifest);
                  if (!lock) return std::unexpected(lock.error());
                  if (!*lock) return std::shared_ptr<void>();
                  return std::make_shared<InstallerLock>(std::move(**lock));
                },
                .update_worker = [](const fs::path& path) { return apply_desired_worker(path); },
                .running_executable = []() -> std::expected<fs::path, UpgradeError> {
                  auto executable = running_executable();
                  if (!executable)
                    return std::unexpected(
                        UpgradeError{UpgradeError::Kind::Io, executable.error().message()});
                  return *executable;
                },
                .make_private_directory = [](const fs::path& directory) -> std::expected<void, UpgradeError> {
                  if (auto made = host::restrict_private_directory(kRunner, directory); !made)
                    return std::unexpected(UpgradeError{UpgradeError::Kind::Io, made.error().display()});
                  return {};
                },
                .wait = [&stop](std::chrono::milliseconds interval) { return stop.wait_for(interval); },
                .stopped = [&stop] { return stop.completed(); },
                .interval = worker_turn_interval(std::getenv(kWorkerTurnVariable.data())),
            };
            return run_maintenance(config, host);
          })
          .get();
  if (!ran) return std::unexpected(role_error(ran.error()));
  return {};
}

RoleResult run_previous_agent_role(AsyncRuntime& runtime, const fs::path& manifest, StopFuture stop) {
  auto ran = runtime.spawn_blocking([&] { return run_previous_agent(manifest, stop); }).get();
  if (!ran) return std::unexpected(role_error(ran.error()));
  return {};
}

RoleResult run_agent_role(AsyncRuntime& runtime, const fs::path& config_path, StopFuture stop,
                          const RoleHost& host) {
  // A root or an empty path has no parent; a bare file name has the current directory as its parent.
  if (config_path.empty() || (config_path.has_root_path() && config_path.relative_path().empty()))
    return std::unexpected(RoleError{"configuration parent required"});
  const fs::path upgrade_dir = config_path.parent_path() / "proxy-upgrade";
  if (auto passed = gate(host, upgrade_dir / "pending", upgrade_dir / "allow-new.json"); !passed)
    return passed;

  auto executable = host.executable ? host.executable() : running_executable();
  if (!executable) return std::unexpected(os_error(executable.error().value()));
  if (auto seeded = seed_default_config(config_path, executable->parent_path() / "agent.default.json");
      !seeded)
    return seeded;

  auto config = load_config(config_path);
  if (!config) return std::unexpected(role_error(config.error()));
  // From here on the role's lines, its failure included, reach the agent's log file too.
  platform::set_log_file(config->state_dir / "agent.log");
  return host.bodies.serve_local_api(runtime, *config, std::string(kDefaultControlEndpoint), std::move(stop));
}

}  // namespace

ServiceRole ServiceRole::from_arguments(const std::vector<std::string>& args) {
  ServiceRole role;
  const std::string_view word = args.empty() ? std::string_view() : std::string_view(args[0]);
  role.proxy_service = word == kProxyServiceWord;
  role.upgrade = word == kUpgradeServiceWord;
  role.maintenance = word == kMaintenanceServiceWord;
  role.fallback = word == kFallbackServiceWord;
  if (args.size() >= 2) role.config = args[1];
  return role;
}

std::string_view ServiceRole::service_name() const {
  if (upgrade || maintenance) return kUpgradeServiceName;
  if (fallback) return kFallbackServiceName;
  if (proxy_service) return kProxyServiceName;
  return kAgentServiceName;
}

std::string_view ServiceRole::body_name() const {
  if (maintenance) return "run_upgrade_coordinator";
  if (upgrade) return "drive_upgrade_journal";
  if (fallback) return "run_previous_agent";
  if (proxy_service) return "run_proxy_host";
  return "serve_local_api";
}

const RoleBodies& built_in_role_bodies() {
  // The upgrade's bodies arrive with the upgrade; until then each fails plainly, so that a role never
  // ends in a silent success.
  static const RoleBodies kBodies{
      .serve_local_api = [](AsyncRuntime& runtime, const Config& config, const std::string& endpoint,
                            StopFuture stop) -> RoleResult {
        auto served = serve_local_api(runtime, config, endpoint, std::move(stop));
        if (!served) return std::unexpected(RoleError{served.error().display()});
        return {};
      },
      .run_proxy_host = [](AsyncRuntime& runtime, const fs::path& state_dir, StopFuture stop) -> RoleResult {
        static const host::SystemCommandRunner kRunner;
        auto ran = run_proxy_host(runtime, kRunner, state_dir, std::move(stop));
        if (!ran) return std::unexpected(RoleError{ran.error().display()});
        return {};
      },
      .run_upgrade_coordinator = run_maintenance_role,
      .drive_upgrade_journal = drive_upgrade_role,
      .run_previous_agent = run_previous_agent_role,
  };
  return kBodies;
}

std::expected<fs::path, std::error_code> running_executable() {
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec);
  return path;
}

RoleResult seed_default_config(const fs::path& config, const fs::path& default_config) {
  struct stat st {};
  if (::stat(config.c_str(), &st) == 0) return {};
  // Only a configuration that is not there is seeded: one that cannot be looked at (a looping link, a
  // directory that cannot be searched) is the operator's file and stays as it is.
  if (errno != ENOENT) return std::unexpected(os_error(errno));
  if (::stat(default_config.c_str(), &st) != 0) return {};
  auto bytes = platform::read_whole_file(default_config);
  if (!bytes) return std::unexpected(os_error(bytes.error()));
  if (auto written = host::write_file_atomic(config, *bytes); !written)
    return std::unexpected(role_error(written.error()));
  return {};
}

RoleResult run_service(const ServiceRole& role, StopFuture stop, const RoleHost& host) {
  if (!role.config) return std::unexpected(RoleError{"configuration path required"});
  const fs::path config(*role.config);
  auto runtime = role.proxy_runtime() ? build_proxy_runtime() : build_default_runtime();
  if (!runtime) return std::unexpected(os_error(runtime.error().value()));
  RoleResult result;
  if (role.maintenance) {
    result = host.bodies.run_upgrade_coordinator(**runtime, config, std::move(stop));
  } else if (role.upgrade) {
    result = host.bodies.drive_upgrade_journal(**runtime, config, std::move(stop));
  } else if (role.fallback) {
    result = host.bodies.run_previous_agent(**runtime, config, std::move(stop));
  } else if (role.proxy_service) {
    // The proxy role's CONFIG is its state directory: the marker and permission sit inside it.
    result = gate(host, config / "upgrade-pending", config / "upgrade-allow.json");
    if (result) result = host.bodies.run_proxy_host(**runtime, config, std::move(stop));
  } else {
    result = run_agent_role(**runtime, config, std::move(stop), host);
  }
  runtime->reset();  // the runtime is gone before the service reports its end
  return result;
}

}  // namespace tolvane::agent
