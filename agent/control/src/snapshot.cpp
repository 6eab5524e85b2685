/*
 * Assembles one JSON document on the agent's state, working from its own copy of the shared
 * configuration. Setup defaults, connection status, version and network settings go in on each
 * build; once the credentials file exists, the state store, containers, sealed intents, proxy and
 * backup record are read as well. A failure in the store, the unit view or an intent goes through
 * the reporter and ends the build with a status, while a failed proxy query or unreadable backup
 * record only changes its own member. The callable returned at the end wraps the same build for
 * repeated use and keeps a repeated cause from being reported again.
 */
#include <algorithm>
#include <filesystem>
#include <set>
#include <string_view>
#include <utility>

#include <tolvane/agent/control/dns_suggestion.hpp>
#include <tolvane/agent/control/frame.hpp>
#include <tolvane/agent/control/operations_summary.hpp>
#include <tolvane/agent/control/snapshot.hpp>
#include <tolvane/agent/lib/endpoint_defaults.hpp>
#include <tolvane/agent/lib/sealing.hpp>
#include <tolvane/agent/network_config/network_settings.hpp>
#include <tolvane/agent/proxy/proxy_client.hpp>
#include <tolvane/agent/proxy/route_validation.hpp>
#include <tolvane/agent/runtime/records.hpp>
#include <tolvane/build_info.hpp>
#include <tolvane/platform/durable_file.hpp>
#include <tolvane/platform/log.hpp>
#include <tolvane/platform/text.hpp>
#include <tolvane/platform/x509.hpp>
#include <tolvane/store/queue.hpp>
#include <tolvane/zor-client/credentials.hpp>

namespace tolvane::agent {

namespace {

using local_api::Status;
using Built = std::expected<json::Value, Status>;

// The backup record is copied as it stands (the 4 MiB reply limit judges the document); a file larger
// than this is no backup record.
constexpr std::size_t kBackupRecordLimit = 8 << 20;

// A lookup error, such as a parent directory that may not be searched, counts as absent and does
// not throw. Only a path confirmed to exist gives true.
bool metadata_readable(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec) && !ec;
}

// Nothing is sorted here: the order is the map's own iteration order. The values are dropped,
// which app_view relies on to show names alone.
json::Array sorted_names(const auto& map) {
  json::Array names;
  for (const auto& [name, value] : map)
    names.emplace_back(name);
  return names;
}

// The not-after of the text's first certificate block; none when it has none or it does not parse.
std::optional<std::int64_t> first_certificate_expiry(const Bytes& pem) {
  auto blocks = platform::x509::read_pem_blocks(
      std::string_view(reinterpret_cast<const char*>(pem.data()), pem.size()), false);
  if (!blocks) return std::nullopt;
  for (const auto& block : *blocks) {
    // Blocks with another label are stepped over, so a key placed ahead of the certificate does
    // not hide it.
    if (block.label != "CERTIFICATE") continue;
    // Only the first certificate block counts; later ones are not tried.
    auto certificate = platform::x509::parse_certificate(block.der);
    if (!certificate) return std::nullopt;
    auto window = platform::x509::validity_window(certificate.get());
    if (!window) return std::nullopt;
    return window->second;
  }
  return std::nullopt;
}

// `/backups`: the record's JSON whatever its shape, {"state":"unknown"} when it is not JSON, {} when it
// cannot be read.
json::Value backup_record(const Config& config) {
  auto text =
      platform::read_file_limited(config.state_dir / "backups" / "last-success.json", kBackupRecordLimit);
  // Bytes that are not UTF-8 are no readable text at all.
  if (!text || !platform::valid_utf8(*text)) return json::Object{};
  auto parsed = json::parse(*text);
  if (!parsed) return json::Object{{"state", "unknown"}};
  return std::move(*parsed);
}

// The installed or latest intent out of its sealed descriptor.
std::expected<Intent, std::string> open_intent(const zor_client::CredentialBundle& bundle,
                                               const Config& config, const Bytes& descriptor) {
  // The key is fetched from the bundle on each call. Both failures come back as plain text that
  // does not say which intent was meant; the caller puts "installed intent: " or "latest intent: "
  // in front.
  auto key = get_cluster_key(bundle.cluster_secret_key);
  if (!key) return std::unexpected("cluster key: " + key.error().display());
  auto intent = open_sealed_intent(*key, config.appliance, descriptor);
  if (!intent) return std::unexpected(intent.error().display());
  return std::move(*intent);
}

// The three members are present in each view: an intent without an app gives a null "app", and one
// without databases gives an empty array.
json::Value desired_view(const Intent& intent) {
  json::Array databases;
  for (const auto& [name, database] : intent.databases)
    databases.emplace_back(
        json::Object{{"engine", database.engine}, {"image", database.image}, {"name", name}});
  json::Object desired;
  desired.emplace("revision", intent.revision);
  desired.emplace("app", intent.app ? app_view(*intent.app) : json::Value(nullptr));
  desired.emplace("databases", std::move(databases));
  return desired;
}

json::Value routes_view(const Intent& installed, const Config& config) {
  // The set merges the configured ports with the recorded ones, dropping duplicates and ordering
  // them. Allowed 443 and 80 with recorded 443 and 8443 list as 80, 443, 8443.
  std::set<std::uint16_t> ports(config.allowed_ingress_ports.begin(), config.allowed_ingress_ports.end());
  auto recorded = load_ingress_ports(config.state_dir);
  if (recorded) ports.insert(recorded->begin(), recorded->end());
  json::Array listeners;
  for (std::uint16_t port : ports)
    listeners.emplace_back(port);
  json::Object routes;
  routes.emplace("domains", sorted_names(installed.domains));
  routes.emplace("listeners", std::move(listeners));
  // False tells the reader that the recorded ports could not be loaded and that the list holds the
  // configured ports alone.
  routes.emplace("listeners_complete", recorded.has_value());
  routes.emplace("probe_url", config.route_probe_url);
  return routes;
}

// The members that need the state store: operations, containers and units, and from the installed and
// latest intents the certificates, routes and desired state.
std::expected<void, Status> add_enrolled_members(const ControlState& state, const Config& config,
                                                 json::Object& document, const FailureReporter& report) {
  auto store = store::open_store(config.database, store::kDefaultCapacity);
  if (!store) return std::unexpected(report("store: " + store.error().display()));

  auto operations = summarize_operations(*store, config.appliance);
  if (!operations) return std::unexpected(report("operations summary: " + operations.error().display()));
  auto local = store::list_local_commands(*store);
  if (!local) return std::unexpected(report("store: " + local.error().display()));
  json::Array local_rows;
  for (const auto& command : *local) {
    auto row = json::to_value(command);
    if (!row) return std::unexpected(report("local commands: " + row.error().display()));
    local_rows.push_back(std::move(*row));
  }
  (*operations)["local"] = json::Value(std::move(local_rows));
  // Copied out before the next line moves the summary away, because build_unit_view needs it
  // further down. The lookup is dereferenced directly, so summarize_operations has to supply a
  // "pending" member on success.
  const json::Value pending = *operations->find("pending");
  document["operations"] = std::move(*operations);

  auto client = host::new_wslc_client(config.state_dir, config.slot_probe_ports, kSnapshotCommandTimeout);
  json::Array rows = build_container_rows(*client);
  // The unit view reads the rows by reference, so it has to be built before they are moved into
  // the document. The same client serves both steps.
  auto units = build_unit_view(*state.unit_cache, config, *client, rows, pending, report);
  if (!units) return std::unexpected(std::move(units.error()));
  document["containers"] = std::move(rows);
  document["units"] = std::move(*units);

  auto completed = store::last_completed_operation(*store, config.appliance);
  if (!completed) return std::unexpected(report("store: " + completed.error().display()));
  // Having no completed operation is a success, not a failure: the bundle is not opened, "routes"
  // stays the empty object set by the caller, and "certificates" and "desired" are left out.
  if (!*completed) return {};
  auto bundle = zor_client::load_credential_bundle(config.credentials);
  if (!bundle) return std::unexpected(report("credential bundle: " + bundle.error().display()));
  auto installed = open_intent(*bundle, config, (*completed)->descriptor);
  if (!installed) return std::unexpected(report("installed intent: " + installed.error()));
  // Certificates and routes come from the installed intent, while "desired" comes from the latest
  // one, so the two can differ while a newer intent is not yet completed.
  auto files = list_certificate_files_for_control(*installed);
  if (!files) return std::unexpected(report("installed routes: " + files.error().display()));
  json::Array certificates = certificate_rows(*files);

  auto latest = store::latest_intent_descriptor(*store, config.appliance);
  if (!latest) return std::unexpected(report("store: " + latest.error().display()));
  // The outer result tells whether the store could be read, the inner one whether a descriptor
  // exists. Without one, "desired" is left out and the build goes on.
  if (*latest) {
    auto intent = open_intent(*bundle, config, **latest);
    if (!intent) return std::unexpected(report("latest intent: " + intent.error()));
    document["desired"] = desired_view(*intent);
  }
  document["certificates"] = std::move(certificates);
  document["routes"] = routes_view(*installed, config);
  return {};
}

}  // namespace

// The credentials file is tested first, so it wins when a pending enrollment also exists. Only
// existence counts: a damaged bundle still reads as "enrolled" and shows up as an error when it is
// loaded later.
std::string_view setup_state(const Config& config) {
  if (metadata_readable(config.credentials)) return "enrolled";
  if (metadata_readable(zor_client::pending_enrollment_path(config.credentials.string()))) return "pending";
  return "unconfigured";
}

json::Value app_view(const App& app) {
  json::Array ports;
  for (std::uint16_t port : app.ports)
    ports.emplace_back(port);
  json::Object mounts;
  for (const auto& [target, volume] : app.volumes)
    mounts.emplace(target, volume);
  json::Object view;
  view.emplace("image", app.image);
  view.emplace("ports", std::move(ports));
  // Environment values and file contents stay out of the view; only their names and targets are
  // listed.
  view.emplace("environment_names", sorted_names(app.env));
  view.emplace("mounts", std::move(mounts));
  view.emplace("file_targets", sorted_names(app.files));
  return view;
}

json::Array certificate_rows(const std::map<std::string, Bytes>& files) {
  json::Array rows;
  for (const auto& [name, pem] : files) {
    // Files with other endings get no row. A ".crt" file whose certificate cannot be read keeps
    // its row with a null expiry, so edge.crt and edge.key together give one row, for edge.crt.
    if (!name.ends_with(".crt")) continue;
    auto expiry = first_certificate_expiry(pem);
    rows.emplace_back(json::Object{
        {"expires_unix_seconds", expiry ? json::Value(*expiry) : json::Value(nullptr)}, {"file", name}});
  }
  return rows;
}

Built build_local_snapshot(const ControlState& state, const FailureReporter& report) {
  auto copied = state.shared_config->copy();
  if (!copied) return std::unexpected(report(copied.error()));
  // The rest of the build reads this copy, so a change to the shared configuration halfway through
  // cannot mix old and new values in one document.
  const Config& config = *copied;
  const std::string_view setup = setup_state(config);
  const bool enrolled = setup == "enrolled";

  json::Object defaults;
  defaults.emplace("bootstrap_endpoint", kDefaultBootstrapEndpoint);
  defaults.emplace("endpoint", config.endpoint);
  defaults.emplace("cluster_id", config.cluster_id);
  defaults.emplace("appliance", config.appliance);
  // Worked out only before enrollment; afterwards the member is absent. The text can be empty when
  // no address qualifies.
  if (!enrolled) defaults.emplace("dns_ip", suggest_dns_ip());

  json::Object document;
  document.emplace("setup", json::Object{{"defaults", std::move(defaults)}, {"state", setup}});
  document.emplace("zor", state.connection_status->snapshot());
  document.emplace("version", build_info::version);
  // These four are placeholders that give a reader the same members before enrollment. The later
  // steps replace them by assignment through the index operator.
  document.emplace("containers", json::Array{});
  document.emplace("operations", json::Object{});
  document.emplace("routes", json::Object{});
  document.emplace("backups", json::Object{});
  document.emplace("network", network_settings_view(config));
  // Before enrollment neither the store nor the containers are touched, and "units",
  // "certificates", "desired" and "proxy" do not appear.
  if (!enrolled) return document;

  // A failure here discards the whole document, including members already filled in, so a caller
  // does not see a half-built one.
  if (auto added = add_enrolled_members(state, config, document, report); !added)
    return std::unexpected(std::move(added.error()));
  auto proxy = query_proxy_status(proxy_state_dir(config));
  // Unlike a store failure, a failed proxy query does not end the build and is not passed to the
  // reporter.
  document["proxy"] = proxy ? std::move(*proxy) : json::Value(json::Object{{"state", "unavailable"}});
  document["backups"] = backup_record(config);
  return document;
}

// Passes each failure to report_local_failure, with no memory of earlier ones; refresher_build
// supplies its own reporter to hold back repeats.
Built build_local_snapshot(const ControlState& state) {
  return build_local_snapshot(state, report_local_failure);
}

std::function<void()> refresher_build(ControlState state) {
  // Held through a shared pointer so that the memory lasts from one run to the next, is shared by
  // copies of the returned function, and can be changed from a lambda that is not mutable.
  auto last_cause = std::make_shared<std::optional<std::string>>();
  return [state = std::move(state), last_cause] {
    bool failed = false;
    auto built = build_local_snapshot(state, [&](std::string_view cause) {
      failed = true;
      // An empty memory differs from any cause, so the first failure is reported. Runs failing
      // with A, A, B report twice; A after a successful run is reported again.
      if (*last_cause != cause) {
        *last_cause = std::string(cause);
        return report_local_failure(cause);
      }
      // The build still needs a status to return, so a repeated cause gets one made here without
      // the reporting call.
      return Status{local_api::StatusCode::Internal, std::string(kLocalFailureMessage)};
    });
    // A success clears the memory, and so does an error that did not pass through the reporter,
    // since failed is then still false.
    if (built || !failed) last_cause->reset();
  };
}

}  // namespace tolvane::agent
