#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tolvane/appliance/legacy_container.hpp>
#include <tolvane/json/json.hpp>

namespace tolvane::agent {

using Bytes = std::vector<std::uint8_t>;
// Maps are walked in ascending byte order of their keys (std::string compares bytes as unsigned char).
using TextMap = std::map<std::string, std::string>;

// A file given inline by a release.
struct InlineFile {
  Bytes content;
  std::uint32_t mode = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;

  friend bool operator==(const InlineFile&, const InlineFile&) = default;
};

// A login to one image registry.
struct Credential {
  std::string server;
  std::string username;
  std::string password;

  friend bool operator==(const Credential&, const Credential&) = default;
};

// The appliance's one application service.
struct App {
  std::string name;
  std::string image;
  TextMap env;
  std::vector<std::uint16_t> ports;
  TextMap volumes;                          // container mount path to volume name
  std::map<std::string, InlineFile> files;  // container path to file
  std::optional<Credential> registry;
  std::uint16_t readiness_port = 0;

  friend bool operator==(const App&, const App&) = default;
};

struct Database {
  std::string engine;  // "postgres" or "valkey"
  std::string image;
  std::string version;
  TextMap config;

  friend bool operator==(const Database&, const Database&) = default;
};

// One hostname served by the ingress. The TLS settings and routes stay in their protocol-buffer
// encoding; the Intent never looks inside them.
struct Domain {
  Bytes tls;  // empty: no TLS settings
  bool mdns = false;
  std::map<std::string, Bytes> http;  // path prefix to encoded HTTP route
  std::map<std::string, Bytes> tcp;   // "service/path:port" to encoded TCP route

  friend bool operator==(const Domain&, const Domain&) = default;
};

// The desired state of one appliance. Its JSON text holds secrets in the clear (registry passwords,
// backup keys, private keys inside `tls`): it exists only in memory and inside a sealed intent.
struct Intent {
  std::optional<std::vector<appliance::Container>> adoption;
  bool postgres_refresh = false;
  std::string appliance;
  std::string revision;
  std::string app_name;
  std::optional<App> app;
  std::map<std::string, Database> databases;
  std::map<std::string, Credential> registries;
  std::map<std::string, Domain> domains;

  friend bool operator==(const Intent&, const Intent&) = default;
};

// The Intent of an appliance before its first release.
[[nodiscard]] Intent new_intent(std::string appliance);

// The compact JSON text of the Intent. Cannot fail.
[[nodiscard]] std::string write_intent_json(const Intent& intent);
// Appends the compact JSON text of the Intent to `out`.
void append_intent_json(std::string& out, const Intent& intent);
// Reads a whole document holding one Intent.
[[nodiscard]] json::Result<Intent> read_intent_json(std::string_view text);

// A map of databases alone as one compact JSON object: names in ascending byte order, each record with
// its keys engine, image, version, config. Cannot fail.
[[nodiscard]] std::string write_databases_json(const std::map<std::string, Database>& databases);
[[nodiscard]] json::Result<std::map<std::string, Database>> read_databases_json(std::string_view text);

}  // namespace tolvane::agent
