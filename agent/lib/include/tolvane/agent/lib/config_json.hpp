/*
 * Maps the configuration records to and from JSON. The kinds hold no state: `read` pulls tokens
 * from an input into a caller's object, `write` pushes the object to an output, and the first
 * error met is returned at once. The `json_kind` overloads tie a C++ type to its kind, and the
 * record tables at the end name the members whose own kinds then do the work, from `Config` down
 * to `StaticConfig` and the firewall policy. Only the form of a value is judged here; the wider
 * checks belong to `load_config`.
 */
#pragma once
// The JSON field tables of the configuration records, for the code that reads or writes them.

#include <array>
#include <cstdint>
#include <set>
#include <string>

#include <tolvane/agent/lib/config.hpp>
#include <tolvane/json/record.hpp>

namespace tolvane::agent {

// An array read as an ordered set: repeated values merge; written in ascending order.
template <class Set>
struct SetKind {
  using T = typename Set::value_type;
  [[nodiscard]] std::string expecting() const { return "a sequence"; }
  [[nodiscard]] json::Result<void> read(json::Input& in, Set& out) const {
    std::vector<T> values;
    // Reading into a separate vector first keeps `out` as it was when an element fails.
    if (auto r = json::kind_of<std::vector<T>>().read(in, values); !r) return r;
    // The set may come in holding defaults. Without this, reading ["Public"] over {"Domain",
    // "Private"} would give three profiles instead of one.
    out.clear();
    out.insert(values.begin(), values.end());
    return {};
  }
  [[nodiscard]] json::Result<void> write(json::Output& out, const Set& value) const {
    out.begin_array();
    for (const auto& v : value) {
      if (auto r = json::kind_of<T>().write(out, v); !r) return r;
    }
    out.end_array();
    return {};
  }
};

// `PortSet` is a type of this namespace, so argument-dependent lookup on its `type_identity` finds
// this overload; a bare `std::set<std::uint16_t>` would not lead here.
constexpr SetKind<PortSet> json_kind(std::type_identity<PortSet>) {
  return {};
}

// Exactly two port numbers: fewer is an "invalid length" error, a third value "trailing characters".
struct PortPairKind {
  [[nodiscard]] std::string expecting() const { return "an array of length 2"; }
  [[nodiscard]] json::Result<void> read(json::Input& in, PortPair& out) const {
    auto token = in.peek();
    if (!token) return std::unexpected(std::move(token.error()));
    // Checked before the array is opened, so that a wrong token is reported together with the
    // expected shape.
    if (*token != json::Token::Array) return std::unexpected(in.invalid_type(expecting()));
    if (auto r = in.begin_array(); !r) return r;
    // For [9182] the second pass finds no element and reports "invalid length 1, expected an array
    // of length 2". `out[0]` is already overwritten by then, so a caller must not use `out` after
    // an error.
    for (std::size_t i = 0; i < 2; ++i) {
      auto more = in.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more)
        return std::unexpected(in.error("invalid length " + std::to_string(i) + ", expected " + expecting()));
      if (auto r = json::kind_of<std::uint16_t>().read(in, out[i]); !r) return r;
    }
    return in.end_array();
  }
  [[nodiscard]] json::Result<void> write(json::Output& out, const PortPair& value) const {
    out.begin_array();
    // Position carries meaning, so the pair is written as held and not sorted as a `PortSet` is.
    out.u64(value[0]);
    out.u64(value[1]);
    out.end_array();
    return {};
  }
};

constexpr PortPairKind json_kind(std::type_identity<PortPair>) {
  return {};
}

struct IpAddressKind {
  [[nodiscard]] std::string expecting() const { return "IP address"; }
  [[nodiscard]] json::Result<void> read(json::Input& in, IpAddress& out) const {
    auto token = in.peek();
    if (!token) return std::unexpected(std::move(token.error()));
    if (*token != json::Token::String) return std::unexpected(in.invalid_type(expecting()));
    auto text = in.read_string();
    if (!text) return std::unexpected(std::move(text.error()));
    // Parsing also normalises: "2001:DB8:0::1" is held, and later written, as "2001:db8::1".
    auto address = IpAddress::parse(*text);
    if (!address) return std::unexpected(in.error("invalid IP address syntax"));
    out = std::move(*address);
    return {};
  }
  [[nodiscard]] json::Result<void> write(json::Output& out, const IpAddress& value) const {
    out.string(value.text);
    return {};
  }
};

constexpr IpAddressKind json_kind(std::type_identity<IpAddress>) {
  return {};
}

struct TextSet : std::set<std::string> {
  using std::set<std::string>::set;
};
constexpr SetKind<TextSet> json_kind(std::type_identity<TextSet>) {
  return {};
}

// The firewall policy's JSON form, member for member.
struct FirewallPolicyFields {
  TextSet profiles = {"Domain", "Private"};
  TextSet remote_addresses = {"Any"};
};

constexpr auto json_kind(std::type_identity<FirewallPolicyFields>) {
  constexpr auto kD = json::Presence::Defaulted;
  // An unknown key is an error, so a misspelt "profile" is refused instead of silently leaving the
  // default profiles in force.
  return json::record<FirewallPolicyFields>(
      "FirewallPolicy", json::Unknown::Refuse, json::field("profiles", &FirewallPolicyFields::profiles, kD),
      json::field("remote_addresses", &FirewallPolicyFields::remote_addresses, kD));
}

}  // namespace tolvane::agent

namespace tolvane::host {

// The policy lives in host/, which knows nothing of JSON; the configuration reads and writes it.
struct FirewallPolicyKind {
  [[nodiscard]] std::string expecting() const { return "struct FirewallPolicy"; }
  [[nodiscard]] json::Result<void> read(json::Input& in, FirewallPolicy& out) const {
    // Starts from the defaults, not from what `out` holds: a section with only "profiles" gets
    // {"Any"} as its remote addresses. `out` changes only once the whole section has been read.
    agent::FirewallPolicyFields fields;
    if (auto r = json::kind_of<agent::FirewallPolicyFields>().read(in, fields); !r) return r;
    out.profiles = std::move(fields.profiles);
    out.remote_addresses = std::move(fields.remote_addresses);
    return {};
  }
  [[nodiscard]] json::Result<void> write(json::Output& out, const FirewallPolicy& value) const {
    agent::FirewallPolicyFields fields;
    // The two iterators form a range that replaces the defaults, so an empty policy set is written
    // as [] and not as the default profiles.
    fields.profiles = {value.profiles.begin(), value.profiles.end()};
    fields.remote_addresses = {value.remote_addresses.begin(), value.remote_addresses.end()};
    return json::kind_of<agent::FirewallPolicyFields>().write(out, fields);
  }
};
// Has to stand in `tolvane::host`, the namespace of `FirewallPolicy`, for argument-dependent
// lookup to find it.
constexpr FirewallPolicyKind json_kind(std::type_identity<FirewallPolicy>) {
  return {};
}

}  // namespace tolvane::host

namespace tolvane::agent {

constexpr auto json_kind(std::type_identity<StaticConfig>) {
  using json::field;
  constexpr auto kD = json::Presence::Defaulted;
  // "ports" is the one key without a default: an ingress section must name it, even if the array
  // is empty.
  return json::record<StaticConfig>("StaticConfig", json::Unknown::Refuse,
                                    field("ports", &StaticConfig::ports),
                                    field("probe_port", &StaticConfig::probe_port, kD),
                                    field("tunnel_port", &StaticConfig::tunnel_port, kD),
                                    field("bind_addresses", &StaticConfig::bind_addresses, kD),
                                    field("listen_enabled", &StaticConfig::listen_enabled, kD),
                                    field("mdns_interfaces", &StaticConfig::mdns_interfaces, kD),
                                    field("tuning", &StaticConfig::tuning, kD));
}

constexpr auto json_kind(std::type_identity<Config>) {
  using json::field;
  constexpr auto kD = json::Presence::Defaulted;
  // The order here is the order of the written keys. `memory_budget` and `config_path` are left
  // out on purpose, so they are not written and a file naming them is refused; a new setting needs
  // an entry here to be read at all.
  return json::record<Config>(
      "Config", json::Unknown::Refuse, field("endpoint", &Config::endpoint),
      field("tls_domain", &Config::tls_domain), field("cluster_id", &Config::cluster_id, kD),
      field("appliance", &Config::appliance), field("credentials", &Config::credentials),
      field("database", &Config::database), field("state_dir", &Config::state_dir),
      field("proxy_state_dir", &Config::proxy_state_dir, kD),
      field("proxy_upgrade_pending", &Config::proxy_upgrade_pending, kD),
      field("windows_firewall", &Config::windows_firewall, kD),
      field("quadlet_dir", &Config::quadlet_dir, kD), field("systemd_dir", &Config::systemd_dir, kD),
      field("slot_probe_ports", &Config::slot_probe_ports, kD), field("route_path", &Config::route_path),
      field("route_probe_url", &Config::route_probe_url), field("route_hostname", &Config::route_hostname),
      field("allowed_ingress_ports", &Config::allowed_ingress_ports), field("ingress", &Config::ingress, kD));
}

}  // namespace tolvane::agent
