#pragma once
// The runtime context through which the executor reaches the container backend and the host: the settings
// taken from the configuration, the wslc client, the outside-command runner and the runtime's credentials.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <tolvane/agent/lib/config.hpp>
#include <tolvane/agent/lib/memory_budget.hpp>
#include <tolvane/host/command.hpp>
#include <tolvane/host/firewall_policy.hpp>
#include <tolvane/host/probe.hpp>
#include <tolvane/host/wslc.hpp>
#include <tolvane/platform/clock.hpp>

namespace tolvane::agent {

// Held by pointer: its header brings the controller pipe's Asio types with it.
class ProxyClient;

// The part of the configuration the runtime works from, shared by both container backends.
struct RuntimeSettings {
  MemoryBudget memory_budget;
  std::optional<StaticConfig> ingress;
  std::filesystem::path state_dir;
  std::filesystem::path proxy_state_dir;
  std::string route_probe_url;
  std::chrono::milliseconds phase_deadline{std::chrono::seconds(180)};
  std::uint32_t app_cpu_millis = 2000;
  // Grows with the ports that releases' routes record (never shrinks while the runtime lives).
  PortSet allowed_ingress_ports;
  host::FirewallPolicy windows_firewall;
};

// The settings of a loaded configuration with the runtime's fixed phase deadline and CPU limit.
[[nodiscard]] RuntimeSettings runtime_settings_from_config(const Config& config);

// The 32-byte cluster key; here it salts the names of content secrets.
using SecretNamingKey = std::array<std::uint8_t, 32>;

struct RuntimeContext {
  RuntimeSettings settings;
  std::unique_ptr<host::WslcClient> wslc;
  // Runs outside programs other than wslc (`aws`); the system runner unless a caller gives another.
  const host::CommandRunner* runner = nullptr;
  // Never empty; reaches containers only as a content secret.
  std::string postgres_password;
  SecretNamingKey secret_naming_key{};
  // The wall clock for phase deadlines against the journal's stamps, the monotonic one for the gates.
  const platform::Clock* clock = &platform::system_clock();
  // Publication, drain and status calls to the proxy controller; null in a context that never routes.
  std::shared_ptr<const ProxyClient> proxy;
  // Readiness and slot-identity probes.
  host::ProbeClient probe{std::chrono::seconds(3)};
  // When the active route was last refreshed and the proxy publication last examined: each lets its
  // operation through at most once per five seconds.
  std::optional<platform::Clock::Monotonic> route_refresh_gate;
  std::optional<platform::Clock::Monotonic> publication_check_gate;

  [[nodiscard]] const host::CommandRunner& command_runner() const;
};

}  // namespace tolvane::agent
