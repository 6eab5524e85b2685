/*
 * Ties the JSON body of an edit to Change: the table in json_kind pairs each key with a member,
 * and parse_change lets json::from_json read the bytes by it.
 */
#include <tolvane/agent/lib/config_json.hpp>
#include <tolvane/agent/network_config/network_change.hpp>
#include <tolvane/json/record.hpp>

namespace tolvane::agent {

// Bind addresses are the configuration's IP addresses, read with the configuration's kind.
constexpr auto json_kind(std::type_identity<Change>) {
  using json::Presence;
  // Only listen_enabled is marked Defaulted, so a body without it keeps the member's initial
  // value, true.
  return json::record("Change", json::Unknown::Refuse, json::field("revision", &Change::revision),
                      json::field("listen_enabled", &Change::listen_enabled, Presence::Defaulted),
                      json::field("bind_addresses", &Change::bind_addresses),
                      json::field("mdns_interfaces", &Change::mdns_interfaces));
}

json::Result<Change> parse_change(std::string_view bytes) {
  return json::from_json<Change>(bytes);
}

}  // namespace tolvane::agent
