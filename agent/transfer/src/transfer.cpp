/*
 * Describes an installed appliance for a migration and, on the destination host, checks its images
 * and brings it up one step at a time. Every verb loads the configuration and passes it through
 * check_transfer_preconditions, whose InstalledAppliance feeds all later work;
 * transfer_description turns it into one JSON line. The destination verbs enter through
 * open_destination, which checks the hold and the tool's journal, takes the appliance lock before
 * the preflight and keeps it in Destination until the verb returns. Activation repeats
 * apply_transfer_step until it is done, fails or runs out of time.
 */
#include <cerrno>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <sys/stat.h>

#include <tolvane/agent/bootstrap/run_task.hpp>
#include <tolvane/agent/lib/sealing.hpp>
#include <tolvane/agent/maintenance/unit_actions.hpp>
#include <tolvane/agent/proxy/route_validation.hpp>
#include <tolvane/agent/runtime/apply.hpp>
#include <tolvane/agent/runtime/journal_rules.hpp>
#include <tolvane/agent/runtime/records.hpp>
#include <tolvane/agent/runtime/release_units.hpp>
#include <tolvane/agent/transfer/transfer.hpp>
#include <tolvane/appliance/legacy_container.hpp>
#include <tolvane/appliance/rollout.hpp>
#include <tolvane/host/probe.hpp>
#include <tolvane/host/wslc.hpp>
#include <tolvane/platform/durable_file.hpp>
#include <tolvane/platform/log.hpp>
#include <tolvane/platform/sha256.hpp>
#include <tolvane/store/appliance_lock.hpp>
#include <tolvane/store/queue.hpp>

namespace tolvane::agent {

namespace fs = std::filesystem;

namespace {

using appliance::ApplianceError;
using appliance::Slot;

constexpr std::string_view kNoIndependentProxy = "transfer requires the installed independent proxy";
constexpr std::string_view kUpgradePending = "finish the proxy upgrade before transferring";
constexpr std::string_view kPendingOperations = "finish pending appliance operations before transferring";
constexpr std::string_view kNoDeployment = "completed deployment required";
constexpr std::string_view kUnhealthyDeployment = "healthy completed deployment required";
constexpr std::string_view kJournalRefused =
    "operation requires a format-2 destination migration journal in an allowed phase";
constexpr std::string_view kPrepareWithoutHold = "image preparation requires a migration hold";
constexpr std::string_view kActivateWithoutHold = "activation requires a migration hold";
constexpr std::string_view kUnknownStep = "unknown transfer activation step";
constexpr std::string_view kActivationTimedOut = "transfer activation readiness timed out";
// Also compared with the error text of verify_postgres_with_stored_credential in open_destination,
// so a change of wording on one side alone would turn that refusal into an ordinary error.
constexpr std::string_view kPostgresMissing = "Postgres service missing";
// The tool writes a few keys; anything near this is not its journal.
constexpr std::size_t kJournalLimit = 1024 * 1024;

// For a state that rules the command out, such as a pending operation. text_of below carries the
// text of something that failed on the way, such as an unreadable file.
CommandError refusal(std::string_view text) {
  return CommandError::refusal(std::string(text));
}
CommandError text_of(std::string text) {
  return CommandError::of(std::move(text));
}
CommandError appliance_failure(const ApplianceError& error) {
  return CommandError::of(error.display());
}

// Whether a file-system entry is there, answering true also when the question fails for a reason other
// than its absence: a marker that cannot be examined is never taken for a missing one.
bool entry_present(const fs::path& path) {
  // lstat looks at the entry itself, so a symbolic link whose target is gone still counts as
  // present.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  // With EACCES, for example, the answer is true and the preflight refuses.
  return errno != ENOENT;
}

// Whether the hold marker is known to exist; a question that fails is no hold.
bool hold_present(const fs::path& migration_dir) {
  // The default is the reverse of entry_present, yet doubt stops the transfer in both: an
  // unreadable hold counts as missing, and the destination verbs refuse without one.
  struct stat st {};
  return ::lstat((migration_dir / "hold").c_str(), &st) == 0;
}

// An unreadable file and text that is not JSON get messages of their own; JSON with the wrong
// contents gets the one refusal of validate_migration_journal.
std::expected<void, CommandError> check_journal(const fs::path& migration_dir,
                                                std::initializer_list<std::string_view> phases) {
  const fs::path path = migration_dir / "journal.json";
  auto text = platform::read_file_limited(path, kJournalLimit);
  if (!text) return std::unexpected(text_of("migration journal unreadable: " + text.error().display()));
  auto journal = json::parse(*text);
  if (!journal)
    return std::unexpected(text_of("migration journal is not JSON: " + journal.error().display()));
  return validate_migration_journal(*journal, phases);
}

std::expected<Config, CommandError> load(const fs::path& config_path) {
  auto config = load_config(config_path);
  if (!config) {
    // A Message error becomes a refusal and the other kinds an ordinary error, both with the same
    // display text.
    if (config.error().kind == ConfigError::Kind::Message)
      return std::unexpected(refusal(config.error().display()));
    return std::unexpected(text_of(config.error().display()));
  }
  return std::move(*config);
}

// The revision the app serves: a PostgreSQL refresh keeps the app revision it started from.
std::string serving_revision(const InstalledAppliance& installed) {
  // The description and the slot check in serving_url both ask here, so they name the same
  // revision. During a PostgreSQL refresh the intent's own revision can differ from the one the
  // app runs.
  if (installed.journal.postgres) return installed.journal.postgres->app_revision;
  return installed.intent.revision;
}

// ---- the description -----------------------------------------------------------------------------------

struct Service {
  // The name is what the description prints and may differ from the role: the database "valkey" is
  // printed as "redis", and the app under the name of its slot.
  std::string name;
  std::string role;  // the adopted container role that stands for it
  std::string image;
  std::vector<appliance::ManifestMount> mounts;
  json::Array files;
  // Set for PostgreSQL alone; data_mount reads it without a check.
  std::optional<std::string> pgdata;
};

json::Value mount_value(const appliance::ManifestMount& mount) {
  json::Object o;
  o.emplace("kind", mount.kind);
  o.emplace("read_only", mount.read_only);
  o.emplace("source", mount.source);
  o.emplace("target", mount.target);
  return o;
}

// The content itself stays out of the description. The file is represented by a name derived from
// key and content and by its SHA-256, with owner, mode and target beside them.
json::Value file_value(const SecretNamingKey& key, std::string_view target, const InlineFile& file) {
  const std::string_view content(reinterpret_cast<const char*>(file.content.data()), file.content.size());
  json::Object o;
  o.emplace("gid", file.gid);
  o.emplace("mode", file.mode);
  o.emplace("name", content_secret_name(key, content));
  o.emplace("sha256", platform::sha256_hex(content));
  o.emplace("target", std::string(target));
  o.emplace("uid", file.uid);
  return o;
}

// The caller must have checked that intent.adoption is set. The pointer leads into the intent and
// is valid as long as that is unchanged.
const appliance::Container* adopted_container(const Intent& intent, std::string_view role) {
  for (const auto& container : *intent.adoption)
    if (container.role == role) return &container;
  return nullptr;
}

// The mount that holds the data directory: its target is the directory or a parent of it on a "/"
// boundary.
const appliance::ManifestMount* data_mount(const Service& postgres) {
  const std::string& pgdata = *postgres.pgdata;
  // For "/var/lib/postgresql/data" a mount on "/var/lib/postgresql" matches, while one on
  // "/var/lib/post" does not, because of the added slash. The first match in mount order is taken.
  for (const auto& mount : postgres.mounts)
    if (mount.target == pgdata || pgdata.starts_with(mount.target + "/")) return &mount;
  return nullptr;
}

}  // namespace

std::expected<void, CommandError> validate_migration_journal(const json::Value& journal,
                                                             std::initializer_list<std::string_view> phases) {
  // Every defect gives this same refusal, so the message does not tell which key was wrong.
  const auto refused = std::unexpected(refusal(kJournalRefused));
  if (!journal.as_object()) return refused;
  // The number 2 itself: a text "2" or 2.5 is another format.
  const json::Value* version = journal.find("version");
  // The type is tested before the value, so a floating-point number is refused whatever as_u64
  // would make of it. A missing key is refused as well.
  if (!version || version->type() == json::Value::Type::F64 || version->as_u64() != 2u) return refused;
  const json::Value* role = journal.find("role");
  if (!role || !role->as_string() || *role->as_string() != "destination") return refused;
  const json::Value* phase = journal.find("phase");
  // The phase must equal an allowed word exactly; with an empty list every journal is refused.
  if (!phase || !phase->as_string()) return refused;
  for (std::string_view allowed : phases)
    if (*phase->as_string() == allowed) return {};
  return refused;
}

// Checks run from the markers on disk to the stored deployment, and the first failure ends them.
// The configuration is read by nearly every step, so it is moved into the result at the very end.
std::expected<InstalledAppliance, CommandError> check_transfer_preconditions(Config config) {
  if (!config.proxy_state_dir || !config.ingress) return std::unexpected(refusal(kNoIndependentProxy));
  // Either sign of an unfinished proxy upgrade is enough, and this is settled before credentials
  // or the database are opened.
  if (entry_present(*config.proxy_state_dir / "upgrade-pending") || upgrade_pending_present(config))
    return std::unexpected(refusal(kUpgradePending));

  auto bundle = zor_client::load_credential_bundle(config.credentials);
  if (!bundle) return std::unexpected(text_of(bundle.error().display()));
  auto store = store::open_store(config.database, store::kDefaultCapacity);
  if (!store) return std::unexpected(text_of(store.error().display()));

  auto active = store::active_operation(*store);
  if (!active) return std::unexpected(text_of(active.error().display()));
  // Two layers: the outer value says whether the query worked, the inner one whether an operation
  // was found. This query covers the store as a whole, while the next one asks for this appliance.
  if (*active) return std::unexpected(refusal(kPendingOperations));
  auto last = store::last_completed_operation(*store, config.appliance);
  if (!last) return std::unexpected(text_of(last.error().display()));
  if (!*last) return std::unexpected(refusal(kNoDeployment));

  auto key = get_cluster_key(bundle->cluster_secret_key);
  if (!key) return std::unexpected(text_of(key.error().display()));
  // The sealed intent is opened with the key from the credential bundle, so a bundle that does not
  // fit the stored deployment ends here.
  auto intent = open_sealed_intent(*key, config.appliance, (*last)->descriptor);
  if (!intent) return std::unexpected(appliance_failure(intent.error()));
  auto journal = parse_journal((*last)->journal);
  if (!journal) return std::unexpected(appliance_failure(journal.error()));
  // Both conditions are needed: a rollout that reached Completed but recorded a failure stage is
  // still refused.
  if (journal->rollout.phase != appliance::Phase::Completed || !journal->failure_stage.empty())
    return std::unexpected(refusal(kUnhealthyDeployment));
  // From here on the pinned intent replaces the opened one: routes are validated on it, and it is
  // what the verbs describe or activate.
  auto pinned = check_resolved_images(journal->resolved_images, *intent);
  if (!pinned) return std::unexpected(appliance_failure(pinned.error()));
  if (auto routes = validate_routes_and_certificates(*pinned); !routes)
    return std::unexpected(appliance_failure(routes.error()));

  const std::int64_t operation = (*last)->id;
  return InstalledAppliance{std::move(config),  std::move(*bundle),  std::move(*store),
                            std::move(*pinned), std::move(*journal), operation};
}

std::expected<std::string, CommandError> transfer_description(const InstalledAppliance& installed) {
  const Intent& intent = installed.intent;
  if (!intent.app) return std::unexpected(refusal("app required"));
  SecretNamingKey key{};
  // The key array has a fixed size and the copy below runs over the whole secret, so a longer
  // secret would write past its end and a shorter one leave part of the key zero.
  if (installed.bundle.cluster_secret_key.size() != key.size())
    return std::unexpected(text_of(ClusterKeyError{}.display()));
  std::copy(installed.bundle.cluster_secret_key.begin(), installed.bundle.cluster_secret_key.end(),
            key.begin());

  // The serving slot of a completed rollout is its candidate; the active one is the slot it retired.
  std::vector<Service> services;
  services.push_back(Service{std::string(appliance::slot_name(installed.journal.rollout.candidate)),
                             "app",
                             intent.app->image,
                             {},
                             {},
                             std::nullopt});
  for (const auto& [name, database] : intent.databases) {
    // Each database name is mapped explicitly. An unknown one is refused, because the defaults
    // further down would otherwise treat it as redis.
    if (name == "postgres")
      services.push_back(Service{"postgres", "postgres", database.image, {}, {}, std::nullopt});
    else if (name == "valkey")
      services.push_back(Service{"redis", "valkey", database.image, {}, {}, std::nullopt});
    else
      return std::unexpected(refusal("unsupported database role"));
  }

  if (intent.adoption) {
    // Equal sizes and exactly one container per role together mean a one-to-one match. With
    // services app and postgres, adopted roles app, postgres, postgres fail on size, and app, app
    // fail because app is found twice.
    bool matches = intent.adoption->size() == services.size();
    for (const Service& service : services) {
      std::size_t found = 0;
      for (const auto& container : *intent.adoption)
        if (container.role == service.role) ++found;
      matches = matches && found == 1;
    }
    if (!matches)
      return std::unexpected(refusal("adopted service roles differ from the committed appliance"));
  }

  for (Service& service : services) {
    // The check above makes a null pointer mean that nothing was adopted, not that a role is
    // missing.
    const appliance::Container* adopted = intent.adoption ? adopted_container(intent, service.role) : nullptr;
    if (service.role == "app") {
      if (adopted) {
        service.mounts = adopted->mounts;
      } else {
        // A volume "data" mounted on "/srv" becomes the source "tolvane-data" with target "/srv",
        // writable. An adopted app keeps the mounts of its container instead.
        for (const auto& [target, volume] : intent.app->volumes)
          service.mounts.push_back({"volume", "tolvane-" + volume, target, false});
      }
      // The app's files come from the intent whether or not its container was adopted; adopted
      // databases list no files.
      for (const auto& [target, file] : intent.app->files)
        service.files.push_back(file_value(key, target, file));
    } else if (adopted) {
      service.mounts = adopted->mounts;
      if (service.role == "postgres") {
        const auto pgdata = adopted->env.find("PGDATA");
        // Without PGDATA the data directory of an adopted container would have to be assumed, and
        // the tool could be pointed at the wrong mount.
        if (pgdata == adopted->env.end()) return std::unexpected(refusal("adopted PGDATA missing"));
        service.pgdata = pgdata->second;
      }
    } else {
      const bool postgres = service.role == "postgres";
      // The source uses the printed name, so the valkey database gets "tolvane-redis" on "/data"
      // and PostgreSQL "tolvane-postgres".
      service.mounts.push_back(
          {"volume", "tolvane-" + service.name, postgres ? "/var/lib/postgresql/data" : "/data", false});
      if (postgres) {
        service.pgdata = "/var/lib/postgresql/data";
      } else {
        // The intent holds no entry for this file, so it is built here to be listed like the
        // others. Owner and group keep the defaults of InlineFile.
        InlineFile conf;
        const std::string_view content = "dir /data\n";
        conf.content.assign(content.begin(), content.end());
        // Octal; the number in the JSON is 292.
        conf.mode = 0444;
        service.files.push_back(file_value(key, "/run/secrets/redis.conf", conf));
      }
    }
  }

  // Points into services, so it is taken once the list is complete: a later push_back could move
  // the elements.
  const Service* postgres = nullptr;
  for (const Service& service : services)
    if (service.name == "postgres") postgres = &service;
  if (!postgres) return std::unexpected(refusal("PostgreSQL required"));
  const appliance::ManifestMount* data = data_mount(*postgres);
  if (!data) return std::unexpected(refusal("PGDATA mount missing"));
  // A read-only mount cannot hold a running database's data directory.
  if (data->read_only) return std::unexpected(refusal("PGDATA mount must be writable"));
  // What remains of PGDATA below the mount, without leading slashes. PGDATA "/var/lib/pg/main" on
  // a mount at "/var/lib/pg" gives "main"; when the two are equal it is empty. data_mount has made
  // sure that the target is a prefix.
  std::string relative = postgres->pgdata->substr(data->target.size());
  while (relative.starts_with('/'))
    relative.erase(0, 1);

  json::Array all_mounts;
  json::Array service_values;
  for (const Service& service : services) {
    json::Array mounts;
    for (const auto& mount : service.mounts) {
      mounts.push_back(mount_value(mount));
      // Each mount is listed twice, under its service and in one flat list for the appliance. The
      // flat list keeps service order and does not merge equal entries.
      all_mounts.push_back(mount_value(mount));
    }
    json::Object o;
    o.emplace("files", service.files);
    o.emplace("image", service.image);
    o.emplace("mounts", std::move(mounts));
    o.emplace("name", service.name);
    // The key is present for every service, with JSON null where there is no data directory.
    o.emplace("pgdata", service.pgdata ? json::Value(*service.pgdata) : json::Value());
    service_values.push_back(std::move(o));
  }

  auto config = config_to_json_value(installed.config);
  if (!config) return std::unexpected(text_of(config.error().display()));
  json::Object postgres_data;
  postgres_data.emplace("kind", data->kind);
  postgres_data.emplace("relative", std::move(relative));
  postgres_data.emplace("source", data->source);
  json::Object description;
  description.emplace("appliance", installed.config.appliance);
  description.emplace("config", std::move(*config));
  description.emplace("mounts", std::move(all_mounts));
  description.emplace("postgres_data", std::move(postgres_data));
  description.emplace("revision", serving_revision(installed));
  description.emplace("services", std::move(service_values));
  description.emplace("version", 2);
  return json::write_compact(json::Value(std::move(description))) + "\n";
}

std::expected<std::string, CommandError> describe_transfer_source(const fs::path& config_path) {
  auto config = load(config_path);
  if (!config) return std::unexpected(std::move(config.error()));
  auto installed = check_transfer_preconditions(std::move(*config));
  if (!installed) return std::unexpected(std::move(installed.error()));
  return transfer_description(*installed);
}

namespace {

// What both destination verbs do first: hold, journal, configuration, `agent.lock`, preflight, and the
// PostgreSQL credential with the runtime context around it.
struct Destination {
  // Declared first and so destroyed last: the store and the runtime context are gone before
  // another process can take the lock.
  store::ApplianceLock lock;
  InstalledAppliance installed;
  RuntimeContext context;
};

// The order matters: no lock is taken without a hold and a fitting journal, and the preflight runs
// under the lock, so another holder cannot change the deployment between its check and its use.
std::expected<Destination, CommandError> open_destination(
    const fs::path& config_path, const TransferSettings& settings, std::string_view without_hold,
    std::initializer_list<std::string_view> phases,
    const std::function<std::expected<void, CommandError>()>& before_credential) {
  if (!hold_present(settings.migration_dir)) return std::unexpected(refusal(without_hold));
  if (auto journal = check_journal(settings.migration_dir, phases); !journal)
    return std::unexpected(std::move(journal.error()));
  auto config = load(config_path);
  if (!config) return std::unexpected(std::move(config.error()));
  // The lock belongs to the database path, which is why the configuration has to be loaded before
  // it.
  auto lock = store::acquire_appliance_lock(config->database);
  if (!lock) {
    // A lock held by someone else is a refusal; failing to take it for another reason is an
    // ordinary error.
    if (lock.error().kind == store::ApplianceLockError::Kind::Owned)
      return std::unexpected(refusal(lock.error().display()));
    return std::unexpected(text_of(lock.error().display()));
  }
  auto installed = check_transfer_preconditions(std::move(*config));
  if (!installed) return std::unexpected(std::move(installed.error()));
  // Runs after the preflight and before the stored credential is used, so an unknown step on an
  // appliance that fails the preflight reports the preflight's error. An empty function skips it.
  if (before_credential)
    if (auto checked = before_credential(); !checked) return std::unexpected(std::move(checked.error()));

  if (!installed->intent.databases.contains("postgres")) return std::unexpected(refusal(kPostgresMissing));
  auto context =
      verify_postgres_with_stored_credential(installed->config, installed->bundle, installed->store);
  if (!context) {
    // The same condition can also surface while the credential is verified; it gets the same
    // refusal as the check on the intent above.
    if (context.error().display() == kPostgresMissing) return std::unexpected(refusal(kPostgresMissing));
    return std::unexpected(text_of(context.error().display()));
  }
  // The runtime code then reads the same clock as the wait loop, which matters when a test
  // supplies a fake one.
  context->clock = settings.clock;
  return Destination{std::move(*lock), std::move(*installed), std::move(*context)};
}

enum class Step : std::uint8_t { Boot, Start, Ready, Route };

// The match is exact and case-sensitive: "Boot" gives no step.
std::optional<Step> step_of(std::string_view word) {
  if (word == "boot") return Step::Boot;
  if (word == "start") return Step::Start;
  if (word == "ready") return Step::Ready;
  if (word == "route") return Step::Route;
  return std::nullopt;
}

// Turns a host action without a value into a step result, so apply_transfer_step can return its
// error unchanged.
std::expected<ActionResult, ApplianceError> lift(std::expected<void, host::HostError> done) {
  if (!done) return std::unexpected(host_failure(done.error()));
  return ActionResult::Done;
}

// The slot's readiness URL once its container runs the installed release.
std::expected<std::optional<std::string>, ApplianceError> serving_url(const Destination& d) {
  // An empty inner value means the slot does not run the installed release yet; an error means the
  // question failed. intent.app is read unchecked, so the caller tests it first.
  return slot_readiness_url(d.context, d.installed.journal.rollout.candidate,
                            d.installed.intent.app->readiness_port, serving_revision(d.installed));
}

// One attempt at a step on the installed appliance: Done, NotYet (asked again after the pause), or an error
// that ends the command.
std::expected<ActionResult, ApplianceError> apply_transfer_step(Destination& d, Step step) {
  // Called again after every NotYet, so each step first looks at what already holds or repeats an
  // action that tolerates repetition. The slot is the rollout's candidate, as in the description.
  const Intent& intent = d.installed.intent;
  const Slot serving = d.installed.journal.rollout.candidate;
  if (!intent.app) return std::unexpected(ApplianceError::invalid("app missing"));
  switch (step) {
    case Step::Boot: {
      // Database units come first, then the boot set, then the question whether PostgreSQL
      // answers. A failure to start ends the command, while a missing answer is asked for again.
      if (auto running = ensure_database_units_running(d.context, intent.databases); !running)
        return std::unexpected(std::move(running.error()));
      if (auto booted = lift(host::start_boot_set(*d.context.wslc)); !booted) return booted;
      // A database that was just started answers once it has recovered.
      return probe_postgres_sql(d.context) ? ActionResult::Done : ActionResult::NotYet;
    }
    case Step::Start: {
      auto url = serving_url(d);
      if (!url) return std::unexpected(std::move(url.error()));
      // A slot that already serves the installed release is left untouched, so repeating this step
      // does no harm.
      if (*url) return ActionResult::Done;
      auto inspected = host::inspect_container(*d.context.wslc, appliance::slot_name(serving));
      if (!inspected) return std::unexpected(host_failure(inspected.error()));
      // Starts the unit when its container is missing or stopped. A running container that gives
      // no URL yet is left alone and looked at again on the next attempt.
      if (!*inspected || !(*inspected)->running)
        if (auto started = lift(host::start_unit(*d.context.wslc, appliance::slot_name(serving))); !started)
          return started;
      // Asked again at once, so a container that comes up quickly finishes the step without a
      // pause.
      url = serving_url(d);
      if (!url) return std::unexpected(std::move(url.error()));
      return *url ? ActionResult::Done : ActionResult::NotYet;
    }
    case Step::Ready: {
      auto url = serving_url(d);
      if (!url) return std::unexpected(std::move(url.error()));
      // This step does not start anything: a slot that is not running is waited for until the
      // deadline.
      if (!*url) return ActionResult::NotYet;
      auto ready = host::http_get_status(d.context.probe, **url);
      // A failed request and a negative answer both count as not yet, since an app that is still
      // starting gives either.
      if (!ready || !*ready) return ActionResult::NotYet;
      return probe_postgres_sql(d.context) ? ActionResult::Done : ActionResult::NotYet;
    }
    case Step::Route: {
      // Publishing is repeated on each attempt and then read back; the step is done when the route
      // is seen to lead to the serving slot, not when publishing returned without error.
      if (auto published = reconcile_proxy_routes(d.context, intent, serving); !published)
        return std::unexpected(std::move(published.error()));
      auto routed = active_route_published(d.context, serving);
      if (!routed) return std::unexpected(std::move(routed.error()));
      return *routed ? ActionResult::Done : ActionResult::NotYet;
    }
  }
  // Every step returns inside the switch, so this is reached just for a value outside the
  // enumeration.
  return std::unexpected(ApplianceError::invalid("unexpected runtime action"));
}

}  // namespace

std::expected<void, CommandError> prepare_transfer_images(const fs::path& config_path,
                                                          const TransferSettings& settings) {
  // Importing is the single phase in which images may be prepared, and no further check is needed
  // before the credential. The lock inside destination is held until this function returns.
  auto destination = open_destination(config_path, settings, kPrepareWithoutHold, {"importing"}, nullptr);
  if (!destination) return std::unexpected(std::move(destination.error()));
  // The stored credential has been opened above. On a fresh destination PostgreSQL cannot run before its
  // image is here, which is what this verb makes so: it must answer only where it already runs.
  auto postgres = host::inspect_container(*destination->context.wslc, "postgres");
  if (!postgres) return std::unexpected(appliance_failure(host_failure(postgres.error())));
  // A missing or stopped container is skipped, but a running one that does not answer fails the
  // verb.
  if (*postgres && (*postgres)->running)
    if (auto readiness = probe_postgres_sql(destination->context); !readiness)
      return std::unexpected(appliance_failure(readiness.error()));
  if (auto pins = check_intent_image_pins(*destination->context.wslc, destination->installed.intent); !pins)
    return std::unexpected(appliance_failure(pins.error()));
  return {};
}

std::expected<void, CommandError> activate_transfer_step(const fs::path& config_path, std::string_view word,
                                                         const TransferSettings& settings) {
  // Filled by the check passed to open_destination. Once that call has succeeded it holds a value,
  // which the dereferences below rely on.
  std::optional<Step> step;
  auto destination = open_destination(config_path, settings, kActivateWithoutHold,
                                      {"activating", "started", "ready", "routed"},
                                      [&]() -> std::expected<void, CommandError> {
                                        step = step_of(word);
                                        if (!step) return std::unexpected(refusal(kUnknownStep));
                                        return {};
                                      });
  if (!destination) return std::unexpected(std::move(destination.error()));
  // A host clock before 1970 cannot time the step.
  if (auto now = now_unix_ms(*settings.clock); !now) return std::unexpected(appliance_failure(now.error()));
  // On a destination whose containers are all down PostgreSQL cannot answer before the boot step has
  // started it: that step waits for its answer itself.
  if (*step != Step::Boot)
    if (auto readiness = probe_postgres_sql(destination->context); !readiness)
      return std::unexpected(appliance_failure(readiness.error()));

  const platform::Clock& clock = *settings.clock;
  // The wait is measured on the monotonic clock, so a correction of the wall time neither shortens
  // nor extends it.
  const auto started = clock.monotonic();
  const auto deadline = started + settings.deadline;
  auto next_progress = started + settings.progress_interval;
  for (;;) {
    // The attempt comes before the deadline test, so even a zero deadline gives one attempt, and a
    // step that finishes late still counts as done.
    auto attempt = apply_transfer_step(*destination, *step);
    if (!attempt) return std::unexpected(appliance_failure(attempt.error()));
    if (*attempt == ActionResult::Done) return {};
    const auto now = clock.monotonic();
    // With the defaults and attempts that take no time, attempts run at 0, 1, up to 180 seconds,
    // and the one at 180 is followed by the timeout.
    if (now >= deadline) return std::unexpected(refusal(kActivationTimedOut));
    // The tool's operator sees a step that waits, not one that hangs.
    if (now >= next_progress) {
      const auto waited = std::chrono::duration_cast<std::chrono::seconds>(now - started).count();
      platform::log_message(
          fmt::format("transfer step {} not finished after {} s; still waiting", word, waited));
      // Moves by whole intervals from the start, not from now. If the first attempt takes 25
      // seconds, lines appear at 25 and about 26, and the next is due at 30.
      next_progress += settings.progress_interval;
    }
    // A fake clock moves through this pause; with a real sleep it would stand still and the
    // deadline would not arrive.
    if (settings.pause)
      settings.pause(settings.retry_interval);
    else
      std::this_thread::sleep_for(settings.retry_interval);
  }
}

}  // namespace tolvane::agent
