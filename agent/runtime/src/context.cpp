/*
 * Copies the runtime's share of the configuration into its settings and picks the command runner a
 * context works with.
 */
#include <tolvane/agent/runtime/context.hpp>

namespace tolvane::agent {

RuntimeSettings runtime_settings_from_config(const Config& config) {
  RuntimeSettings settings;
  settings.memory_budget = config.memory_budget;
  settings.ingress = config.ingress;
  settings.state_dir = config.state_dir;
  settings.proxy_state_dir = proxy_state_dir(config);
  settings.route_probe_url = config.route_probe_url;
  settings.allowed_ingress_ports = config.allowed_ingress_ports;
  settings.windows_firewall = config.windows_firewall;
  return settings;
}

const host::CommandRunner& RuntimeContext::command_runner() const {
  static const host::SystemCommandRunner kSystemRunner;
  // A runner set in the context wins; contexts without one share this single static instance, so
  // the reference outlives the context.
  return runner != nullptr ? *runner : kSystemRunner;
}

}  // namespace tolvane::agent
