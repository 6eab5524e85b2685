/*
 * Converts the agent's configuration between JSON text and a Config, creates the first
 * configuration file, and answers path questions from a loaded Config. The default document is
 * assembled as a plain JSON value without going through Config, so a changed key has to be changed
 * here as well. Creating the file is the one step that takes the configuration lock and writes to
 * disk; the marker checks just look at the file system.
 */
#include <cerrno>

#include <sys/stat.h>

#include <tolvane/agent/lib/config.hpp>
#include <tolvane/agent/lib/config_json.hpp>
#include <tolvane/agent/lib/config_lock.hpp>
#include <tolvane/host/atomic_file.hpp>
#include <tolvane/platform/path.hpp>
#include <tolvane/platform/socket_address.hpp>

namespace tolvane::agent {

// The result is rebuilt from the parsed address and not copied from the input, so different
// spellings of one IPv6 address give the same text. IPv4 is tried first.
std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  if (const auto v4 = platform::parse_ipv4(text)) {
    const auto& o = *v4;
    return IpAddress{std::to_string(o[0]) + "." + std::to_string(o[1]) + "." + std::to_string(o[2]) + "." +
                     std::to_string(o[3])};
  }
  if (const auto v6 = platform::parse_ipv6(text)) return IpAddress{platform::format_ipv6(*v6)};
  return std::nullopt;
}

json::Result<Config> parse_config(std::string_view text) {
  return json::from_json<Config>(text);
}

json::Result<std::string> serialize_config(const Config& config) {
  return json::to_json_pretty(config);
}

json::Result<json::Value> config_to_json_value(const Config& config) {
  return json::to_value(config);
}

std::string default_config_text() {
  using json::Array;
  using json::Object;
  using json::Value;
  const std::string host(kDefaultControlPlaneHost);
  Object ingress;
  ingress["mdns_interfaces"] = Array{"*"};
  ingress["ports"] = Array{80u, 443u};
  ingress["probe_port"] = 9080u;
  // The probe port, 9080, is repeated inside `route_probe_url` below; change both together.
  ingress["tunnel_port"] = 9081u;
  Object firewall;
  firewall["profiles"] = Array{"Domain", "Private"};
  firewall["remote_addresses"] = Array{"Any"};
  Object document;
  document["allowed_ingress_ports"] = Array{80u, 443u};
  document["appliance"] = "platform";
  document["cluster_id"] = "unconfigured";
  document["credentials"] = R"(C:\ProgramData\TolvaneAgent\identity.json)";
  document["database"] = R"(C:\ProgramData\TolvaneAgent\state.db)";
  document["endpoint"] = "https://" + host;
  document["ingress"] = std::move(ingress);
  document["proxy_state_dir"] = R"(C:\ProgramData\TolvaneProxy)";
  document["route_hostname"] = "localhost";
  document["route_path"] = R"(C:\ProgramData\TolvaneAgent\state\proxy\dynamic\appliance.yaml)";
  document["route_probe_url"] = "http://127.0.0.1:9080/readyz";
  document["state_dir"] = R"(C:\ProgramData\TolvaneAgent\state)";
  document["tls_domain"] = host;
  document["windows_firewall"] = std::move(firewall);
  return json::write_json_value(Value(std::move(document)));
}

std::expected<void, ConfigError> write_default_config(const std::filesystem::path& path) {
  // Held until return, so that no other holder of this lock can create the file between the check
  // and the write.
  const auto held = lock_config_file();
  // Anything at the path, even an empty file or a directory, is an existing configuration.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0)
    return std::unexpected(ConfigError::message("configuration already exists"));
  if (auto written = host::write_file_atomic(path, default_config_text()); !written) {
    return std::unexpected(ConfigError{ConfigError::Kind::Io, written.error().display()});
  }
  return {};
}

std::filesystem::path proxy_state_dir(const Config& config) {
  if (config.proxy_state_dir) return *config.proxy_state_dir;
  // Without an explicit setting, a state directory of `/x/state` gives `/x/state/proxy`.
  return std::filesystem::path(platform::path::join(config.state_dir.native(), "proxy"));
}

std::expected<bool, int> marker_present(const std::filesystem::path& marker) {
  struct stat st {};
  // `lstat` does not follow links, so a marker that is a dangling symbolic link still counts as
  // present.
  if (::lstat(marker.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(errno);
}

bool upgrade_pending_present(const Config& config) {
  if (!config.proxy_upgrade_pending) return false;
  // A marker that cannot be examined, for example for lack of permission, counts as a pending
  // upgrade; just a definite ENOENT gives false.
  return marker_present(*config.proxy_upgrade_pending).value_or(true);
}

}  // namespace tolvane::agent
