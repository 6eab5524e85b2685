/*
 * Converts a legacy ingress into files for the candidate proxy: limits, cold-recreation material,
 * backend pins, a route snapshot and a record of the deployment it was planned for.
 * convert_ingress drives the work and reads the store, the credentials and the running container
 * before it plans routes. It passes the live slot to prepare_cold_recreation, whose answer decides
 * where the snapshot goes and whether pins are taken. The flag after_candidate_start tells the two
 * passes apart, and files in the candidate's directory are what links one pass, or a retry, to the
 * next.
 */
#include <chrono>
#include <system_error>

#include <tolvane/agent/lib/sealing.hpp>
#include <tolvane/agent/proxy/ingress_plan.hpp>
#include <tolvane/agent/proxy_upgrade/conversion.hpp>
#include <tolvane/agent/proxy_upgrade/transition.hpp>
#include <tolvane/appliance/journal.hpp>
#include <tolvane/host/wslc.hpp>
#include <tolvane/json/json.hpp>
#include <tolvane/platform/log.hpp>
#include <tolvane/platform/sha256.hpp>
#include <tolvane/platform/text.hpp>
#include <tolvane/proxy/snapshot_json.hpp>
#include <tolvane/store/queue.hpp>
#include <tolvane/store/store.hpp>
#include <tolvane/zor-client/credentials.hpp>

#include "connect.hpp"
#include "upgrade_errors.hpp"

namespace tolvane::agent {

namespace {

using namespace std::chrono_literals;

constexpr auto kTransitionWslcDeadline = 30s;
constexpr auto kReachabilityTimeout = 3s;

using upgrade_errors::io;
using upgrade_errors::message;

// Flattens errors of other modules to Io with their display text, so a caller cannot tell from the
// kind which module failed.
template <class E>
UpgradeError passed_on(const E& error) {
  return io(std::string(error.display()));
}

std::expected<void, UpgradeError> write_file(const std::filesystem::path& path, std::string_view bytes) {
  return write_record_file(path, bytes);
}

// Looks at the entry itself without following a link, so a dangling link counts as present.
// read_if_present follows links, because it needs the content.
bool exists_here(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// The file's bytes when it exists, none when it does not; any other failure to examine or read it is an
// error, so a file that is there but unreadable is never taken for an absent one.
std::expected<std::optional<std::string>, UpgradeError> read_if_present(const std::filesystem::path& path) {
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  // A missing file may be reported through ec as well, so that one code is let through and becomes
  // nullopt below.
  if (ec && ec != std::errc::no_such_file_or_directory)
    return std::unexpected(io(ec.message() + ": " + path.string()));
  if (!std::filesystem::exists(status)) return std::nullopt;
  auto bytes = read_record_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  return std::optional<std::string>(std::move(*bytes));
}

// Makes the file's directory, owner-only, when it does not exist yet; one that exists is left as it is.
std::expected<void, UpgradeError> make_private_parent(const std::filesystem::path& file) {
  const std::filesystem::path parent = file.parent_path();
  // A bare file name has an empty parent; it lies in the current directory and there is nothing to
  // make.
  if (parent.empty()) return {};
  std::error_code ec;
  // create_directories returns true just when it made something, so an existing directory's
  // permissions are not touched. Both calls report through the same ec, which is tested once
  // afterwards.
  if (std::filesystem::create_directories(parent, ec))
    std::filesystem::permissions(parent, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
  if (ec) return std::unexpected(io(ec.message() + ": " + parent.string()));
  return {};
}

}  // namespace

std::expected<Config, UpgradeError> load_config_from_path(const std::filesystem::path& path) {
  // Checked before loading, so a path that is not UTF-8 gets its own message instead of a loader
  // error.
  if (!platform::valid_utf8(path.native())) return std::unexpected(message(kConfigurationEncoding));
  auto config = load_config(path);
  if (!config) return std::unexpected(passed_on(config.error()));
  return std::move(*config);
}

std::expected<std::string, UpgradeError> publish_private_slot(std::string_view definition,
                                                              const std::set<std::uint16_t>& ports) {
  auto parsed = json::parse(definition);
  if (!parsed) return std::unexpected(UpgradeError{UpgradeError::Kind::Json, parsed.error().display()});
  // These pointers reach into parsed, so the options appended below end up in the text written at
  // the end.
  json::Value* options_value = parsed->find("options");
  json::Array* options = options_value != nullptr ? options_value->as_array() : nullptr;
  if (options == nullptr) return std::unexpected(message(kDefinitionOptionsRequired));
  for (std::uint16_t port : ports) {
    // An error here discards the parsed copy, so a zero port never yields a partly changed
    // definition.
    if (port == 0) return std::unexpected(message(kNonzeroPublishingPort));
    const std::string decimal = std::to_string(port);
    bool published = false;
    // Looks at neighbouring pairs, flag then value. Writing the bound as i + 1 < size keeps the
    // second read inside the array and also works for an empty one, where size - 1 would wrap.
    for (std::size_t i = 0; i + 1 < options->size() && !published; ++i) {
      const std::string* flag = (*options)[i].as_string();
      const std::string* spec = (*options)[i + 1].as_string();
      if (flag == nullptr || spec == nullptr || *flag != "--publish") continue;
      // Only a loopback publication counts: one on every address would leave the port public after the
      // recreation, and the candidate could not find it on 127.0.0.1.
      const auto colon = spec->rfind(':');
      published = colon != std::string::npos && spec->starts_with("127.0.0.1:") &&
                  std::string_view(*spec).substr(colon + 1) == decimal;
    }
    if (published) continue;
    options->emplace_back("--publish");
    options->emplace_back("127.0.0.1::" + decimal);
  }
  return json::write_json_value(*parsed);
}

// Decides whether the live application must be recreated to become reachable on loopback, and
// writes what that needs. True means a cold recreation is needed or has already begun; false means
// the ports are private already. The answer is also stored in kColdNeededFile, except when a begun
// recreation is found with private ports.
std::expected<bool, UpgradeError> prepare_cold_recreation(const std::filesystem::path& candidate_config,
                                                          const Config& config, appliance::Slot live,
                                                          const Intent& intent,
                                                          const host::ContainerInspect& inspect) {
  if (!intent.app) return std::unexpected(message(kApplicationRequired));
  auto client = host::new_wslc_client(config.state_dir, config.slot_probe_ports, kTransitionWslcDeadline);

  // Private when every app port is reachable on 127.0.0.1 already; the walk stops at the first port
  // that is not, whatever the reason.
  bool private_ports = true;
  // An application without ports never enters the loop and so counts as private. A stopped
  // container counts as not private, whatever its definition says.
  for (std::uint16_t port : intent.app->ports) {
    if (port == 0 || !inspect.running) {
      private_ports = false;
      break;
    }
    auto address = host::loopback_readiness_address(inspect, port);
    if (!address || !*address) {
      private_ports = false;
      break;
    }
  }

  const std::filesystem::path directory = candidate_config.parent_path();
  if (directory.empty()) return std::unexpected(message(kCandidateDirectoryRequired));
  // The mere presence of this file marks a begun recreation. It is read here, before the decision,
  // because both branches depend on it.
  const bool recreation_begun = exists_here(directory / kColdRecreationFile);

  if (private_ports) {
    // Ports that are private after a recreation began may be private because of it. Answering
    // false would make the later steps treat the transition as one that needed no recreation.
    if (recreation_begun) return true;
    if (auto w = write_file(directory / kColdNeededFile, "false"); !w) return std::unexpected(w.error());
    return false;
  }

  if (auto w = write_file(directory / kColdNeededFile, "true"); !w) return std::unexpected(w.error());
  const std::string slot(appliance::slot_name(live));
  const std::filesystem::path definition_file = host::definition_path(client->wslc_dir(), slot);
  auto definition = read_record_file(definition_file);
  if (!definition) return std::unexpected(definition.error());
  // Once the recreation has begun the saved definition is the one from before the attempt: a retry must
  // still be able to put that one back.
  if (!recreation_begun) {
    if (!platform::valid_utf8(definition_file.native()))
      return std::unexpected(message("path contains invalid UTF-8 characters"));
    // These three files belong together: the old definition, the path it came from and the slot's
    // name. The definition is kept byte for byte, while the path and name are stored as JSON
    // strings.
    if (auto w = write_file(directory / kPreviousAppDefinitionFile, *definition); !w)
      return std::unexpected(w.error());
    if (auto w = write_file(directory / kAppDefinitionPathFile, json::string_text(definition_file.string()));
        !w)
      return std::unexpected(w.error());
    if (auto w = write_file(directory / kAppNameFile, json::string_text(slot)); !w)
      return std::unexpected(w.error());
  }

  auto parsed = json::parse(*definition);
  if (!parsed) return std::unexpected(UpgradeError{UpgradeError::Kind::Json, parsed.error().display()});
  const json::Value* image = parsed->find("image");
  if (image == nullptr || image->as_string() == nullptr)
    return std::unexpected(message(kApplicationImageRequired));
  // Nothing may be pulled while the old ingress is down.
  auto present = host::image_exists(*client, *image->as_string());
  if (!present) return std::unexpected(passed_on(present.error()));
  if (!*present) return std::unexpected(message(kImageMustBeStaged));

  // The set removes repeated ports, so a port listed twice in the intent gets one publication.
  const std::set<std::uint16_t> ports(intent.app->ports.begin(), intent.app->ports.end());
  auto rewritten = publish_private_slot(*definition, ports);
  if (!rewritten) return std::unexpected(rewritten.error());
  // Written on retries too. If the definition read above already has the loopback publications,
  // the rewritten one has the same options.
  if (auto w = write_file(directory / kCandidateAppDefinitionFile, *rewritten); !w)
    return std::unexpected(w.error());
  return true;
}

// Plans the candidate's ingress from the deployment that is live now. The order is part of the
// contract: limits must be converted before the candidate configuration is loaded, the live
// release must be confirmed before it is planned for, and the upstreams must answer before pins or
// snapshot are written. A failure returns at once and leaves files written by earlier steps in
// place, so a repeated call has to cope with them, which the checks in prepare_cold_recreation do
// for a begun recreation.
std::expected<void, UpgradeError> convert_ingress(const Preparation& preparation,
                                                  bool after_candidate_start) {
  const std::filesystem::path directory = preparation.candidate_config.parent_path();
  platform::log_message(after_candidate_start ? "ingress transition after candidate start: begin"
                                              : "ingress transition before candidate start: begin");

  // 1. Limits. Only an absent file is skipped: a limits file that is there but cannot be read would leave
  // the candidate with legacy keys its own configuration loader refuses.
  auto limits = read_if_present(preparation.previous_config.parent_path() / kLimitsFile);
  if (!limits) return std::unexpected(limits.error());
  if (*limits) {
    auto converted = convert_legacy_limits(**limits);
    if (!converted) return std::unexpected(converted.error());
    // The converted text goes to the candidate's directory; the file next to the previous
    // configuration is only read, so the old installation keeps its own limits.
    if (auto w = write_file(directory / kLimitsFile, *converted); !w) return std::unexpected(w.error());
  }

  // 2, 3. Configuration and appliance state.
  auto config = load_config_from_path(preparation.candidate_config);
  if (!config) return std::unexpected(config.error());
  auto bundle = zor_client::load_credential_bundle(config->credentials);
  if (!bundle) return std::unexpected(passed_on(bundle.error()));
  auto store = store::open_store(config->database, store::kDefaultCapacity);
  if (!store) return std::unexpected(passed_on(store.error()));

  // 4, 5. The live deployment, and none in flight.
  auto active = store::active_operation(*store);
  if (!active) return std::unexpected(passed_on(active.error()));
  // With an operation in flight, the last completed one may stop being the live one while the plan
  // is made, so the transition refuses to start.
  if (*active) return std::unexpected(message(kRolloutInFlight));
  auto record = store::last_completed_operation(*store, config->appliance);
  if (!record) return std::unexpected(passed_on(record.error()));
  if (!*record) return std::unexpected(message(kDeploymentRequired));
  // A reference into record. The journal text below is in turn a view of this operation's bytes,
  // so record has to outlive both.
  const store::OperationRecord& deployment = **record;

  // 6. Installed intent.
  if (bundle->cluster_secret_key.size() != kClusterKeySize)
    return std::unexpected(message(kClusterKeyLength));
  // The fixed-size span needs exactly kClusterKeySize bytes behind the pointer; the length test
  // before it is what makes this construction valid.
  const ClusterKey key(
      std::span<const std::uint8_t, kClusterKeySize>(bundle->cluster_secret_key.data(), kClusterKeySize));
  auto intent = open_sealed_intent(key, config->appliance, deployment.descriptor);
  if (!intent) return std::unexpected(passed_on(intent.error()));

  // 7. Journal and expected release.
  const std::string_view journal_text(reinterpret_cast<const char*>(deployment.journal.data()),
                                      deployment.journal.size());
  auto journal = appliance::deserialize_operation_journal(journal_text);
  if (!journal) return std::unexpected(UpgradeError{UpgradeError::Kind::Json, journal.error().display()});
  // Fingerprints of the deployment the plan rests on: hashes of the descriptor and journal bytes,
  // and the operation's id. They are taken from the same record that is planned for and are
  // written in the last step.
  json::Object staged;
  staged.emplace("descriptor", platform::sha256_hex(std::string_view(
                                   reinterpret_cast<const char*>(deployment.descriptor.data()),
                                   deployment.descriptor.size())));
  staged.emplace("journal", platform::sha256_hex(journal_text));
  staged.emplace("operation", deployment.id);
  // When the journal has a postgres part, its app revision replaces the one in the sealed intent.
  // This must happen before the label check, which compares the container with intent->revision.
  if (journal->postgres) intent->revision = journal->postgres->app_revision;

  // 8, 9. The live container runs exactly that release. After a completed rollout its candidate slot is
  // the one that serves.
  const appliance::Slot live = journal->rollout.candidate;
  auto client = host::new_wslc_client(config->state_dir, config->slot_probe_ports, kTransitionWslcDeadline);
  auto inspect = host::inspect_container(*client, appliance::slot_name(live));
  if (!inspect) return std::unexpected(passed_on(inspect.error()));
  if (!*inspect) return std::unexpected(message(kActiveApplicationMissing));
  // A container without the label is refused just like one with another revision, since neither
  // shows that the plan would describe what is running.
  auto label = (*inspect)->labels.find("tolvane.release");
  if (label == (*inspect)->labels.end() || label->second != intent->revision)
    return std::unexpected(message(kIncarnationDiffers));

  // 10. Cold recreation.
  auto cold = prepare_cold_recreation(preparation.candidate_config, *config, live, *intent, **inspect);
  if (!cold) return std::unexpected(cold.error());
  platform::log_message(*cold ? "ingress transition: cold recreation of the live application"
                              : "ingress transition: live application already published privately");

  // 11, 12. The plan.
  if (!config->ingress) return std::unexpected(message(kConvertedIngressRequired));
  auto snapshot = build_upgrade_ingress_snapshot(*intent, live, *config->ingress, *inspect,
                                                 StagedTransition{*cold, after_candidate_start});
  if (!snapshot) return std::unexpected(passed_on(snapshot.error()));

  // 13. Every upstream answers before anything of the plan is written.
  std::vector<platform::SocketAddress> upstreams;
  // HTTP and TCP targets and the optional probe target are gathered in one list, so a probe target
  // that no route uses is tested as well. Repeated addresses are simply tried again.
  for (const auto& route : snapshot->http)
    upstreams.push_back(route.target.address);
  for (const auto& route : snapshot->tcp)
    upstreams.push_back(route.target.address);
  if (snapshot->probe) upstreams.push_back(snapshot->probe->target.address);
  for (const auto& address : upstreams) {
    // Only the ability to connect matters; nothing is sent. The first address that fails ends the
    // transition, so with three upstreams and a dead second one the third is not tried.
    auto connection = upgrade_detail::connect_tcp(address, kReachabilityTimeout);
    if (!connection) return std::unexpected(io("upstream unreachable: " + connection.error()));
  }

  // 14. Pins of pass-through backends.
  if (!(*cold && !after_candidate_start)) {
    json::Object pins;
    for (const auto& route : snapshot->tcp) {
      if (!route.tls_passthrough) continue;
      auto der = discover_backend_certificate(route.target.address, probe_server_name(route.hostname));
      if (!der) return std::unexpected(der.error());
      json::Array bytes;
      bytes.reserve(der->size());
      // Reading each byte as unsigned char keeps the numbers between 0 and 255: 0xFF is stored as
      // 255, not as a negative value. verify_candidate refuses anything larger when it turns the
      // list back into bytes.
      for (unsigned char c : *der)
        bytes.emplace_back(static_cast<std::uint64_t>(c));
      // The key joins host name and listening port, for instance "db:5432", and verify_candidate
      // builds the same key to find the pin. Changing one side alone would make the pins
      // impossible to find.
      pins.insert_or_assign(route.hostname + ":" + std::to_string(route.listen_port),
                            json::Value(std::move(bytes)));
    }
    // Written even when no route passes TLS through; the file then holds an empty object and
    // replaces pins of an earlier run.
    if (auto w = write_file(directory / kBackendPinsFile, json::write_compact(json::Value(std::move(pins))));
        !w)
      return std::unexpected(w.error());
  }

  // 15. The snapshot.
  std::string pretty;
  proxy::snapshot_to_json_pretty(*snapshot, pretty);
  const std::filesystem::path snapshot_path =
      *cold && !after_candidate_start ? directory / kPlannedSnapshotFile : config->route_path;
  // The converted route intent lies in a directory the legacy installation never had; it holds the
  // certificates' keys, so it is made private.
  if (auto made = make_private_parent(snapshot_path); !made) return std::unexpected(made.error());
  if (auto w = write_file(snapshot_path, pretty); !w) return std::unexpected(w.error());

  // 16. The deployment the plan was made for.
  if (!after_candidate_start) {
    // Comes after the snapshot, so a failure in an earlier step leaves no new record of a plan
    // that was not completed. The pass after the start does not touch it, which preserves the
    // deployment seen before.
    if (auto w = write_file(directory / kStagedDeploymentFile,
                            json::write_compact(json::Value(std::move(staged))));
        !w)
      return std::unexpected(w.error());
  }
  platform::log_message("ingress transition: end");
  return {};
}

}  // namespace tolvane::agent
