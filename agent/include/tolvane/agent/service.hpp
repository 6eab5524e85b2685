#pragma once
// The service host and the service roles: one executable runs as four services, chosen by its first
// argument. The host connects to the service manager, turns a stop or shutdown into the role's one-shot
// stop signal, reports the status (running, stop pending with a rising checkpoint, stopped with an exit
// code) and runs the role on the service thread; the role builds its runtime, checks what must hold before
// it may start and runs its body.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <tolvane/agent/lib/stop_signal.hpp>
#include <tolvane/host/command.hpp>
#include <tolvane/platform/service.hpp>

namespace tolvane::agent {

class AsyncRuntime;
struct Config;

// ---- The service manager, as the host reaches it ----

// The three calls the host makes, always in this order of first use: the dispatcher (once, on the entry
// thread), the handler registration (once, on the service thread) and status reports (from any thread).
// The product's manager is `system_service_manager()`; tests stage the races it cannot (a stop delivered
// during registration, two controls at once) with a scripted one.
class ServiceManager {
 public:
  using Main = std::function<void(std::vector<std::string> arguments)>;
  using Handler = std::function<std::uint32_t(std::uint32_t control)>;
  using Handle = std::uint64_t;

  virtual ~ServiceManager() = default;
  // Blocks until the service's main has returned.
  [[nodiscard]] virtual std::expected<void, platform::ServiceError> start_dispatcher(std::string_view name,
                                                                                     Main main) = 0;
  [[nodiscard]] virtual std::expected<Handle, platform::ServiceError> register_handler(std::string_view name,
                                                                                       Handler handler) = 0;
  [[nodiscard]] virtual std::expected<void, platform::ServiceError> set_status(
      Handle handle, const platform::ServiceStatus& status) = 0;
};

[[nodiscard]] ServiceManager& system_service_manager();

// ---- Roles ----

inline constexpr std::string_view kAgentServiceName = "TolvaneAgent";
inline constexpr std::string_view kProxyServiceName = "TolvaneProxy";
inline constexpr std::string_view kUpgradeServiceName = "TolvaneIngressUpgrade";
inline constexpr std::string_view kFallbackServiceName = "TolvaneIngressFallback";

// What the process's own arguments (without the program name) say about the service: argv[1] picks the
// flags, argv[2] is CONFIG. The arguments the manager hands the service main are never consulted.
struct ServiceRole {
  std::optional<std::string> config;
  bool proxy_service = false;  // "proxy-service"
  bool upgrade = false;        // "proxy-upgrade-service"
  bool maintenance = false;    // "proxy-maintenance-service"
  bool fallback = false;       // "proxy-upgrade-fallback-service"

  [[nodiscard]] static ServiceRole from_arguments(const std::vector<std::string>& args);
  // The name the role registers under; "TolvaneAgent" for any word without a flag.
  [[nodiscard]] std::string_view service_name() const;
  // Every role with a flag is a proxy process and runs on the proxy runtime.
  [[nodiscard]] bool proxy_runtime() const { return proxy_service || upgrade || maintenance || fallback; }
  // The name of the body the role runs (a key of RoleBodies).
  [[nodiscard]] std::string_view body_name() const;
};

// A role's failure: the text logged after "Tolvane Agent service failed: ".
struct RoleError {
  std::string text;
  [[nodiscard]] const std::string& display() const { return text; }
};
using RoleResult = std::expected<void, RoleError>;

// The long-running bodies of the roles; each gets its stop future and returns when it has ended.
struct RoleBodies {
  std::function<RoleResult(AsyncRuntime&, const Config&, const std::string& endpoint, StopFuture)>
      serve_local_api;
  std::function<RoleResult(AsyncRuntime&, const std::filesystem::path& state_dir, StopFuture)> run_proxy_host;
  std::function<RoleResult(AsyncRuntime&, const std::filesystem::path& config, StopFuture)>
      run_upgrade_coordinator;
  std::function<RoleResult(AsyncRuntime&, const std::filesystem::path& preparation, StopFuture)>
      drive_upgrade_journal;
  std::function<RoleResult(AsyncRuntime&, const std::filesystem::path& manifest, StopFuture)>
      run_previous_agent;
};

// The bodies this build has; one that is not built yet fails with "<name> is not available in this build".
[[nodiscard]] const RoleBodies& built_in_role_bodies();

// What a role reaches of the host besides its bodies.
struct RoleHost {
  const RoleBodies& bodies = built_in_role_bodies();
  const host::CommandRunner& runner;
  // The running executable; the default configuration is looked up beside it.
  std::function<std::expected<std::filesystem::path, std::error_code>()> executable;
};

[[nodiscard]] std::expected<std::filesystem::path, std::error_code> running_executable();

// The body of every service: builds the role's runtime after the CONFIG check, runs the role to its end
// and shuts the runtime down before returning.
[[nodiscard]] RoleResult run_service(const ServiceRole& role, StopFuture stop, const RoleHost& host);

// Copies the default configuration to `config` when, and only when, `config` is not found.
[[nodiscard]] RoleResult seed_default_config(const std::filesystem::path& config,
                                             const std::filesystem::path& default_config);

// ---- The host ----

inline constexpr std::uint32_t kServiceWaitHintMs = 30000;
inline constexpr std::uint32_t kCallNotImplemented = 120;
inline constexpr std::string_view kServiceFailedPrefix = "Tolvane Agent service failed: ";

using RoleRunner = std::function<RoleResult(const ServiceRole& role, StopFuture stop)>;

struct ServiceHostOptions {
  std::chrono::milliseconds heartbeat_period{1000};
  std::function<void(std::string_view)> log;  // none: the process log
  // Starts the heartbeat thread; none: std::thread. A failure is the system's error.
  std::function<std::expected<std::thread, std::error_code>(std::function<void()>)> start_thread;
};

// Runs the service named by argv[1] of `args` (the process's arguments without the program name) under
// `manager` and blocks until it has stopped. The manager's failure is returned; a role's failure is the
// service's own business (its stopped report and its log line).
[[nodiscard]] std::expected<void, platform::ServiceError> dispatch_service(ServiceManager& manager,
                                                                           std::vector<std::string> args,
                                                                           RoleRunner run,
                                                                           ServiceHostOptions options = {});

// The service main the dispatcher runs on its service thread.
void service_main(ServiceManager& manager, const std::vector<std::string>& args, const RoleRunner& run,
                  const ServiceHostOptions& options);

}  // namespace tolvane::agent
