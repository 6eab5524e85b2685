/*
 * Shows the ingress network settings and saves edits to them in the configuration file. Both paths
 * reduce a configuration to the same three-key JSON object, and a difference between the running
 * object and the saved one is what "restart required" means. An edit passes its checks in a fixed
 * order, under the configuration lock from the read onwards, and the file is written only after
 * the last check. The revision that the view hands out is the hash of the file's bytes; an edit
 * must bring it back, so a change made in between is noticed.
 */
#include <algorithm>
#include <array>
#include <cerrno>
#include <set>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <sys/stat.h>

#include <tolvane/agent/lib/code_points.hpp>
#include <tolvane/agent/lib/config_lock.hpp>
#include <tolvane/agent/network_config/network_change.hpp>
#include <tolvane/agent/network_config/network_settings.hpp>
#include <tolvane/host/atomic_file.hpp>
#include <tolvane/host/file_io.hpp>
#include <tolvane/platform/log.hpp>
#include <tolvane/platform/path.hpp>
#include <tolvane/platform/sha256.hpp>
#include <tolvane/platform/socket_address.hpp>

namespace tolvane::agent {
namespace {

using Code = SettingsStatus::Code;

constexpr std::string_view kInternalMessage = "local operation failed; inspect agent diagnostics";
// Upper limit on the names in one edit, checked before any name is compared with the host's list.
constexpr std::size_t kMaxMdnsNames = 64;

std::unexpected<SettingsStatus> refuse(Code code, std::string_view message) {
  return std::unexpected(SettingsStatus{code, std::string(message)});
}

// The detail goes to the agent's log only; the client is told where to look.
std::unexpected<SettingsStatus> internal(std::string_view detail) {
  platform::log_message(fmt::format("network settings edit failed: {}", detail));
  return refuse(Code::Internal, kInternalMessage);
}

// The keys serve three uses: the view, the comparison of running with saved settings, and the
// write into the file's ingress object. They must therefore stay the names the configuration file
// uses.
json::Value settings_object(const StaticConfig& ingress) {
  json::Array addresses;
  for (const IpAddress& address : ingress.bind_addresses)
    addresses.emplace_back(address.text);
  json::Array names;
  for (const std::string& name : ingress.mdns_interfaces)
    names.emplace_back(name);
  json::Object object;
  object.emplace("bind_addresses", std::move(addresses));
  object.emplace("listen_enabled", ingress.listen_enabled);
  object.emplace("mdns_interfaces", std::move(names));
  return json::Value(std::move(object));
}

// Whether something exists at `path`; a failure to look for another reason than its absence counts as
// existing, so that a marker that cannot be examined still holds the edit back.
bool marker_present(const std::filesystem::path& path) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link whose target is gone still counts as a marker.
  if (::lstat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR;
}

bool setup_or_migration_pending(const Config& running) {
  // A configuration path with no directory part gives the current directory.
  const std::string config_dir(platform::path::parent(running.config_path.native()).value_or("."));
  const std::array<std::string, 3> markers = {
      platform::path::join(platform::path::join(config_dir, "proxy-upgrade"), "pending"),
      platform::path::join(platform::path::join(running.state_dir.native(), "proxy-upgrade"), "pending"),
      platform::path::join(running.state_dir.native(), "setup-in-progress"),
  };
  if (std::any_of(markers.begin(), markers.end(),
                  [](const std::string& marker) { return marker_present(marker); })) {
    // One marker is enough. They are looked for beside the configuration file as well as in the
    // state directory, which may be different places.
    return true;
  }
  // The configuration may name one more marker path; without it this part is false.
  return running.proxy_upgrade_pending && marker_present(*running.proxy_upgrade_pending);
}

// An address of the change in bytes and family, for comparing it with the host's addresses.
std::optional<platform::SocketAddress> socket_address_of(const IpAddress& address) {
  // IPv4 is tried first, then IPv6; text that is neither gives nullopt. The port is 0 because the
  // change names addresses only.
  if (auto v4 = platform::parse_ipv4(address.text)) return platform::SocketAddress::v4(*v4, 0);
  if (auto v6 = platform::parse_ipv6(address.text)) return platform::SocketAddress::v6(*v6, 0);
  return std::nullopt;
}

bool bind_addresses_on_host(const std::vector<IpAddress>& addresses,
                            const std::vector<platform::InterfaceAddress>& host) {
  // An empty list passes, since all_of holds for no elements; whether it is acceptable is left to
  // the later validation.
  return std::all_of(addresses.begin(), addresses.end(), [&](const IpAddress& text) {
    const auto address = socket_address_of(text);
    if (!address || address->is_multicast()) return false;
    if (address->is_unspecified()) return true;
    return std::any_of(host.begin(), host.end(),
                       [&](const platform::InterfaceAddress& entry) { return entry.address == *address; });
  });
}

bool has_control_character(std::string_view name) {
  // Covers the codes below 32, DEL and the range up to 159. The test is on code points, not bytes:
  // É is 201 and passes, although its second UTF-8 byte, 0x89, is 137 and would be refused in a
  // bytewise test.
  return any_code_point(name, [](std::int32_t c) { return c < 32 || (c >= 127 && c <= 159); });
}

bool mdns_names_on_host(const std::vector<std::string>& names,
                        const std::vector<platform::InterfaceAddress>& host) {
  if (names.size() > kMaxMdnsNames) return false;
  return std::all_of(names.begin(), names.end(), [&](const std::string& name) {
    if (name.empty() || has_control_character(name)) return false;
    // The automatic choice is no interface name, so it skips the search. Whether it stands alone
    // is checked in mdns_names_distinct.
    if (name == "*") return true;
    return std::any_of(host.begin(), host.end(),
                       [&](const platform::InterfaceAddress& entry) { return entry.name == name; });
  });
}

// {"eth0", "eth0"} fails because the set has one element and the list two; {"*", "eth0"} is
// distinct but fails on the second rule; {"*"} alone and an empty list pass.
bool mdns_names_distinct(const std::vector<std::string>& names) {
  const std::set<std::string> distinct(names.begin(), names.end());
  if (distinct.size() != names.size()) return false;
  return names.size() == 1 || !distinct.contains("*");
}

bool mixes_wildcard_and_specific(const std::vector<IpAddress>& addresses) {
  bool v4_wildcard = false, v4_specific = false, v6_wildcard = false, v6_specific = false;
  for (const IpAddress& text : addresses) {
    const auto address = socket_address_of(text);
    if (!address) continue;
    // Binds to one of the four flags by family and kind, so the assignment below sets just that
    // one.
    bool& seen = address->is_v4() ? (address->is_unspecified() ? v4_wildcard : v4_specific)
                                  : (address->is_unspecified() ? v6_wildcard : v6_specific);
    seen = true;
  }
  return (v4_wildcard && v4_specific) || (v6_wildcard && v6_specific);
}

json::Value edit_answer(bool restart_required) {
  json::Object object;
  object.emplace("restart_required", restart_required);
  object.emplace("saved", true);
  return json::Value(std::move(object));
}

}  // namespace

std::string config_revision(std::string_view text) {
  return platform::sha256_hex(text);
}

json::Value network_settings_value(const Config& config) {
  // Null differs from every settings object, so adding or removing the ingress in the file also
  // shows up as a required restart.
  if (!config.ingress) return json::Value();
  return settings_object(*config.ingress);
}

json::Value network_settings_view(const Config& running, const InterfaceLister& interfaces) {
  json::Object view;
  const json::Value running_settings = network_settings_value(running);
  view.emplace("running", running_settings);
  // Set early so that the key is present even when the saved file cannot be used and the function
  // returns before the comparison.
  view.emplace("restart_required", false);

  json::Array entries;
  if (auto host = interfaces()) {
    for (const platform::InterfaceAddress& entry : *host) {
      json::Object object;
      object.emplace("address", entry.address.address_text());
      object.emplace("loopback", entry.address.is_loopback());
      object.emplace("name", entry.name);
      entries.emplace_back(std::move(object));
    }
  } else {
    // The view carries on with an empty interface list and a general message; the cause goes to
    // the log.
    platform::log_message(fmt::format("network settings: host interfaces: {}", host.error().message));
    view.emplace("interface_error", "Host interfaces could not be enumerated");
  }
  view.emplace("interfaces", std::move(entries));

  auto bytes = host::read_file_if_exists(running.config_path);
  std::optional<Config> saved;
  if (bytes && *bytes) {
    if (auto parsed = parse_config(**bytes)) saved = std::move(*parsed);
  }
  // An unreadable, absent or unparsable file ends here alike. The view then has no "revision" and
  // no "saved", and "restart_required" stays false.
  if (!saved) {
    view.emplace("error", "Saved configuration is unavailable; editing is disabled");
    return json::Value(std::move(view));
  }
  const json::Value saved_settings = network_settings_value(*saved);
  // emplace would leave the false stored above in place, so the value has to be assigned over it.
  view.insert_or_assign("restart_required", saved_settings != running_settings);
  // Hashes the same bytes that were parsed, so the revision belongs to the settings shown even if
  // the file changes meanwhile.
  view.emplace("revision", config_revision(**bytes));
  view.emplace("saved", saved_settings);
  return json::Value(std::move(view));
}

std::expected<json::Value, SettingsStatus> apply_network_settings(const Config& running,
                                                                  std::string_view body,
                                                                  const InterfaceLister& interfaces) {
  // 1. The size before anything is parsed.
  if (body.size() > kMaxSettingsChangeBytes) {
    return refuse(Code::InvalidArgument, "network settings are too large");
  }
  // 2. The change.
  auto change = parse_change(body);
  if (!change) return refuse(Code::InvalidArgument, "invalid network settings");
  // 3. Setup and ingress migration own the file while they run.
  if (setup_or_migration_pending(running)) {
    return refuse(Code::FailedPrecondition,
                  "finish setup or ingress migration before editing network settings");
  }

  // From the read to the write no other writer of the file may run, or its edit would be lost.
  const auto held = lock_config_file();

  // 4. The file, read once: these bytes give the record, the revision and the value written back.
  auto read = host::read_file_if_exists(running.config_path);
  if (!read)
    return internal(fmt::format("reading {}: {}", running.config_path.native(), read.error().message));
  if (!*read) return internal(fmt::format("reading {}: file does not exist", running.config_path.native()));
  const std::string& text = **read;
  auto parsed = parse_config(text);
  if (!parsed)
    return internal(fmt::format("parsing {}: {}", running.config_path.native(), parsed.error().display()));
  // A working copy of the file's settings: the edit is applied to it and validated there before
  // the file is touched.
  Config saved = std::move(*parsed);
  if (!saved.ingress) return refuse(Code::FailedPrecondition, "host ingress is not configured");
  const json::Value running_settings = network_settings_value(running);

  // 5. Nothing to save; the revision does not matter then.
  StaticConfig& ingress = *saved.ingress;
  // The lists are compared in order, so the same addresses in another order count as a change.
  if (change->listen_enabled == ingress.listen_enabled && change->bind_addresses == ingress.bind_addresses &&
      change->mdns_interfaces == ingress.mdns_interfaces) {
    // A restart can be due even though nothing is written: if the agent runs with listening on and
    // the file already says off, an edit to off answers true.
    return edit_answer(network_settings_value(saved) != running_settings);
  }
  // 6. The file the client last saw.
  if (change->revision != config_revision(text)) {
    // Under the lock, a match means the edit was based on exactly the bytes about to be replaced.
    return refuse(Code::FailedPrecondition, "configuration changed; refresh and review your changes");
  }
  // 7. The host's interfaces.
  auto host = interfaces();
  if (!host) return internal(fmt::format("host interfaces: {}", host.error().message));
  // 8. Bind addresses.
  if (!bind_addresses_on_host(change->bind_addresses, *host)) {
    return refuse(Code::InvalidArgument, "bind addresses must be host IP addresses or wildcard addresses");
  }
  // 9. mDNS interface names.
  if (!mdns_names_on_host(change->mdns_interfaces, *host)) {
    return refuse(Code::InvalidArgument,
                  "select mDNS interface names from the host interface list, or * for automatic");
  }
  // 10. Distinct names, automatic alone.
  if (!mdns_names_distinct(change->mdns_interfaces)) {
    return refuse(Code::InvalidArgument, "use automatic (*) alone or distinct interface names");
  }
  // 11. The proxy's own checks of the new settings.
  ingress.listen_enabled = change->listen_enabled;
  ingress.bind_addresses = change->bind_addresses;
  ingress.mdns_interfaces = change->mdns_interfaces;
  // Validation sees the complete new settings, with the three values already in place, because it
  // checks the ingress as a whole.
  if (auto valid = validate_network_settings(ingress); !valid) {
    return refuse(Code::InvalidArgument, valid.error().display());
  }
  // 12. A wildcard already covers every specific address of its family.
  if (mixes_wildcard_and_specific(change->bind_addresses)) {
    return refuse(Code::InvalidArgument,
                  "do not mix wildcard and specific bind addresses of the same family");
  }
  // 13. The file rewritten with only these three keys changed; keys the agent does not know stay.
  auto document = json::parse(text);
  // The text is parsed again as plain JSON because Config holds only what the agent knows; writing
  // from it would lose the other keys.
  if (!document)
    return internal(fmt::format("parsing {}: {}", running.config_path.native(), document.error().display()));
  json::Value* file_ingress = document->find("ingress");
  if (file_ingress == nullptr || file_ingress->as_object() == nullptr) {
    return internal(fmt::format("{}: ingress is not an object", running.config_path.native()));
  }
  // Also used for the answer: an edit that brings the file back to the running values reports that
  // no restart is required.
  const json::Value new_settings = settings_object(ingress);
  for (const auto& [key, value] : *new_settings.as_object())
    (*file_ingress)[key] = value;
  if (auto written = host::write_file_atomic(running.config_path, json::write_json_value(*document));
      !written) {
    return internal(fmt::format("writing {}: {}", running.config_path.native(), written.error().display()));
  }
  // 14.
  return edit_answer(new_settings != running_settings);
}

}  // namespace tolvane::agent
