/*
 * Keeps the agent's two JSON records under the state directory, one for ingress ports and one for
 * database definitions, and turns image references into references pinned by digest. The port
 * record only grows: a new set of route ports is checked, merged with the stored one, written, and
 * then applied to the settings and the firewall. Database changes are found by reducing an intent
 * to the form that desired_infrastructure returns and comparing that with the stored record. Image
 * functions first find a credential by registry name, then pull and pin with it. Failures travel
 * as ApplianceError values, and callers stop at the first one.
 */
#include <algorithm>
#include <vector>

#include <tolvane/agent/backups/backup_settings.hpp>
#include <tolvane/agent/runtime/records.hpp>
#include <tolvane/host/atomic_file.hpp>
#include <tolvane/host/file_io.hpp>
#include <tolvane/host/image_reference.hpp>
#include <tolvane/json/json.hpp>
#include <tolvane/json/record.hpp>

#include "firewall_sync.hpp"

namespace tolvane::agent {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDigestMarker = "@sha256:";

// Returns the bare unexpected value, which converts to a std::expected of whatever value type the
// calling function returns.
std::unexpected<ApplianceError> refuse(std::string_view message) {
  return std::unexpected(ApplianceError::invalid(std::string(message)));
}

// The record's bytes, none when it does not exist; another failure is `Host` with the system's text.
std::expected<std::optional<std::string>, ApplianceError> read_record(const fs::path& path) {
  // The result has two layers that callers test in order: no outer value means the read failed,
  // and an outer value holding an empty optional means there is no file yet.
  auto text = host::read_file_if_exists(path);
  if (!text) return std::unexpected(host_failure(text.error()));
  return std::move(*text);
}

}  // namespace

ApplianceError host_failure(const host::HostError& error) {
  return ApplianceError::host(error.message);
}

fs::path ingress_ports_path(const fs::path& state_dir) {
  return state_dir / "ingress-ports.json";
}
fs::path infrastructure_path(const fs::path& state_dir) {
  return state_dir / "infrastructure.json";
}

// A missing record counts as an empty set, not as a failure, so the first rollout needs no
// prepared file. Text that does not parse as a list of ports is an error.
std::expected<std::set<std::uint16_t>, ApplianceError> load_ingress_ports(const fs::path& state_dir) {
  auto text = read_record(ingress_ports_path(state_dir));
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::set<std::uint16_t>();
  auto ports = json::from_json<std::vector<std::uint16_t>>(**text);
  if (!ports) return std::unexpected(ApplianceError::json(std::move(ports.error())));
  return std::set<std::uint16_t>(ports->begin(), ports->end());
}

// Without a proxy listener, routes may use only ports that are already allowed. With one, they may
// not take its probe or tunnel port. These checks come before the record is read or written, so a
// refused set leaves the file, the settings and the firewall as they were.
std::expected<void, ApplianceError> record_ingress_ports(RuntimeSettings& settings,
                                                         const std::set<std::uint16_t>& route_ports) {
  if (!settings.ingress) {
    for (std::uint16_t port : route_ports)
      if (!settings.allowed_ingress_ports.contains(port))
        return refuse("proxy listener configuration required");
  } else {
    for (std::uint16_t port : route_ports)
      if (port == settings.ingress->probe_port || port == settings.ingress->tunnel_port)
        return refuse("public route collides with private proxy listener");
  }
  // New ports are merged into the stored ones and none are dropped. A record of 80 and 443 with
  // route ports 443 and 8443 becomes 80, 443, 8443.
  auto recorded = load_ingress_ports(settings.state_dir);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  recorded->insert(route_ports.begin(), route_ports.end());
  // Copying from the set makes the written list ascending and free of duplicates, so the same
  // ports give the same list whatever order they arrived in.
  const std::vector<std::uint16_t> ports(recorded->begin(), recorded->end());
  auto text = json::to_json(ports);
  if (!text) return std::unexpected(ApplianceError::json(std::move(text.error())));
  // The file is written before the settings change. If the write fails, the function returns with
  // the ports allowed in memory and the firewall untouched.
  if (auto written = host::write_file_atomic(ingress_ports_path(settings.state_dir), *text); !written)
    return std::unexpected(host_failure(written.error()));
  settings.allowed_ingress_ports.insert(route_ports.begin(), route_ports.end());
  // The firewall is derived from the settings, so this has to follow the insert above or the new
  // ports would be left out.
  sync_runtime_firewall(settings);
  return {};
}

// Works on a copy, so the intent keeps its backup settings. For postgres the config holds those
// settings: they are checked and then cleared. Any other engine must come with an empty config.
std::expected<Databases, ApplianceError> desired_infrastructure(const Intent& intent) {
  Databases databases = intent.databases;
  for (auto& [name, database] : databases) {
    if (database.engine == "postgres") {
      if (auto settings = check_backup_settings(database.config); !settings)
        return std::unexpected(std::move(settings.error()));
      // With the config emptied, two intents that differ only in backup settings give equal
      // results, so such an edit does not count as a database change in
      // check_infrastructure_unchanged.
      database.config.clear();
    } else if (!database.config.empty()) {
      return refuse("unsupported Valkey configuration");
    }
  }
  return databases;
}

std::string serialize_infrastructure(const Databases& databases) {
  return write_databases_json(databases);
}

// Databases are written as given. check_infrastructure_unchanged compares the record with the
// output of desired_infrastructure, so callers should pass that reduced form.
std::expected<void, ApplianceError> write_infrastructure(const fs::path& state_dir,
                                                         const Databases& databases) {
  if (auto written =
          host::write_file_atomic(infrastructure_path(state_dir), serialize_infrastructure(databases));
      !written)
    return std::unexpected(host_failure(written.error()));
  return {};
}

// Accepts the intent when there is no record yet. Otherwise the reduced databases must equal the
// recorded ones, except that valkey may be added or removed as a whole.
std::expected<void, ApplianceError> check_infrastructure_unchanged(const fs::path& state_dir,
                                                                   const Intent& intent) {
  auto desired = desired_infrastructure(intent);
  if (!desired) return std::unexpected(std::move(desired.error()));
  auto text = read_record(infrastructure_path(state_dir));
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return {};
  auto recorded = read_databases_json(**text);
  if (!recorded) return std::unexpected(ApplianceError::json(std::move(recorded.error())));
  // When just one side has valkey, it is taken out of both, which leaves the other databases to be
  // compared. Recorded postgres against desired postgres plus valkey passes if the postgres
  // entries match. When both sides have valkey its entries must match too, so a new valkey image
  // is refused.
  if (recorded->contains("valkey") != desired->contains("valkey")) {
    recorded->erase("valkey");
    desired->erase("valkey");
  }
  if (*recorded != *desired) return refuse("database changes require maintenance operation");
  return {};
}

// Edits the parsed JSON directly instead of going through Databases, which lets keys unknown to
// that type survive the rewrite.
std::expected<void, ApplianceError> drop_valkey_from_infrastructure(const fs::path& state_dir) {
  auto text = read_record(infrastructure_path(state_dir));
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return {};
  auto record = json::parse(**text);
  if (!record) return std::unexpected(ApplianceError::json(std::move(record.error())));
  // Only the one key goes; whatever else the record holds is written back as it was read.
  json::Object* databases = record->as_object();
  // A record that is not an object, or has no valkey key, is left alone and the file is not
  // rewritten, so a repeated call succeeds without effect.
  if (databases == nullptr || databases->erase("valkey") == 0) return {};
  if (auto written = host::write_file_atomic(infrastructure_path(state_dir), json::write_compact(*record));
      !written)
    return std::unexpected(host_failure(written.error()));
  return {};
}

// A null result means that no credential is configured, which is not an error. A non-null pointer
// refers into intent.registries and is valid only while that intent lives and the entry stays in
// place.
std::expected<const Credential*, ApplianceError> registry_credential_for_image(const Intent& intent,
                                                                               std::string_view image) {
  auto normalized = host::normalize_image_reference(image);
  if (!normalized) return std::unexpected(host_failure(normalized.error()));
  // The registry is the part before the first slash, port included: "host:5000/team/app" gives
  // "host:5000".
  const std::string registry = normalized->substr(0, normalized->find('/'));
  auto found = [&](std::string_view name) -> const Credential* {
    auto it = intent.registries.find(std::string(name));
    return it == intent.registries.end() ? nullptr : &it->second;
  };
  if (const Credential* credential = found(registry)) return credential;
  // The default registry may be listed under any of three names. They are tried in a fixed order,
  // host first, so an entry under the host name wins over the other two.
  if (registry == host::kDefaultRegistry.host) {
    if (const Credential* credential = found(host::kDefaultRegistry.legacy_index_url)) return credential;
    if (const Credential* credential = found(host::kDefaultRegistry.index_host)) return credential;
  }
  return nullptr;
}

namespace {

bool is_reference_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '/' || c == ':' || c == '@' || c == '_';
}

// A SHA-256 digest is 32 bytes, hence exactly 64 hex digits. Upper and lower case both pass.
bool is_hex_digest(std::string_view digest) {
  if (digest.size() != 64) return false;
  return std::all_of(digest.begin(), digest.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

ApplianceError input_failure(std::string_view message) {
  return host_failure(host::invalid_input_error(message));
}

// Null becomes an empty optional, which stands for a pull without a credential.
std::optional<host::Credential> host_credential(const Credential* credential) {
  if (credential == nullptr) return std::nullopt;
  return host::Credential{credential->server, credential->username, credential->password};
}

}  // namespace

// Returns a normalized reference that names the image by digest. A reference that already has a
// digest is returned as normalized, and pulled only when absent. A tagged one is pulled each time,
// and its digest is then read from the local image.
std::expected<std::string, ApplianceError> pull_and_pin_image(const host::WslcClient& wslc,
                                                              std::string_view image,
                                                              const Credential* credential) {
  auto normalized = host::normalize_image_reference(image);
  if (!normalized) return std::unexpected(host_failure(normalized.error()));
  const std::string& reference = *normalized;
  // The search for a slash must come first: an empty string has none, so front() is never called
  // on it. A leading dash is refused because a command line would take it for an option.
  if (reference.find('/') == std::string::npos || reference.front() == '-' ||
      !std::all_of(reference.begin(), reference.end(), is_reference_char))
    return std::unexpected(input_failure("invalid image reference"));

  if (const auto at = reference.find(kDigestMarker); at != std::string::npos) {
    // The digest is taken as everything after the marker, so trailing text makes the length wrong
    // and is refused as well.
    if (!is_hex_digest(std::string_view(reference).substr(at + kDigestMarker.size())))
      return std::unexpected(input_failure("invalid image digest"));
    auto present = host::image_exists(wslc, reference);
    if (!present) return std::unexpected(host_failure(present.error()));
    if (!*present) {
      if (auto pulled = host::pull_image(wslc, reference, host_credential(credential)); !pulled)
        return std::unexpected(host_failure(pulled.error()));
    }
    return reference;
  }
  // References with a sha256 digest have returned by now, so a remaining '@' means another digest
  // form.
  if (reference.find('@') != std::string::npos)
    return std::unexpected(input_failure("unsupported image digest"));

  // A tag can be moved to another image, so a local copy does not settle what it means now and the
  // pull is not skipped.
  if (auto pulled = host::pull_image(wslc, reference, host_credential(credential)); !pulled)
    return std::unexpected(host_failure(pulled.error()));
  // The tag goes with its ':' only when no '/' follows that ':', which keeps a registry port.
  std::string repository = reference;
  // "host:5000/team/app:1.2" becomes "host:5000/team/app". Without the tag, the last colon is the
  // one before 5000, a slash follows it, and the text stays whole.
  if (const auto colon = reference.rfind(':');
      colon != std::string::npos && reference.find('/', colon) == std::string::npos)
    repository.resize(colon);
  auto digests = host::image_repo_digests(wslc, reference);
  if (!digests) return std::unexpected(host_failure(digests.error()));
  // Including the marker in the prefix forces a match on the full repository name: "host/team/app"
  // does not match a digest listed for "host/team/app2".
  const std::string prefix = repository + std::string(kDigestMarker);
  for (const std::string& digest : *digests)
    if (digest.starts_with(prefix)) return digest;
  return std::unexpected(input_failure("image has no matching repository digest"));
}

// Each image must already be written in its pinned, normalized form, because the result of
// pull_and_pin_image is compared with the text in the intent. A tag therefore fails even when the
// pull succeeds. Images that are absent get pulled along the way.
std::expected<void, ApplianceError> check_intent_image_pins(const host::WslcClient& wslc,
                                                            const Intent& intent) {
  if (!intent.app) return refuse("app missing");
  const Credential* credential = intent.app->registry ? &*intent.app->registry : nullptr;
  // The app's own credential takes precedence, and the intent's registries are searched only when
  // it has none.
  if (credential == nullptr) {
    auto found = registry_credential_for_image(intent, intent.app->image);
    if (!found) return std::unexpected(std::move(found.error()));
    credential = *found;
  }
  auto app = pull_and_pin_image(wslc, intent.app->image, credential);
  if (!app) return std::unexpected(std::move(app.error()));
  if (*app != intent.app->image) return refuse("application image digest changed");
  for (const auto& [name, database] : intent.databases) {
    auto found = registry_credential_for_image(intent, database.image);
    if (!found) return std::unexpected(std::move(found.error()));
    auto pinned = pull_and_pin_image(wslc, database.image, *found);
    if (!pinned) return std::unexpected(std::move(pinned.error()));
    if (*pinned != database.image) return refuse("database image digest changed");
  }
  return {};
}

// Passes successful output through unchanged. On failure the output is dropped and the error
// carries a fixed text, so nothing the command printed reaches the message.
std::expected<host::CommandOutput, ApplianceError> require_command_success(host::CommandOutput output) {
  if (!output.success)
    return std::unexpected(ApplianceError::host("runtime command failed (output withheld)"));
  return output;
}

}  // namespace tolvane::agent
