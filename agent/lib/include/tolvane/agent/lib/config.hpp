#pragma once
// The agent's configuration file: the record `Config`, its JSON form and defaults, the default file written
// by `init-config`, the two ways the record is written back, and its loading with every check
// (`load_config`).

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <tolvane/agent/lib/config_error.hpp>
#include <tolvane/agent/lib/endpoint_defaults.hpp>
#include <tolvane/agent/lib/memory_budget.hpp>
#include <tolvane/host/firewall_policy.hpp>
#include <tolvane/json/record.hpp>
#include <tolvane/proxy/tuning.hpp>

namespace tolvane::agent {

// An IP address held in its standard text form (dotted IPv4, RFC 5952 IPv6), so that two spellings of one
// address compare equal.
struct IpAddress {
  std::string text;
  auto operator<=>(const IpAddress&) const = default;
  // None when `text` is not an IPv4 or IPv6 address (no brackets, zone or blanks).
  [[nodiscard]] static std::optional<IpAddress> parse(std::string_view text);
};

// An array of ports read as an ordered set: repeated values merge, and it is written in ascending order.
struct PortSet : std::set<std::uint16_t> {
  using std::set<std::uint16_t>::set;
};

// Exactly two ports: the readiness probe ports of app-a and app-b.
struct PortPair : std::array<std::uint16_t, 2> {};

// The static settings of the agent's own ingress proxy (the `ingress` section).
struct StaticConfig {
  PortSet ports;
  std::uint16_t probe_port = 9080;
  std::uint16_t tunnel_port = 9081;
  std::vector<IpAddress> bind_addresses;
  bool listen_enabled = true;
  std::vector<std::string> mdns_interfaces = {"*"};
  proxy::Tuning tuning;
  bool operator==(const StaticConfig&) const = default;
};

inline constexpr PortPair kDefaultSlotProbePorts = {9182, 9183};

struct Config {
  std::string endpoint;
  std::string tls_domain;
  std::string cluster_id;
  std::string appliance;
  std::filesystem::path credentials;
  std::filesystem::path database;
  std::filesystem::path state_dir;
  std::optional<std::filesystem::path> proxy_state_dir;
  std::optional<std::filesystem::path> proxy_upgrade_pending;
  host::FirewallPolicy windows_firewall;
  std::filesystem::path quadlet_dir;
  std::filesystem::path systemd_dir;
  PortPair slot_probe_ports = kDefaultSlotProbePorts;
  std::filesystem::path route_path;
  std::string route_probe_url;
  std::string route_hostname;
  PortSet allowed_ingress_ports;
  std::optional<StaticConfig> ingress;

  // Not part of the file: filled by load_config.
  MemoryBudget memory_budget;
  std::filesystem::path config_path;  // canonical absolute path of the loaded file
};

// The host of the built-in control-plane endpoint, written behind "https://" into `endpoint`, and alone
// into `tls_domain`, by init-config: the same value Setup and the console start from.
static_assert(kDefaultControlPlaneEndpoint.starts_with("https://"));
inline constexpr std::string_view kDefaultControlPlaneHost = kDefaultControlPlaneEndpoint.substr(8);

// Reads the file's text as a Config (the JSON rules only; load_config adds the checks).
[[nodiscard]] json::Result<Config> parse_config(std::string_view text);

// The record as pretty JSON, its 18 keys in their declared order. Fails only for a path that is not UTF-8.
[[nodiscard]] json::Result<std::string> serialize_config(const Config& config);
// The same keys and values as a free JSON value.
[[nodiscard]] json::Result<json::Value> config_to_json_value(const Config& config);

// The init-config template: the built-in default document, keys sorted at every level, no final line feed.
[[nodiscard]] std::string default_config_text();
// Writes the template to `path` unless anything exists there ("configuration already exists").
[[nodiscard]] std::expected<void, ConfigError> write_default_config(const std::filesystem::path& path);

// The configured proxy state directory, else `state_dir` joined with "proxy".
[[nodiscard]] std::filesystem::path proxy_state_dir(const Config& config);

// Whether an upgrade marker file exists. The name itself is examined, not what a link at it points to.
// Not found (also a missing directory on the way) is absent; any other failure to examine it is its errno,
// which each caller must weigh (a start gate refuses, the proxy host counts the marker as present).
[[nodiscard]] std::expected<bool, int> marker_present(const std::filesystem::path& marker);

// Whether the proxy upgrade marker exists; true also when it cannot be examined for a reason other than
// its absence, so that a pending upgrade is never missed.
[[nodiscard]] bool upgrade_pending_present(const Config& config);

// Reads and checks the configuration file at `path` and computes its memory budget.
[[nodiscard]] std::expected<Config, ConfigError> load_config(const std::filesystem::path& path);

// The same with the host's memory given by the caller (the load above asks host_resources for it).
[[nodiscard]] std::expected<Config, ConfigError> load_config(
    const std::filesystem::path& path,
    const std::function<std::int64_t(const std::filesystem::path&)>& host_memory);

// The checks of the ingress settings that the proxy would apply: ports, bind addresses and tuning limits.
[[nodiscard]] std::expected<void, ApplianceError> validate_network_settings(const StaticConfig& settings);

}  // namespace tolvane::agent
