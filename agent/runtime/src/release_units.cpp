/*
 * Prepares the images and container definitions for a release. Planning validates the intent,
 * records its ports, pulls and pins the images, and confirms that the databases still match their
 * record. The unit builders then turn an intent into container specs, passing passwords,
 * environment values and file contents through a secret callback that yields secret names. Both
 * builders finish with the adopted mapping, which replaces parts of the spec when the intent takes
 * over existing containers. Overloads taking a RuntimeContext wrap it in a UnitBackend, so the
 * building logic exists once. The boot set finally names the units for a given rollout.
 */
#include <tolvane/agent/backups/backup_run.hpp>
#include <tolvane/agent/backups/backup_settings.hpp>
#include <tolvane/agent/lib/release.hpp>
#include <tolvane/agent/proxy/route_ports.hpp>
#include <tolvane/agent/proxy/route_validation.hpp>
#include <tolvane/agent/runtime/adoption_records.hpp>
#include <tolvane/agent/runtime/release_units.hpp>
#include <tolvane/platform/sha256.hpp>
#include <tolvane/platform/text.hpp>

namespace tolvane::agent {

namespace fs = std::filesystem;
using appliance::ContainerCheck;
using appliance::ContainerSpec;
using appliance::VolumeMount;
using appliance::VolumeSource;

namespace {

std::unexpected<ApplianceError> refuse(std::string_view message) {
  return std::unexpected(ApplianceError::invalid(std::string(message)));
}

std::unexpected<ApplianceError> descriptor_refusal(const appliance::DescriptorError& error) {
  return refuse(error.message);
}

}  // namespace

// ---- the pulling step
// --------------------------------------------------------------------------------------

std::expected<ResolvedImages, ApplianceError> plan_release_rollout(RuntimeContext& context,
                                                                   const Intent& intent) {
  // Validation of the intent comes first, ahead of the port record and the image pulls, so an
  // invalid intent is refused before anything on the host is changed by those steps.
  if (auto fixed = require_fixed_appliance(intent); !fixed) return std::unexpected(std::move(fixed.error()));
  if (auto routes = validate_routes_and_certificates(intent, *context.clock); !routes)
    return std::unexpected(std::move(routes.error()));
  // Only the verdict matters here and the reduced databases are discarded. The comparison with the
  // record has to wait until the images are pinned.
  if (auto infrastructure = desired_infrastructure(intent); !infrastructure)
    return std::unexpected(std::move(infrastructure.error()));
  // Backup settings live in the postgres config, so other engines are skipped, and the loop ends
  // after the first postgres entry has passed.
  for (const auto& [name, database] : intent.databases) {
    if (database.engine != "postgres") continue;
    auto settings = parse_backup_settings(database.config);
    if (!settings) return std::unexpected(std::move(settings.error()));
    if (auto aws = check_aws_cli(context.command_runner(), *settings); !aws)
      return std::unexpected(std::move(aws.error()));
    break;
  }
  auto ports = load_route_ports(intent, *context.clock);
  if (!ports) return std::unexpected(std::move(ports.error()));
  // This writes the port record and updates the settings and firewall before any image is pulled.
  // The ports stay recorded if a later step fails, and a repeated plan merges the same ports
  // without changing the set.
  if (auto recorded = record_ingress_ports(context.settings, *ports); !recorded)
    return std::unexpected(std::move(recorded.error()));
  if (!intent.app) return refuse("app missing");

  ResolvedImages resolved;
  // The registry is looked up even when the app brings its own credential: a reference that cannot be read
  // is refused either way.
  auto found = registry_credential_for_image(intent, intent.app->image);
  if (!found) return std::unexpected(std::move(found.error()));
  const Credential* credential = intent.app->registry ? &*intent.app->registry : *found;
  auto app = pull_and_pin_image(*context.wslc, intent.app->image, credential);
  if (!app) return std::unexpected(std::move(app.error()));
  // The application and the databases share one map: the application sits under "app" and each
  // database under its own name.
  resolved["app"] = std::move(*app);
  for (const auto& [name, database] : intent.databases) {
    auto database_credential = registry_credential_for_image(intent, database.image);
    if (!database_credential) return std::unexpected(std::move(database_credential.error()));
    auto pinned = pull_and_pin_image(*context.wslc, database.image, *database_credential);
    if (!pinned) return std::unexpected(std::move(pinned.error()));
    resolved[name] = std::move(*pinned);
  }

  // The comparison needs the pinned references, so they are put into a copy and the caller's
  // intent stays as it was. A database tag that now resolves to another digest than the recorded
  // one is refused as a database change.
  Intent pinned = intent;
  for (auto& [name, database] : pinned.databases)
    database.image = resolved[name];
  if (auto unchanged = check_infrastructure_unchanged(context.settings.state_dir, pinned); !unchanged)
    return std::unexpected(std::move(unchanged.error()));
  return resolved;
}

// ---- content secrets
// ----------------------------------------------------------------------------------------

std::string content_secret_name(const SecretNamingKey& key, std::string_view value) {
  // SHA-256 cannot fail on memory the process owns; a context that could not be made leaves the digest
  // empty, which no secret name matches.
  platform::Sha256 digest;
  // The key is hashed ahead of the value. Under one key, equal values give the same name, while
  // another key gives other names for the same values.
  digest.update(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  digest.update(value);
  return "tolvane-" + digest.finish_hex();
}

// Stores the value under a name derived from its content and returns that name. Equal values share
// one secret, and a changed value gets a new name instead of overwriting the old secret, which is
// not removed here.
std::expected<std::string, ApplianceError> ensure_content_secret(const RuntimeContext& context,
                                                                 std::string_view value) {
  std::string name = content_secret_name(context.secret_naming_key, value);
  // The prefix "tolvane-" has 8 characters and the hex digest 64, so a proper name has 72. An
  // empty digest would leave just the prefix, and every value would then share one name.
  if (name.size() != 8 + 64) return std::unexpected(ApplianceError::host("SHA-256 unavailable"));
  const fs::path& wslc_dir = context.wslc->wslc_dir();
  auto exists = host::secret_exists(wslc_dir, name);
  if (!exists) return std::unexpected(host_failure(exists.error()));
  // The name depends on the content, so a secret that already exists under it is reused and not
  // written again.
  if (!*exists) {
    if (auto stored = host::put_secret(wslc_dir, name, value); !stored)
      return std::unexpected(host_failure(stored.error()));
  }
  return name;
}

// ---- the application slot unit
// ------------------------------------------------------------------------------

TextMap application_environment(const App& app, std::string_view postgres_password, bool with_valkey) {
  // Starts from the app's own variables. The additions below use try_emplace, which leaves an
  // existing name alone, so an app that sets DATABASE_URL itself keeps its value.
  TextMap environment = app.env;
  // The password is percent-encoded because characters such as '@' or '/' would otherwise be read
  // as URL separators. The host name is the service name that build_persistent_unit uses.
  const std::string database_url =
      "postgres://postgres:" + platform::percent_encode(postgres_password) + "@postgres:5432/postgres";
  for (const char* name : {"DATABASE_URL", "POSTGRESQL_URL", "POSTGRES_POSTGRES_URL"})
    environment.try_emplace(name, database_url);
  if (with_valkey) {
    // The valkey database runs as a service called "redis", which is why the host in the URL is
    // not "valkey".
    for (const char* name : {"REDIS_URL", "VALKEY_URL", "VALKEY_VALKEY_URL"})
      environment.try_emplace(name, "redis://redis:6379");
  }
  return environment;
}

namespace {

// The secret callback captures the context by reference, so the returned backend must not outlive
// it. Leaving volume_mountpoint empty means that apply_adopted_mapping refuses adopted containers
// with named volumes on this backend.
UnitBackend wsl_backend(const RuntimeContext& context) {
  return UnitBackend{
      .settings = context.settings,
      .postgres_password = context.postgres_password,
      .secret = [&context](std::string_view value) { return ensure_content_secret(context, value); },
      .volume_mountpoint = nullptr,
  };
}

}  // namespace

std::expected<ContainerSpec, ApplianceError> build_app_slot_unit(const RuntimeContext& context,
                                                                 const Intent& intent, appliance::Slot slot) {
  return build_app_slot_unit(wsl_backend(context), intent, slot);
}

// Builds the spec in stages: the descriptor with its mounts and secrets, the container spec made
// from it, then the port label and the file mounts added to that spec. Adoption comes last because
// it overrides what the earlier stages set.
std::expected<ContainerSpec, ApplianceError> build_app_slot_unit(const UnitBackend& context,
                                                                 const Intent& intent, appliance::Slot slot) {
  if (!intent.app) return refuse("app missing");
  const App& app = *intent.app;
  appliance::AppDescriptor descriptor{
      .release = intent.revision,
      .image = app.image,
      .resources = {.memory = context.settings.memory_budget.app_bytes,
                    .cpu_millicores = context.settings.app_cpu_millis},
      .readiness_port = app.readiness_port,
      .app_port = app.readiness_port,
  };
  for (const auto& [target, volume] : app.volumes)
    descriptor.mounts.push_back(appliance::Mount{.source = volume, .target = target, .read_only = false});
  // Every variable is handed over as a secret, including plain ones, so the descriptor maps
  // variable names to secret names and holds no values.
  for (const auto& [name, value] :
       application_environment(app, context.postgres_password, intent_has_valkey(intent))) {
    auto secret = context.secret(value);
    if (!secret) return std::unexpected(std::move(secret.error()));
    descriptor.secrets[name] = std::move(*secret);
  }
  // Joining slot and revision tells apart the same revision in different slots as well as
  // different revisions in one slot.
  const std::string incarnation = std::string(appliance::slot_name(slot)) + "-" + intent.revision;
  auto spec = appliance::build_app_container_spec(slot, descriptor, incarnation);
  if (!spec) return descriptor_refusal(spec.error());
  // Joins the ports in their given order: 80 and 443 become "80,443". An app without ports still
  // gets the label, with an empty value.
  std::string ports;
  for (std::uint16_t port : app.ports) {
    if (!ports.empty()) ports += ',';
    ports += std::to_string(port);
  }
  spec->labels.emplace_back("tolvane.ingress-ports", std::move(ports));
  for (const auto& [target, file] : app.files) {
    // A view over the raw bytes with an explicit length, so file content containing zero bytes is
    // not cut short.
    const std::string_view content(reinterpret_cast<const char*>(file.content.data()), file.content.size());
    auto secret = context.secret(content);
    if (!secret) return std::unexpected(std::move(secret.error()));
    // The mount is added to the spec in place, with the mode and owner that the intent gives for
    // this file.
    if (auto mounted = appliance::build_file_secret_mount(*spec, *secret, target, file.mode,
                                                          std::make_pair(file.uid, file.gid));
        !mounted)
      return descriptor_refusal(mounted.error());
  }
  return apply_adopted_mapping(context, intent, "app", std::move(*spec));
}

// ---- the persistent units
// -----------------------------------------------------------------------------------

namespace {

// The data directory has to equal the target of the volume mount in build_persistent_unit, or the
// server would write its data outside the volume.
constexpr std::string_view kValkeyConfig = "dir /data\n";
constexpr std::string_view kValkeyConfigTarget = "/run/secrets/redis.conf";

}  // namespace

std::expected<ContainerSpec, ApplianceError> build_persistent_unit(const RuntimeContext& context,
                                                                   const Intent& intent,
                                                                   std::string_view database) {
  return build_persistent_unit(wsl_backend(context), intent, database);
}

// Handles two kinds of service: "valkey", and everything else as postgres. The name must still be
// present in intent.databases, so an unknown one is refused before a spec is built.
std::expected<ContainerSpec, ApplianceError> build_persistent_unit(const UnitBackend& context,
                                                                   const Intent& intent,
                                                                   std::string_view database) {
  const bool valkey = database == "valkey";
  // The budget is checked here because a zero would otherwise go into the descriptor as the memory
  // limit.
  if (valkey && context.settings.memory_budget.valkey_bytes == 0)
    return refuse("Valkey memory budget is zero");
  auto found = intent.databases.find(std::string(database));
  if (found == intent.databases.end()) return refuse("database missing");
  const auto& budget = context.settings.memory_budget;

  appliance::PersistentServiceDescriptor descriptor{.image = found->second.image};
  if (valkey) {
    descriptor.mounts = {appliance::Mount{.source = "redis", .target = "/data", .read_only = false}};
    descriptor.resources = {.memory = budget.valkey_bytes, .cpu_millicores = 1000};
    descriptor.port = 6379;
  } else {
    descriptor.mounts = {
        appliance::Mount{.source = "postgres", .target = "/var/lib/postgresql/data", .read_only = false}};
    // Only the database and user names are plain environment. The password travels as a secret,
    // under the variable name that the image reads.
    descriptor.env = {{"POSTGRES_DB", "postgres"}, {"POSTGRES_USER", "postgres"}};
    auto password = context.secret(context.postgres_password);
    if (!password) return std::unexpected(std::move(password.error()));
    descriptor.secrets = {{"POSTGRES_PASSWORD", std::move(*password)}};
    descriptor.resources = {.memory = budget.postgres_bytes, .cpu_millicores = 1000};
    descriptor.port = 5432;
  }
  // These service names are the host names in the URLs made by application_environment, so the two
  // places must change together.
  auto spec = appliance::build_persistent_service_spec(valkey ? "redis" : "postgres", descriptor);
  if (!spec) return descriptor_refusal(spec.error());
  if (valkey) {
    auto config = context.secret(kValkeyConfig);
    if (!config) return std::unexpected(std::move(config.error()));
    // Mode 0444 lets any user in the container read the file, so no owner has to be given.
    if (auto mounted =
            appliance::build_file_secret_mount(*spec, *config, kValkeyConfigTarget, 0444, std::nullopt);
        !mounted)
      return descriptor_refusal(mounted.error());
    // The server is started with the mounted file as its argument, so the path here and the mount
    // target must be the same constant.
    spec->command = {"valkey-server", std::string(kValkeyConfigTarget)};
  }
  // The role passed on is the database name, so a valkey container is looked up as "valkey"
  // although its unit is named "redis".
  return apply_adopted_mapping(context, intent, database, std::move(*spec));
}

// Creates the definition when none is stored, accepts one that matches, and refuses one that
// differs. An existing persistent unit is therefore never replaced by this call.
std::expected<void, ApplianceError> install_persistent_unit(const RuntimeContext& context,
                                                            const Intent& intent, std::string_view database) {
  auto spec = build_persistent_unit(context, intent, database);
  if (!spec) return std::unexpected(std::move(spec.error()));
  auto matches = host::definition_matches(*context.wslc, *spec);
  if (!matches) return std::unexpected(host_failure(matches.error()));
  // Three layers are told apart: a failed query was handled above, an empty optional means there
  // is no stored definition, and the inner flag says whether the stored one matches.
  if (!matches->has_value()) {
    if (auto stored = host::create_and_store_definition(*context.wslc, *spec); !stored)
      return std::unexpected(host_failure(stored.error()));
  } else if (!**matches) {
    return refuse("persistent unit differs; maintenance required");
  }
  // Adopted containers bring their own storage, so a volume is ensured only without adoption. This
  // also runs when the definition already matched, so a repeated call can still create a volume
  // that an earlier one failed to make.
  if (!intent.adoption) {
    if (auto volume = host::ensure_volume(*context.wslc, database == "valkey" ? "redis" : "postgres");
        !volume)
      return std::unexpected(host_failure(volume.error()));
  }
  return {};
}

// ---- the adopted mapping
// ------------------------------------------------------------------------------------

namespace {

// The error_code overload keeps a failed lookup from throwing. An unreadable or missing path
// simply counts as not being a directory.
bool is_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Whether the mount target holds the path: the same path, or a parent of it by whole components (so
// "/data" does not hold "/data2/pg").
bool target_holds(std::string_view target, std::string_view path) {
  if (target == path) return true;
  // The root needs its own case: the general test looks for a slash right after the target, and in
  // "/data" the character after "/" is 'd'.
  if (target == "/") return path.starts_with('/');
  // The length test comes first so that the index stays inside the path. "/data" holds "/data/pg"
  // because the character at index 5 is a slash.
  return path.size() > target.size() && path.starts_with(target) && path[target.size()] == '/';
}

bool is_legacy_env_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
      return false;
  return true;
}

}  // namespace

std::expected<ContainerSpec, ApplianceError> apply_adopted_mapping(const RuntimeContext& context,
                                                                   const Intent& intent,
                                                                   std::string_view role,
                                                                   ContainerSpec spec) {
  return apply_adopted_mapping(wsl_backend(context), intent, role, std::move(spec));
}

// Returns the spec unchanged when nothing is adopted. Otherwise the container with the given role
// supplies the mounts and, where set, the command and user, and for roles other than "app" the
// environment too. Host directories are verified first, and a refusal discards the spec as a
// whole.
std::expected<ContainerSpec, ApplianceError> apply_adopted_mapping(const UnitBackend& context,
                                                                   const Intent& intent,
                                                                   std::string_view role,
                                                                   ContainerSpec spec) {
  if (!intent.adoption) return spec;
  const appliance::Container* container = nullptr;
  for (const auto& candidate : *intent.adoption) {
    if (candidate.role == role) {
      container = &candidate;
      break;
    }
  }
  if (container == nullptr) return refuse("adopted runtime mapping missing");

  std::vector<VolumeMount> mounts;
  std::vector<ContainerCheck> checks;
  // The host directory of each legacy mount, in mount order: where its data lies on this host.
  std::vector<std::string> host_dirs;
  // Each mount is resolved to a host directory that must exist. A volume is resolved through the
  // backend's callback, while other kinds already name the directory as their source.
  for (const auto& mount : container->mounts) {
    std::string host_dir = mount.source;
    const bool volume = mount.kind == "volume";
    if (volume) {
      if (!context.volume_mountpoint) return refuse("adopted volume missing");
      auto mountpoint = context.volume_mountpoint(mount.source);
      if (!mountpoint) return refuse("adopted volume missing");
      host_dir = std::move(*mountpoint);
    }
    if (!is_safe_absolute_path(host_dir) || !is_dir(host_dir))
      return refuse("adopted source directory missing");
    // The directory just verified also goes into the spec as a check, with a second check for the
    // volume itself where there is one.
    checks.push_back(ContainerCheck{.kind = ContainerCheck::Kind::Directory, .value = host_dir});
    if (volume) checks.push_back(ContainerCheck{.kind = ContainerCheck::Kind::Volume, .value = mount.source});
    // A named volume keeps its name as the source here. The resolved host directory serves only
    // the checks and the PGDATA lookup below.
    mounts.push_back(VolumeMount{
        .source = {volume ? VolumeSource::Kind::Named : VolumeSource::Kind::HostPath, mount.source},
        .target = mount.target,
        .read_only = mount.read_only,
        .relabel = false});
    host_dirs.push_back(std::move(host_dir));
  }

  if (role == "postgres") {
    auto pgdata = container->env.find("PGDATA");
    if (pgdata == container->env.end()) return refuse("adopted PGDATA missing");
    // The innermost mount that holds PGDATA is where the container finds its data.
    const appliance::ManifestMount* holder = nullptr;
    const std::string* holder_dir = nullptr;
    for (std::size_t i = 0; i < container->mounts.size(); ++i) {
      const auto& mount = container->mounts[i];
      // With mounts at "/var/lib" and "/var/lib/pg" and PGDATA at "/var/lib/pg/main", both hold
      // the path and the longer target wins. The strict comparison keeps the first mount if two
      // targets are equally long.
      if (target_holds(mount.target, pgdata->second) &&
          (holder == nullptr || mount.target.size() > holder->target.size())) {
        holder = &mount;
        // Each pass of the loop above adds exactly one entry, so both lists share an index. The
        // pointer stays valid because host_dirs is not changed after this.
        holder_dir = &host_dirs[i];
      }
    }
    if (holder == nullptr) return refuse("adopted PGDATA mount missing");
    // Translates the container path to the host. For a target of "/data", PGDATA "/data/pg" and
    // host directory "/srv/db", the rest is "/pg" and the file looked for is
    // "/srv/db/pg/PG_VERSION". A root target cuts nothing off, since its slash is removed by the
    // loop below.
    std::string_view rest =
        std::string_view(pgdata->second).substr(holder->target == "/" ? 0 : holder->target.size());
    // Joining a filesystem path with an absolute one discards the left side, so leading slashes
    // must go or the host directory would be lost.
    while (rest.starts_with('/'))
      rest.remove_prefix(1);
    const fs::path version = fs::path(*holder_dir) / std::string(rest) / "PG_VERSION";
    if (!is_file(version)) return refuse("adopted PostgreSQL data missing");
    // This check goes ahead of the directory and volume checks collected above. Its path is
    // normalized by text alone, which folds repeated slashes and dot components.
    checks.insert(checks.begin(), ContainerCheck{.kind = ContainerCheck::Kind::NonEmptyFile,
                                                 .value = version.lexically_normal().string()});
  }

  // The adopted mounts replace the built ones and are not merged with them, so the data stays
  // where the old container kept it.
  spec.mounts = std::move(mounts);
  // An empty command or user in the mapping means that it has nothing to say, and the value from
  // the builder stays.
  if (!container->command.empty()) spec.command = container->command;
  if (!container->user.empty()) spec.user = container->user;
  // A persistent service takes its whole environment from the old container, so the built
  // variables, secrets and file secrets are cleared first. The application keeps those built from
  // the intent.
  if (role != "app") {
    spec.environment.clear();
    spec.secrets.clear();
    spec.file_secrets.clear();
    for (const auto& [name, value] : container->env) {
      if (!is_legacy_env_key(name)) return refuse("invalid adopted environment key");
      auto secret = context.secret(value);
      if (!secret) return std::unexpected(std::move(secret.error()));
      // The old values are stored as secrets as well, so the spec lists only variable names and
      // secret names.
      spec.secrets[name] = std::move(*secret);
    }
  }
  // Checks that the spec already had are kept and stay ahead of the adopted ones.
  spec.checks.insert(spec.checks.end(), checks.begin(), checks.end());
  return spec;
}

// ---- the boot set
// -------------------------------------------------------------------------------------------

std::vector<std::string> rollout_boot_set(const appliance::Rollout& rollout, const Databases& databases,
                                          bool redis_defined) {
  std::vector<std::string> names;
  // Live slots come first, then postgres, which is always included, and redis last. Redis counts
  // when the release lists valkey or when its definition still exists on the host.
  for (appliance::Slot slot : appliance::rollout_live_slots(rollout))
    names.emplace_back(appliance::slot_name(slot));
  names.emplace_back("postgres");
  if (databases.contains("valkey") || redis_defined) names.emplace_back("redis");
  return names;
}

std::expected<void, ApplianceError> write_rollout_boot_set(const RuntimeContext& context,
                                                           const appliance::Rollout& rollout,
                                                           const Databases& databases,
                                                           bool force_release_view) {
  // The host is asked about redis only when the answer can matter: if the databases list valkey,
  // it is in the set anyway. With force_release_view the lookup is skipped, so a leftover redis
  // definition does not keep the unit in the boot set.
  bool redis_defined = false;
  if (!force_release_view && !databases.contains("valkey")) {
    auto defined = host::definition_exists(*context.wslc, "redis");
    if (!defined) return std::unexpected(host_failure(defined.error()));
    redis_defined = *defined;
  }
  if (auto written = host::write_boot_set(*context.wslc, rollout_boot_set(rollout, databases, redis_defined));
      !written)
    return std::unexpected(host_failure(written.error()));
  return {};
}

}  // namespace tolvane::agent
