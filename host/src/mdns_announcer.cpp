/*
 * Keeps a running responder in step with the hostnames to be announced and the interfaces chosen
 * for them. The announcer's map from hostname to full service name records what has been
 * registered, and each build compares it with the wanted set and applies the difference. Changing
 * the selection discards the responder and the map, so a build must follow to announce the names
 * again.
 */
#include <algorithm>

#include <tolvane/host/mdns.hpp>

namespace tolvane::host {
namespace {

// The address parts alone: ports and scopes do not take part.
bool same_ip(const platform::SocketAddress& a, const platform::SocketAddress& b) {
  if (a.family() != b.family()) return false;
  return a.is_v4() ? a.v4_octets() == b.v4_octets() : a.v6_bytes() == b.v6_bytes();
}

}  // namespace

// Name and address are tested independently, so any selected name combines with any selected
// address. An empty list on either side matches nothing.
bool interface_selection_matches(const MdnsSelection& selection, std::string_view name,
                                 const platform::SocketAddress& address) {
  const bool name_selected =
      std::any_of(selection.names.begin(), selection.names.end(),
                  [&](const std::string& selected) { return selected == "*" || selected == name; });
  if (!name_selected) return false;
  return std::any_of(selection.addresses.begin(), selection.addresses.end(),
                     [&](const platform::SocketAddress& selected) {
                       if (selected.family() != address.family()) return false;
                       return selected.is_unspecified() || same_ip(selected, address);
                     });
}

std::string mdns_instance_name(std::string_view hostname) {
  // Repeated suffixes all go, and the remaining dots become hyphens so that the instance stays a
  // single DNS label: "app.lan.local" gives "app-lan". A bare ".local" gives an empty name, which
  // registration refuses.
  while (hostname.ends_with(".local"))
    hostname.remove_suffix(6);
  std::string instance(hostname);
  std::replace(instance.begin(), instance.end(), '.', '-');
  return instance;
}

MdnsService mdns_service_for(std::string_view hostname, const std::optional<MdnsSelection>& selection) {
  MdnsService service;
  service.instance_name = mdns_instance_name(hostname);
  service.host_name = std::string(hostname) + ".";
  service.full_name = service.instance_name + "." + std::string(kMdnsServiceType);
  service.interfaces = selection;
  return service;
}

void apply_mdns_set(MdnsAnnouncer& announcer, const std::vector<std::string>& names,
                    const std::vector<platform::SocketAddress>& addresses) {
  MdnsSelection wanted{names, addresses};
  if (announcer.selection == wanted) return;
  // Each service carries the selection it was registered with, so a new selection needs every
  // service registered afresh; clearing the map makes the next build do that.
  if (announcer.responder) announcer.responder->shutdown();
  announcer.responder.reset();
  announcer.registered.clear();
  announcer.selection = std::move(wanted);
}

std::expected<void, HostError> build_mdns_announcements(MdnsAnnouncer& announcer,
                                                        const std::set<std::string>& wanted) {
  if (registered_hostnames(announcer) == wanted) return {};
  if (wanted.empty()) {
    if (announcer.responder) announcer.responder->shutdown();
    announcer.responder.reset();
    announcer.registered.clear();
    return {};
  }
  if (!announcer.responder) {
    auto started = MdnsResponder::start(announcer.settings);
    if (!started) return std::unexpected(started.error());
    announcer.responder = std::move(*started);
  }
  // Removals come before additions because two hostnames can share a full name: replacing "a.b"
  // with "a-b" yields the instance "a-b" both times, and the responder refuses a name that is
  // still registered.
  for (auto it = announcer.registered.begin(); it != announcer.registered.end();) {
    if (wanted.contains(it->first)) {
      ++it;
      continue;
    }
    announcer.responder->unregister_service(it->second);
    it = announcer.registered.erase(it);
  }
  for (const std::string& hostname : wanted) {
    if (announcer.registered.contains(hostname)) continue;
    const MdnsService service = mdns_service_for(hostname, announcer.selection);
    if (auto registered = announcer.responder->register_service(service); !registered) {
      // Names registered before the failure stay in the map, so a later call with the same set
      // tries only the remaining ones.
      return std::unexpected(registered.error());
    }
    announcer.registered.emplace(hostname, service.full_name);
  }
  return {};
}

std::set<std::string> registered_hostnames(const MdnsAnnouncer& announcer) {
  std::set<std::string> names;
  for (const auto& [hostname, full_name] : announcer.registered)
    names.insert(hostname);
  return names;
}

}  // namespace tolvane::host
