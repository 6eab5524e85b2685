// Folding control-plane commands into the appliance's desired state.
#include <algorithm>
#include <map>
#include <string>

#include <tolvane/agent/lib/release.hpp>
#include <tolvane/zor-proto/domain.hpp>

namespace tolvane::agent {
namespace {

using appliance::ApplianceError;
using tolvane::v1::CommandEnvelope;

// The bare std::unexpected converts to whichever ReleaseResult the calling function returns, so
// one helper serves results with and without a value.
std::unexpected<ApplianceError> refuse(std::string_view message) {
  return std::unexpected(ApplianceError::invalid(std::string(message)));
}

// Takes 64 bits so that a 32-bit field arrives with its value intact: -1 stays -1 and is refused
// instead of wrapping into a large number. Both bounds are included.
bool is_port(std::int64_t value) {
  return value >= 1 && value <= 65535;
}

Bytes to_bytes(const std::string& encoded) {
  return Bytes(encoded.begin(), encoded.end());
}

// Every command that names an appliance must name this one; checked before anything else of it.
ReleaseResult<void> same_appliance(const Intent& working, const std::string& appliance_name) {
  if (appliance_name != working.appliance) return refuse("cross-appliance command");
  return {};
}

// A non-empty app_name means an app has been named already, so a second create is refused even
// under the same name. Only the name is stored here; the service that runs under it comes with
// add_service.
ReleaseResult<void> create_app(Intent& working, const tolvane::v1::CreateAppCommand& command) {
  if (auto ok = same_appliance(working, command.appliance_name()); !ok) return ok;
  if (!working.app_name.empty() || !is_valid_service_name(command.app_name()) || !command.labels().empty())
    return refuse("only one unlabeled app allowed");
  working.app_name = command.app_name();
  return {};
}

// Builds the service in a local App and moves it into the working intent only after every rule has
// passed, so a refused command leaves working.app empty.
ReleaseResult<void> add_service(Intent& working, const tolvane::v1::AddServiceCommand& command) {
  if (working.app || command.replicas() != 1) return refuse("one app replica required");
  const std::string& path = command.app_path();
  // Cuts at the first slash: "web/api" gives app "web" and service "api". A further slash, as in
  // "web/api/x", stays in the service part, where the name rule refuses it.
  const auto slash = path.find('/');
  if (slash == std::string::npos) return refuse("invalid service path");
  const std::string_view app_name = std::string_view(path).substr(0, slash);
  const std::string_view service = std::string_view(path).substr(slash + 1);
  if (app_name != working.app_name || !is_valid_service_name(service)) return refuse("unknown app");
  if (auto ok = check_image_reference(command.image()); !ok) return ok;
  // Leaving the rolling update message out is accepted; only an explicit "not enabled" is refused.
  if (command.has_rolling_update() && !command.rolling_update().enabled())
    return refuse("rolling updates mandatory");
  auto credential = registry_credential_from(command.registry_server(), command.registry_username(),
                                             command.registry_password());
  if (!credential) return std::unexpected(std::move(credential.error()));
  // The empty lists and readiness port 0 make the check below strict for a new service: without an
  // HTTP health check, and a port list that holds its port, the command is refused.
  App app{.name = std::string(service),
          .image = command.image(),
          .env = {},
          .ports = {},
          .volumes = {},
          .files = {},
          .registry = std::move(*credential),
          .readiness_port = 0};
  if (auto ok = validate_service_spec(app, command.ports(), command.volumes(), command.files(),
                                      command.has_health_check() ? &command.health_check() : nullptr);
      !ok) {
    return ok;
  }
  working.app = std::move(app);
  return {};
}

// Edits the existing service in place, and what the command leaves empty keeps its value. A
// refusal near the end leaves the earlier edits behind, so the caller must drop the working intent
// on any error.
ReleaseResult<void> update_service(Intent& working, const tolvane::v1::UpdateServiceCommand& command) {
  // Read as unsigned, so a negative count is refused with the counts above 1.
  if (static_cast<std::uint32_t>(command.replicas()) > 1) return refuse("one replica required");
  if (command.has_rolling_update() && !command.rolling_update().enabled())
    return refuse("rolling updates mandatory");
  // This command carries the two halves of the path apart: "web" and "api" are joined to "web/api"
  // before the lookup.
  auto app = find_app_service(working, command.app_path() + "/" + command.service_name());
  if (!app) return std::unexpected(std::move(app.error()));
  if (!command.image().empty()) {
    if (auto ok = check_image_reference(command.image()); !ok) return ok;
    (*app)->image = command.image();
  }
  auto credential = registry_credential_from(command.registry_server(), command.registry_username(),
                                             command.registry_password());
  if (!credential) return std::unexpected(std::move(credential.error()));
  // An empty credential means the command brought no login, and the service keeps the one it has.
  // An update can therefore replace a login but not clear it.
  if (*credential) (*app)->registry = std::move(*credential);
  // Judges the merged service, not just the fields sent. If the readiness port is 8080 and the
  // update sends only the port list 9090, it is refused, because 8080 is no longer declared.
  return validate_service_spec(**app, command.ports(), command.volumes(), command.files(),
                               command.has_health_check() ? &command.health_check() : nullptr);
}

// Merges the entries into the environment: a known name gets the new value, and names the command
// doesn't mention stay.
ReleaseResult<void> set_config(Intent& working, const tolvane::v1::SetConfigCommand& command) {
  auto app = find_app_service(working, command.service_path());
  if (!app) return std::unexpected(std::move(app.error()));
  // The wire map has no order; the entries are judged in ascending order of their names.
  const std::map<std::string, std::string> entries(command.env().begin(), command.env().end());
  // Entries before a bad one are already written when the loop refuses: with "A" good and "B" bad,
  // "A" is in the working intent. This holds only because validate_release throws that copy away.
  for (const auto& [name, value] : entries) {
    // In a NAME=value entry the first "=" ends the name and a NUL ends the whole text, so neither
    // may be in a name, while a value may hold "=". The explicit length 2 keeps the NUL in the
    // search set; a plain literal would end before it.
    if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos ||
        value.find('\0') != std::string::npos) {
      return refuse("invalid environment");
    }
    (*app)->env[name] = value;
  }
  return {};
}

ReleaseResult<void> unset_config(Intent& working, const tolvane::v1::UnsetConfigCommand& command) {
  auto app = find_app_service(working, command.service_path());
  if (!app) return std::unexpected(std::move(app.error()));
  // Erasing a name that isn't set does nothing, so unsetting twice gives the same result as once.
  for (const auto& key : command.keys())
    (*app)->env.erase(key);
  return {};
}

// The name doubles as the engine, so there can be at most one database of each kind. The config is
// stored unjudged here; validate_release checks it once all commands are folded in.
ReleaseResult<void> create_database(Intent& working, const tolvane::v1::CreateDatabaseCommand& command) {
  if (auto ok = same_appliance(working, command.appliance_name()); !ok) return ok;
  if (command.name() != command.engine() || (command.name() != "postgres" && command.name() != "valkey"))
    return refuse("unsupported database");
  // A second create is refused rather than treated as an update, so it can't overwrite the image
  // or config already recorded.
  if (working.databases.contains(command.name()))
    return refuse("database exists or internal config unsupported");
  if (auto ok = check_image_reference(command.image()); !ok) return ok;
  working.databases[command.name()] = Database{command.engine(), command.image(), command.version(),
                                               TextMap(command.config().begin(), command.config().end())};
  return {};
}

// Does one of two things: refreshes the image, or edits backup settings. Mixing them is refused,
// as is any change of version.
ReleaseResult<void> update_database(Intent& working, const tolvane::v1::UpdateDatabaseCommand& command,
                                    const ReleaseChecks& checks) {
  if (auto ok = same_appliance(working, command.appliance_name()); !ok) return ok;
  if (command.name() != "postgres") return refuse("only PostgreSQL updates supported");
  const auto found = working.databases.find(command.name());
  if (found == working.databases.end()) return refuse("database missing");
  Database& database = found->second;
  // An empty version means "unchanged", and repeating the recorded version is accepted too.
  if (!command.version().empty() && command.version() != database.version)
    return refuse("database upgrades require maintenance");
  // Tests the removed keys as well as the set ones, so a setting outside backup can't be dropped
  // either. With both lists empty the result is true, which lets a pure image refresh through.
  const bool backup_keys_only =
      std::all_of(command.config_set().begin(), command.config_set().end(),
                  [&](const auto& entry) { return checks.is_backup_key(entry.first); }) &&
      std::all_of(command.config_unset().begin(), command.config_unset().end(),
                  [&](const std::string& key) { return checks.is_backup_key(key); });
  if (!backup_keys_only) return refuse("only backup configuration updates supported");
  if (!command.image().empty()) {
    if (!command.config_set().empty() || !command.config_unset().empty())
      return refuse("image refresh cannot change backup configuration");
    if (auto ok = check_image_reference(command.image()); !ok) return ok;
    database.image = command.image();
    // Set whenever an image is given, even one equal to the recorded image. validate_release and
    // apply_release both read this flag to apply the extra conditions of a refresh.
    working.postgres_refresh = true;
  } else {
    // Removal runs before setting, so a key named in both lists ends up with its new value.
    for (const auto& key : command.config_unset())
      database.config.erase(key);
    for (const auto& [key, value] : command.config_set())
      database.config[key] = value;
  }
  // Checks the whole resulting config, because settings that are valid one by one may not fit
  // together once some are removed.
  return checks.backup_settings(database.config);
}

// Refuses a hostname already present, since replacing the entry would lose the routes stored
// inside it. A new domain starts without routes; they follow through add_domain_route.
ReleaseResult<void> add_domain(Intent& working, const tolvane::v1::AddDomainCommand& command) {
  if (auto ok = same_appliance(working, command.appliance_name()); !ok) return ok;
  if (command.hostname().empty() || working.domains.contains(command.hostname()))
    return refuse("invalid or duplicate domain");
  Domain domain;
  if (command.has_tls()) domain.tls = to_bytes(zor_proto::encode_domain_tls_config(command.tls()));
  domain.mdns = command.mdns_announce();
  working.domains.emplace(command.hostname(), std::move(domain));
  return {};
}

// The pointer leads into the working intent, so writing through it changes the intent directly. It
// must not be used after that domain is erased.
ReleaseResult<Domain*> existing_domain(Intent& working, const std::string& hostname) {
  const auto found = working.domains.find(hostname);
  if (found == working.domains.end()) return refuse("domain missing");
  return &found->second;
}

ReleaseResult<void> update_domain(Intent& working, const tolvane::v1::UpdateDomainCommand& command) {
  if (auto ok = same_appliance(working, command.appliance_name()); !ok) return ok;
  auto domain = existing_domain(working, command.hostname());
  if (!domain) return std::unexpected(std::move(domain.error()));
  // Without a TLS message the stored settings stay as they are, so this command can replace them
  // but not remove them.
  if (command.has_tls()) (*domain)->tls = to_bytes(zor_proto::encode_domain_tls_config(command.tls()));
  // The separate switch tells "turn announcing off" from "not mentioned": mdns_announce counts
  // only when the switch is true.
  if (command.set_mdns_announce()) (*domain)->mdns = command.mdns_announce();
  return {};
}

// The routes live inside the domain entry, so they go with it and need no commands of their own.
ReleaseResult<void> remove_domain(Intent& working, const tolvane::v1::RemoveDomainCommand& command) {
  if (auto ok = same_appliance(working, command.appliance_name()); !ok) return ok;
  if (working.domains.erase(command.hostname()) == 0) return refuse("domain missing");
  return {};
}

// Builds the key for both adding and removing a TCP route, for example "web/api:5432". The two
// must agree on this form, or a stored route could no longer be found.
std::string tcp_route_key(const std::string& service_path, std::int32_t target_port) {
  return service_path + ":" + std::to_string(target_port);
}

// Checks the service first, then the domain, then the route's own values, and writes only at the
// end, so a refused route leaves the intent unchanged.
ReleaseResult<void> add_domain_route(Intent& working, const tolvane::v1::AddDomainRouteCommand& command) {
  if (auto ok = same_appliance(working, command.appliance_name()); !ok) return ok;
  if (!command.has_http() && !command.has_tcp()) return refuse("missing route");
  const std::string& service_path =
      command.has_http() ? command.http().service_path() : command.tcp().service_path();
  // Only the outcome of the lookup matters here: a route may point only at the one app service.
  if (auto app = find_app_service(working, service_path); !app)
    return std::unexpected(std::move(app.error()));
  auto domain = existing_domain(working, command.hostname());
  if (!domain) return std::unexpected(std::move(domain.error()));
  if (command.has_tcp()) {
    const auto& route = command.tcp();
    // The assignment below replaces a route with the same service and port, so adding it again
    // acts as an update. The HTTP routes further down do the same per path prefix.
    if (!is_port(route.target_port())) return refuse("invalid port");
    (*domain)->tcp[tcp_route_key(route.service_path(), route.target_port())] =
        to_bytes(zor_proto::encode_domain_tcp_route(route));
    return {};
  }
  const auto& route = command.http();
  if (!is_port(route.target_port())) return refuse("invalid port");
  // The emptiness test must come first, because front() on an empty string is undefined.
  if (route.path_prefix().empty() || route.path_prefix().front() != '/') return refuse("invalid route path");
  (*domain)->http[route.path_prefix()] = to_bytes(zor_proto::encode_domain_http_route(route));
  return {};
}

ReleaseResult<void> remove_domain_route(Intent& working,
                                        const tolvane::v1::RemoveDomainRouteCommand& command) {
  if (auto ok = same_appliance(working, command.appliance_name()); !ok) return ok;
  auto domain = existing_domain(working, command.hostname());
  if (!domain) return std::unexpected(std::move(domain.error()));
  // A path prefix decides that an HTTP route is meant, and the service path and port are then
  // ignored. Without one, the TCP route is looked up by service and port.
  if (!command.path_prefix().empty()) {
    if ((*domain)->http.erase(command.path_prefix()) == 0) return refuse("route missing");
    return {};
  }
  // No upper bound is needed: a port such as 70000 was never stored by add_domain_route, so the
  // erase finds nothing and the command is refused all the same.
  if (command.target_port() <= 0 ||
      (*domain)->tcp.erase(tcp_route_key(command.service_path(), command.target_port())) == 0) {
    return refuse("exact TCP route required");
  }
  return {};
}

ReleaseResult<void> set_registry_credential(Intent& working,
                                            const tolvane::v1::SetRegistryCredentialCommand& command) {
  if (auto ok = same_appliance(working, command.appliance_name()); !ok) return ok;
  auto credential = registry_credential_from(command.server(), command.username(), command.password());
  if (!credential) return std::unexpected(std::move(credential.error()));
  // An empty user name and password are fine for a service, which may do without a login, but here
  // they leave nothing to store.
  if (!*credential) return refuse("empty registry credential");
  // Keyed by server, so a second credential for the same server replaces the first.
  working.registries[command.server()] = std::move(**credential);
  return {};
}

ReleaseResult<void> unset_registry_credential(Intent& working,
                                              const tolvane::v1::UnsetRegistryCredentialCommand& command) {
  if (auto ok = same_appliance(working, command.appliance_name()); !ok) return ok;
  // A server without a stored credential is no error, unlike a missing domain or route.
  working.registries.erase(command.server());
  return {};
}

}  // namespace

// Applies one command to the working intent in place. On an error the intent may be half changed
// and must be discarded. Rules about the whole appliance are not checked here, because a release
// may pass through incomplete states between its commands.
ReleaseResult<void> build_intent_from_commands(Intent& working, const CommandEnvelope& envelope,
                                               const ReleaseChecks& checks) {
  switch (envelope.command_case()) {
    case CommandEnvelope::COMMAND_NOT_SET:
      return refuse("missing command");
    case CommandEnvelope::kCreateApp:
      return create_app(working, envelope.create_app());
    case CommandEnvelope::kAddService:
      return add_service(working, envelope.add_service());
    case CommandEnvelope::kUpdateService:
      return update_service(working, envelope.update_service());
    case CommandEnvelope::kSetConfig:
      return set_config(working, envelope.set_config());
    case CommandEnvelope::kUnsetConfig:
      return unset_config(working, envelope.unset_config());
    case CommandEnvelope::kCreateDatabase:
      return create_database(working, envelope.create_database());
    case CommandEnvelope::kUpdateDatabase:
      return update_database(working, envelope.update_database(), checks);
    case CommandEnvelope::kAddDomain:
      return add_domain(working, envelope.add_domain());
    case CommandEnvelope::kUpdateDomain:
      return update_domain(working, envelope.update_domain());
    case CommandEnvelope::kRemoveDomain:
      return remove_domain(working, envelope.remove_domain());
    case CommandEnvelope::kAddDomainRoute:
      return add_domain_route(working, envelope.add_domain_route());
    case CommandEnvelope::kRemoveDomainRoute:
      return remove_domain_route(working, envelope.remove_domain_route());
    case CommandEnvelope::kSetRegistryCredential:
      return set_registry_credential(working, envelope.set_registry_credential());
    case CommandEnvelope::kUnsetRegistryCredential:
      return unset_registry_credential(working, envelope.unset_registry_credential());
    default:
      // The kinds outside the fixed shape, and a release inside a release, are refused unread.
      return refuse("command outside fixed appliance subset");
  }
}

// Works on a copy, so the current intent is untouched and a release takes effect as a whole or not
// at all. The commands are folded in first; then the finished state is judged, from its shape to
// its routes.
ReleaseResult<Intent> validate_release(std::string_view appliance_name, const Intent* current,
                                       const CommandEnvelope& envelope, const ReleaseChecks& checks) {
  // The command's id becomes the revision of the new intent further down, so it has to meet the
  // same text rule as the appliance name.
  if (!is_identity_text(appliance_name) || !is_identity_text(envelope.id()))
    return refuse("invalid appliance or command identity");
  Intent working = current != nullptr ? *current : new_intent(std::string(appliance_name));
  // The flag describes this release only. Left over from the copied intent, it would make an
  // unrelated command count as an image refresh.
  working.postgres_refresh = false;
  if (current != nullptr && current->appliance != appliance_name) return refuse("cross-appliance command");

  if (envelope.has_submit_release()) {
    const auto& release = envelope.submit_release();
    if (release.appliance_name() != appliance_name) return refuse("cross-appliance command");
    if (release.commands().empty()) return refuse("empty release");
    // The order matters: each command sees the result of those before it, so create_app has to
    // precede the add_service that names its app. The first refusal ends the release.
    for (const auto& enclosed : release.commands())
      if (auto ok = build_intent_from_commands(working, enclosed, checks); !ok)
        return std::unexpected(std::move(ok.error()));
  } else if (auto ok = build_intent_from_commands(working, envelope, checks); !ok) {
    return std::unexpected(std::move(ok.error()));
  }

  // A PostgreSQL image refresh restarts the database on its own; it may not ride along with other changes.
  if (working.postgres_refresh && !envelope.has_update_database())
    return refuse("PostgreSQL image refresh must be a standalone command");

  // The storage of an adopted app holds the legacy installation's data: only a migration may move it.
  if (current != nullptr && current->adoption) {
    // Compares the whole volume map, so an update that repeats the same mounts passes, while a
    // renamed, added or dropped one doesn't. If the adopted intent had no app, the new one may not
    // gain one.
    const bool kept =
        current->app ? working.app && working.app->volumes == current->app->volumes : !working.app;
    if (!kept) return refuse("adopted application storage changes require explicit migration");
  }

  working.revision = envelope.id();
  // Must run before the lookup of "postgres" below, since at() throws when the key is missing.
  if (auto ok = require_fixed_appliance(working); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = checks.backup_settings(working.databases.at("postgres").config); !ok)
    return std::unexpected(std::move(ok.error()));
  if (const auto valkey = working.databases.find("valkey");
      valkey != working.databases.end() && !valkey->second.config.empty()) {
    return refuse("Valkey config unsupported");
  }
  // Comes last because it needs the finished intent, with every domain, route and service in
  // place.
  if (auto ok = checks.routes_and_certificates(working); !ok) return std::unexpected(std::move(ok.error()));
  return working;
}

}  // namespace tolvane::agent
