#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include <tolvane/agent/lib/config.hpp>
#include <tolvane/agent/lib/config_json.hpp>
#include <tolvane/host/error.hpp>
#include <tolvane/host/file_io.hpp>
#include <tolvane/host/host_resources.hpp>
#include <tolvane/platform/path.hpp>
#include <tolvane/proxy/validate.hpp>

namespace tolvane::agent {
namespace {

namespace path = platform::path;

// The operating system's reason and the file it was about, as the operator must find it.
ConfigError io_error(std::string reason, const std::filesystem::path& file) {
  return ConfigError{ConfigError::Kind::Io, std::move(reason) + ": " + file.string()};
}

ConfigError io_error(int error_number, const std::filesystem::path& file) {
  return io_error(host::HostError::from_errno(error_number).message, file);
}

std::expected<std::string, ConfigError> read_whole_file(const std::filesystem::path& file) {
  auto bytes = host::read_file_if_exists(file);
  if (!bytes) return std::unexpected(io_error(bytes.error().message, file));
  if (!*bytes) return std::unexpected(io_error(ENOENT, file));
  return std::move(**bytes);
}

// Absolute and without a ".." component, judged on the text as written.
bool absolute_nontraversing(std::string_view text) {
  return path::is_absolute(text) && !path::has_parent_component(text);
}

bool proxy_state_dir_separate(const Config& config, std::string_view proxy_dir) {
  const std::string& state = config.state_dir.native();
  return absolute_nontraversing(proxy_dir) && !path::lies_inside(proxy_dir, state) &&
         !path::lies_inside(state, proxy_dir) && !path::lies_inside(config.credentials.native(), proxy_dir) &&
         !path::lies_inside(config.database.native(), proxy_dir);
}

}  // namespace

std::expected<void, ApplianceError> validate_network_settings(const StaticConfig& settings) {
  const auto collides = [&](std::uint16_t port) {
    return port == 0 || port == settings.probe_port || port == settings.tunnel_port;
  };
  if (settings.probe_port == 0 || settings.tunnel_port == 0 || settings.probe_port == settings.tunnel_port ||
      std::any_of(settings.ports.begin(), settings.ports.end(), collides)) {
    return std::unexpected(ApplianceError::invalid("invalid or colliding ingress ports"));
  }
  const std::set<IpAddress> distinct(settings.bind_addresses.begin(), settings.bind_addresses.end());
  if (distinct.size() != settings.bind_addresses.size()) {
    return std::unexpected(ApplianceError::invalid("duplicate proxy bind address"));
  }
  // The proxy's own check of a snapshot that holds nothing but these settings' tuning; its message is
  // not passed on.
  proxy::Snapshot snapshot;
  snapshot.tuning = settings.tuning;
  if (!proxy::validate_snapshot_checked(snapshot)) {
    return std::unexpected(ApplianceError::invalid("invalid proxy resource or timeout settings"));
  }
  return {};
}

std::expected<Config, ConfigError> load_config(const std::filesystem::path& file) {
  return load_config(file, [](const std::filesystem::path& state_dir) {
    return host::host_resources(state_dir).total_memory_bytes;
  });
}

std::expected<Config, ConfigError> load_config(
    const std::filesystem::path& file,
    const std::function<std::int64_t(const std::filesystem::path&)>& host_memory) {
  // 1. The whole file, without a size limit.
  auto bytes = read_whole_file(file);
  if (!bytes) return std::unexpected(bytes.error());

  // 2. The record.
  auto parsed = parse_config(*bytes);
  if (!parsed) return std::unexpected(ConfigError{ConfigError::Kind::Json, parsed.error().display()});
  Config config = std::move(*parsed);

  // 3. Where the file really is.
  char resolved[PATH_MAX];
  if (::realpath(file.c_str(), resolved) == nullptr) return std::unexpected(io_error(errno, file));
  config.config_path = resolved;

  // 4. The upgrade marker.
  if (config.proxy_upgrade_pending && !absolute_nontraversing(config.proxy_upgrade_pending->native())) {
    return std::unexpected(
        ConfigError::message("proxy_upgrade_pending must be an absolute nontraversing path"));
  }

  // 5. The firewall policy.
  if (const auto message = host::validate_firewall_policy(config.windows_firewall)) {
    return std::unexpected(ConfigError::message(std::string(*message)));
  }

  // 6. The proxy's state must not overlap the agent's state and credentials.
  if (config.proxy_state_dir && !proxy_state_dir_separate(config, config.proxy_state_dir->native())) {
    return std::unexpected(ConfigError::message(
        "proxy_state_dir must be absolute and separate from agent state and credentials"));
  }

  // 7. The control-plane identity.
  if (!config.endpoint.starts_with("https://") || config.tls_domain.empty() || config.appliance.empty()) {
    return std::unexpected(ConfigError::message("HTTPS endpoint and appliance identity required"));
  }

  // 8. The slot probe ports.
  const std::uint16_t probe_a = config.slot_probe_ports[0];
  const std::uint16_t probe_b = config.slot_probe_ports[1];
  if (probe_a == probe_b || probe_a == 0 || probe_b == 0) {
    return std::unexpected(ConfigError::message("slot probe ports must be distinct and nonzero"));
  }

  // 9. The proxy's static settings against the agent's routing settings.
  if (config.ingress) {
    const StaticConfig& ingress = *config.ingress;
    if (auto valid = validate_network_settings(ingress); !valid) {
      return std::unexpected(ConfigError::from(valid.error()));
    }
    for (const std::uint16_t port : config.slot_probe_ports) {
      if (ingress.ports.contains(port) || port == ingress.probe_port || port == ingress.tunnel_port) {
        return std::unexpected(ConfigError::message("slot probe ports collide with proxy listeners"));
      }
    }
    const std::string probe_url = "http://127.0.0.1:" + std::to_string(ingress.probe_port) + "/readyz";
    if (ingress.ports != config.allowed_ingress_ports || config.route_probe_url != probe_url) {
      return std::unexpected(
          ConfigError::message("proxy capabilities must match agent routing configuration"));
    }
  }

  // 10. The host's memory, measured on the drive of the state directory.
  const std::int64_t host_bytes = host_memory(config.state_dir);
  if (host_bytes <= 0) {
    return std::unexpected(
        ConfigError::from(ApplianceError::invalid("cannot detect host RAM for memory budget")));
  }

  // 11. The memory budget, with limits.json beside the file.
  auto budget = compute_memory_budget(config.config_path, static_cast<std::uint64_t>(host_bytes));
  if (!budget) return std::unexpected(ConfigError::from(budget.error()));
  config.memory_budget = *budget;

  // 12. Swap limits are a feature of Linux Podman hosts.
  if (config.memory_budget.has_swap_limit()) {
    return std::unexpected(
        ConfigError::message("explicit swap limits are supported on Linux Podman hosts only"));
  }
  return config;
}

}  // namespace tolvane::agent
