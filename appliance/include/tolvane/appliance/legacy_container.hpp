#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <tolvane/json/record.hpp>

namespace tolvane::appliance {

// One mount of a container of an adopted legacy installation.
struct ManifestMount {
  std::string kind;  // "bind" (a host path) or "volume" (a named volume)
  std::string source;
  std::string target;
  bool read_only = false;

  friend bool operator==(const ManifestMount&, const ManifestMount&) = default;
};

// Both legacy records refuse keys they do not know: the adoption reads a document made by a tool, and a
// misspelt key must not silently drop a mount or an environment entry.
constexpr auto json_kind(std::type_identity<ManifestMount>) {
  return json::record<ManifestMount>(
      "Mount", json::Unknown::Refuse, json::field("kind", &ManifestMount::kind),
      json::field("source", &ManifestMount::source), json::field("target", &ManifestMount::target),
      json::field("read_only", &ManifestMount::read_only));
}

// One container of an adopted legacy installation, carried as it was found; its values are judged by the
// adoption, not by the readers.
struct Container {
  std::optional<std::string> generated_resolv_conf;
  std::string role;  // "app", "postgres" or "valkey"
  std::string name;
  std::string image;
  std::vector<ManifestMount> mounts;
  std::map<std::string, std::string> env;
  std::vector<std::string> command;
  std::string user;

  friend bool operator==(const Container&, const Container&) = default;
};

constexpr auto json_kind(std::type_identity<Container>) {
  return json::record<Container>(
      "Container", json::Unknown::Refuse,
      json::field("generated_resolv_conf", &Container::generated_resolv_conf, json::Presence::Optional),
      json::field("role", &Container::role), json::field("name", &Container::name),
      json::field("image", &Container::image), json::field("mounts", &Container::mounts),
      json::field("env", &Container::env), json::field("command", &Container::command),
      json::field("user", &Container::user));
}

// Reads one record from the input, positioned at its value.
[[nodiscard]] json::Result<void> deserialize_container(json::Input& in, Container& out);
[[nodiscard]] json::Result<void> deserialize_manifest_mount(json::Input& in, ManifestMount& out);
// Appends the compact JSON of one record.
void serialize_container(std::string& out, const Container& container);
void serialize_manifest_mount(std::string& out, const ManifestMount& mount);

}  // namespace tolvane::appliance
