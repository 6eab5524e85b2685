/*
 * Connects package installation, service start and removal with the recovery script, and moves the
 * proxy to the worker that the installed executable provides. The install and start paths stage
 * the executable with its script, record it as the desired worker and then run the script with an
 * action name. Later calls to apply_desired_worker read that record, compare it with the active
 * artifact and the proxy's status, and approve and activate the worker if it is not yet serving.
 * The state directory is what the two halves share, and the pending marker decides whether an
 * upgrade attempt or the ordinary path handles a call.
 */
#include <cerrno>
#include <cstdlib>
#include <map>

#include <sys/stat.h>

#include <tolvane/agent/lib/config.hpp>
#include <tolvane/agent/proxy/proxy_client.hpp>
#include <tolvane/agent/proxy/proxy_publication.hpp>
#include <tolvane/agent/proxy_upgrade/conversion.hpp>
#include <tolvane/agent/proxy_upgrade/installation.hpp>
#include <tolvane/agent/proxy_upgrade/records.hpp>
#include <tolvane/host/private_directory.hpp>
#include <tolvane/platform/durable_file.hpp>
#include <tolvane/platform/sha256.hpp>
#include <tolvane/platform/text.hpp>

#include "upgrade_errors.hpp"

namespace tolvane::agent {

namespace {

namespace fs = std::filesystem;
using Void = std::expected<void, UpgradeError>;

using upgrade_errors::io;
using upgrade_errors::message;
using upgrade_errors::os_error;

std::expected<std::string, UpgradeError> read_executable(const fs::path& executable) {
  auto bytes = platform::read_whole_file(executable);
  if (!bytes) return std::unexpected(os_error(bytes.error(), executable));
  return std::move(*bytes);
}

// Stages the running executable with the script in `directory` and names it the desired worker.
std::expected<RecoveryPayload, UpgradeError> stage_running(const InstallationHost& host,
                                                           const std::string& bytes,
                                                           const fs::path& directory,
                                                           const fs::path& proxy_state) {
  // Staging comes before the record, so the desired worker never names a payload whose staging
  // failed.
  auto payload = stage_recovery_payload(host.runner, directory, bytes);
  if (!payload) return std::unexpected(payload.error());
  if (auto written = write_desired_worker(proxy_state, *payload); !written)
    return std::unexpected(written.error());
  return payload;
}

// An installation is captured only when its configuration is known to be absent; a configuration that
// cannot be looked at is a failure, or the package would replace a working installation unpreserved.
std::expected<bool, UpgradeError> config_exists(const fs::path& config) {
  // stat follows symbolic links, so a link whose target is gone counts as absent. Other errors,
  // such as a denied directory, reach the failure below.
  struct stat st {};
  if (::stat(config.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(os_error(errno, config));
}

// Hands a newly installed executable to the attempt already under way. The attempt's own
// preparation is only read here; the new candidate goes into a separate offer file, and the
// bootstrap action is then run against the existing manifest.
Void offer_to_attempt(const InstallationHost& host, const fs::path& config, const fs::path& upgrade_dir,
                      const fs::path& proxy_state) {
  const fs::path manifest = upgrade_dir / kPreparationFile;
  auto text = read_record_file(manifest);
  if (!text) return std::unexpected(text.error());
  auto current = decode_preparation(*text);
  if (!current) return std::unexpected(current.error());
  auto bytes = read_executable(host.executable);
  if (!bytes) return std::unexpected(bytes.error());
  // Naming the directory by content gives different executables separate directories, so a new
  // offer does not overwrite the files of another candidate, while the same executable comes back
  // to the same place.
  const fs::path offer_dir = upgrade_dir / kOffersDir / platform::sha256_hex(*bytes);
  auto payload = stage_recovery_payload(host.runner, offer_dir, *bytes);
  if (!payload) return std::unexpected(payload.error());

  // Starting from a copy keeps what the attempt recorded about the previous agent. Only the
  // candidate's paths and hash and the script arguments change.
  Preparation offered = *current;
  offered.candidate_binary = payload->executable;
  offered.candidate_binary_sha256 = payload->sha256;
  offered.candidate_config = offer_dir / "agent.json";
  offered.platform_arguments = recovery_script_arguments(payload->script);
  // The same executable installed again leaves the attempt as it is.
  if (offered != *current) {
    auto encoded = encode_offer(Offer{.version = 1, .preparation = offered});
    if (!encoded) return std::unexpected(encoded.error());
    if (auto written = write_record_file(upgrade_dir / kOfferFile, *encoded); !written) return written;
  }
  // Reached whether or not an offer was written, so installing the same executable again still
  // renews the desired worker and runs bootstrap.
  if (auto written = write_desired_worker(proxy_state, *payload); !written) return written;
  return run_recovery_script(host.runner, "bootstrap", config, proxy_state, manifest, *payload);
}

// A directory of a random name made by this account alone, removed with everything in it at the end.
class PrivateTemporaryDirectory {
 public:
  static std::expected<PrivateTemporaryDirectory, UpgradeError> create(const host::CommandRunner& runner) {
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec) return std::unexpected(io(ec.message()));
    // mkdtemp replaces the six X characters in place, so it needs a writable string, and `name`
    // holds the real path afterwards.
    std::string name = (base / "tolvane-uninstall-XXXXXX").string();
    // mkdtemp makes the name exclusively and owner-only: no other account can have placed it beforehand.
    if (::mkdtemp(name.data()) == nullptr) return std::unexpected(os_error(errno, name));
    // The object takes ownership before access is restricted, so if that step fails its destructor
    // removes the new directory.
    PrivateTemporaryDirectory made{fs::path(name)};
    if (auto restricted = host::restrict_private_directory(runner, made.path()); !restricted)
      return std::unexpected(io(restricted.error().display()));
    return made;
  }
  // A moved-from path has no guaranteed value. Clearing it marks the source as owning nothing;
  // otherwise its destructor could delete the directory the new object still uses.
  PrivateTemporaryDirectory(PrivateTemporaryDirectory&& other) noexcept : path_(std::move(other.path_)) {
    other.path_.clear();
  }
  PrivateTemporaryDirectory& operator=(PrivateTemporaryDirectory&&) = delete;
  ~PrivateTemporaryDirectory() {
    if (path_.empty()) return;
    std::error_code ec;
    // The error code overload keeps a failed removal from throwing out of the destructor;
    // leftovers do not change the result of the uninstall.
    fs::remove_all(path_, ec);
  }
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  explicit PrivateTemporaryDirectory(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// The member at `path` below `value`, or null when any step is missing.
const json::Value* member_at(const json::Value& value, std::initializer_list<std::string_view> path) {
  // The result points into `value`, which must outlive it. An empty path yields `value` itself,
  // and a step through something that is not an object yields null just as a missing key does.
  const json::Value* at = &value;
  for (std::string_view key : path) {
    if (at->as_object() == nullptr) return nullptr;
    at = at->find(key);
    if (at == nullptr) return nullptr;
  }
  return at;
}

// Separates three outcomes: the content, an empty optional when the file does not exist, and an
// error for any other failure. Callers can then treat absence as a normal state without hiding an
// unreadable file.
std::expected<std::optional<std::string>, UpgradeError> read_if_present(const fs::path& path) {
  auto bytes = proxy_control::read_whole_file(path);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  if (bytes.error().kind == proxy_control::IoError::Kind::NotFound) return std::optional<std::string>();
  return std::unexpected(io(bytes.error().display()));
}

}  // namespace

std::optional<fs::path> configuration_parent(const fs::path& config) {
  // A root or an empty path has no parent; a bare file name has the current directory as its parent.
  if (config.empty() || (config.has_root_path() && config.relative_path().empty())) return std::nullopt;
  // For "agent.json" this is an empty path inside a filled optional, so names joined onto it stay
  // relative to the current directory. Callers must test the optional and not the path.
  return config.parent_path();
}

std::expected<bool, UpgradeError> upgrade_marker_present(const fs::path& marker) {
  auto present = marker_present(marker);
  if (!present) return std::unexpected(os_error(present.error(), marker));
  return *present;
}

// Prepares an existing installation for an upgrade and leaves the capture itself to the script. A
// pending attempt is looked for first, since a second capture would run into the one being carried
// out; the new executable is offered to it instead.
Void proxy_upgrade_capture(const InstallationHost& host, const fs::path& previous_binary,
                           const fs::path& config, const fs::path& upgrade_dir, const fs::path& proxy_state) {
  auto pending = upgrade_marker_present(upgrade_dir / kPendingFile);
  if (!pending) return std::unexpected(pending.error());
  if (*pending) return offer_to_attempt(host, config, upgrade_dir, proxy_state);

  auto exists = config_exists(config);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return {};  // no installation to capture
  auto text = read_record_file(config);
  if (!text) return std::unexpected(text.error());
  auto document = json::parse(*text);
  if (!document) return std::unexpected(UpgradeError{UpgradeError::Kind::Json, document.error().display()});
  // This return and the one for an absent configuration come before the first write, so an
  // installation with nothing to capture is left untouched.
  if (document->as_object() == nullptr || document->find("traefik") == nullptr)
    return {};  // no legacy ingress

  // Access is restricted before the candidate is staged beneath this directory, so the payload is
  // not placed there while others may still have access.
  if (auto restricted = host::restrict_private_directory(host.runner, upgrade_dir); !restricted)
    return std::unexpected(io(restricted.error().display()));
  auto bytes = read_executable(host.executable);
  if (!bytes) return std::unexpected(bytes.error());
  auto payload = stage_running(host, *bytes, upgrade_dir / kCandidateDir, proxy_state);
  if (!payload) return std::unexpected(payload.error());
  return run_recovery_script(host.runner, "capture", config, proxy_state, upgrade_dir / kPreparationFile,
                             *payload, previous_binary);
}

// Stages the executable for ordinary running, outside the upgrade directory, and lets the script
// start the services. With an attempt pending it succeeds without staging or recording anything.
Void proxy_upgrade_start_services(const InstallationHost& host, const fs::path& config,
                                  const fs::path& proxy_state) {
  auto parent = configuration_parent(config);
  if (!parent) return std::unexpected(message(kConfigurationParentRequired));
  const fs::path upgrade_dir = *parent / kUpgradeDirName;
  auto pending = upgrade_marker_present(upgrade_dir / kPendingFile);
  if (!pending) return std::unexpected(pending.error());
  if (*pending) return {};  // the upgrade owns the services
  auto bytes = read_executable(host.executable);
  if (!bytes) return std::unexpected(bytes.error());
  // A directory for each content hash means staging a new executable does not write over the one
  // an earlier start staged.
  auto payload = stage_running(host, *bytes, *parent / kMaintenancePayloadDir / platform::sha256_hex(*bytes),
                               proxy_state);
  if (!payload) return std::unexpected(payload.error());
  return run_recovery_script(host.runner, "start-services", config, proxy_state,
                             upgrade_dir / kPreparationFile, *payload);
}

// Removal stages no copy of the executable and names no desired worker. The payload points at the
// running executable with an empty hash, and only the script text is written, to a temporary
// directory.
Void proxy_upgrade_uninstall_services(const InstallationHost& host, const fs::path& config,
                                      const fs::path& proxy_state) {
  auto parent = configuration_parent(config);
  if (!parent) return std::unexpected(message(kConfigurationParentRequired));
  auto directory = PrivateTemporaryDirectory::create(host.runner);
  if (!directory) return std::unexpected(directory.error());
  const RecoveryPayload payload{host.executable, directory->path() / kRecoveryScriptName, {}};
  if (auto written = platform::write_file_atomic(payload.script, recovery_script_text(), {.mode = 0600});
      !written)
    return std::unexpected(io(written.error().display()));
  // `directory` lives until this call has returned, so the script file is still there while it
  // runs and is removed afterwards.
  return run_recovery_script(host.runner, "uninstall", config, proxy_state,
                             *parent / kUpgradeDirName / kPreparationFile, payload);
}

Void write_desired_worker(const fs::path& proxy_state, const RecoveryPayload& payload) {
  auto encoded =
      encode_desired_worker(DesiredWorker{.version = 1, .artifact = {payload.executable, payload.sha256}});
  if (!encoded) return std::unexpected(encoded.error());
  // The package may name the worker before the proxy service has ever made its directory.
  if (auto made = proxy_control::create_proxy_state_dir(proxy_state); !made)
    return std::unexpected(io(made.error().display()));
  return write_record_file(proxy_state / kDesiredWorkerFile, *encoded);
}

// Identity is judged by hash alone, so the same content under another path counts as the same
// worker. The worker must also be accepting and every listed listener healthy: one unhealthy
// listener out of three gives false, while an empty list passes. Missing or wrongly typed fields
// give false, not an error.
bool desired_worker_active(const json::Value& status, const std::optional<proxy_control::Artifact>& active,
                           const proxy_control::Artifact& desired) {
  if (!active || active->sha256 != desired.sha256) return false;
  const json::Value* accepting = member_at(status, {"runtime", "current", "status", "accepting"});
  if (accepting == nullptr || accepting->as_bool() != std::optional<bool>(true)) return false;
  const json::Value* listeners = member_at(status, {"runtime", "current", "status", "listeners"});
  if (listeners == nullptr || listeners->as_array() == nullptr) return false;
  for (const json::Value& listener : *listeners->as_array()) {
    const json::Value* healthy = member_at(listener, {"healthy"});
    if (healthy == nullptr || healthy->as_bool() != std::optional<bool>(true)) return false;
  }
  return true;
}

// Makes one attempt to bring the desired worker into service. True means nothing is left to do,
// either because no worker is desired or because it already serves; false means a drain or a fresh
// activation is in progress and the caller should ask again. An error leaves the desired record in
// place for another try.
std::expected<bool, UpgradeError> apply_desired_worker(const fs::path& config_path) {
  if (!platform::valid_utf8(config_path.native())) return std::unexpected(message(kConfigurationEncoding));
  auto config = load_config(config_path);
  if (!config)
    return std::unexpected(UpgradeError{config.error().kind == ConfigError::Kind::Message
                                            ? UpgradeError::Kind::Message
                                            : UpgradeError::Kind::Io,
                                        config.error().display()});
  const fs::path state = proxy_state_dir(*config);

  auto desired_text = read_if_present(state / kDesiredWorkerFile);
  if (!desired_text) return std::unexpected(desired_text.error());
  if (!*desired_text) return true;  // nothing is desired
  auto desired = decode_desired_worker(**desired_text);
  if (!desired) return std::unexpected(desired.error());

  auto active_text = read_if_present(state / "active-artifact.json");
  if (!active_text) return std::unexpected(active_text.error());
  std::optional<proxy_control::Artifact> active;
  // With no active record `active` stays empty, which can never count as the desired worker, so
  // the steps below go on to activate it.
  if (*active_text) {
    auto parsed = proxy_control::artifact_from_json(**active_text);
    if (!parsed) return std::unexpected(UpgradeError{UpgradeError::Kind::Json, parsed.error().display()});
    active = std::move(*parsed);
  }

  auto status = query_proxy_status(state);
  if (!status) return std::unexpected(io(status.error().display()));
  if (desired_worker_active(*status, active, desired->artifact)) return true;

  // The file is hashed only when a change is needed, and before it is approved, so content that no
  // longer matches the record is not activated.
  if (auto verified = verify_artifact_sha256(desired->artifact.path, desired->artifact.sha256); !verified)
    return std::unexpected(verified.error());
  // An earlier worker still draining: a second replacement now would stack generations.
  if (const json::Value* retiring = member_at(*status, {"runtime", "retiring"});
      retiring != nullptr && retiring->as_array() != nullptr && !retiring->as_array()->empty())
    return false;

  const fs::path approved_path = state / "approved-artifacts.json";
  auto approved_text = read_if_present(approved_path);
  if (!approved_text) return std::unexpected(approved_text.error());
  std::map<std::string, proxy_control::Artifact> approved;
  if (*approved_text) {
    auto parsed = proxy_control::approved_artifacts_from_json(**approved_text);
    if (!parsed) return std::unexpected(UpgradeError{UpgradeError::Kind::Json, parsed.error().display()});
    approved = std::move(*parsed);
  }
  // Entries are keyed by hash and earlier approvals are kept. With A and B on file, desiring C
  // gives three entries, while desiring B again only replaces B's record.
  approved[desired->artifact.sha256] = desired->artifact;
  json::Object map;
  for (const auto& [id, artifact] : approved) {
    // The record is written as text and parsed again so that it is nested as a JSON object and not
    // as a quoted string.
    auto record = proxy_control::write_artifact_json_compact(artifact);
    if (!record) return std::unexpected(io(record.error().display()));
    auto value = json::parse(*record);
    if (!value) return std::unexpected(UpgradeError{UpgradeError::Kind::Json, value.error().display()});
    map.emplace(id, std::move(*value));
  }
  // The approval list is stored before activation is requested; if the write fails, no swap is
  // started.
  if (auto written = write_record_file(approved_path, json::write_json_value(json::Value(std::move(map))));
      !written)
    return std::unexpected(written.error());

  auto activated = stage_and_activate_worker(new_proxy_client(state), desired->artifact.sha256);
  if (!activated) return std::unexpected(io(activated.error().display()));
  return false;  // the next turn sees the new worker serve
}

}  // namespace tolvane::agent
