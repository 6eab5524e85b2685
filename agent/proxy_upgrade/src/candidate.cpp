// The candidate steps the coordinator runs: preparation, the candidate start with its cold recreation, and
// the old restore that undoes that recreation.

#include <chrono>
#include <system_error>

#include <tolvane/agent/proxy_upgrade/conversion.hpp>
#include <tolvane/agent/proxy_upgrade/recovery.hpp>
#include <tolvane/agent/proxy_upgrade/transition.hpp>
#include <tolvane/host/wslc.hpp>
#include <tolvane/json/json.hpp>
#include <tolvane/json/record.hpp>
#include <tolvane/platform/log.hpp>
#include <tolvane/platform/sha256.hpp>
#include <tolvane/proxy/snapshot_json.hpp>
#include <tolvane/store/queue.hpp>
#include <tolvane/store/store.hpp>

#include "upgrade_errors.hpp"

namespace tolvane::agent {

namespace {

using namespace std::chrono_literals;

constexpr auto kRecreationWslcDeadline = 120s;

using upgrade_errors::message;

// Keeps a parse or conversion failure under the Json kind, apart from the Io kind that passed_on
// gives to store and container failures.
UpgradeError json_error(const json::Error& error) {
  return UpgradeError{UpgradeError::Kind::Json, error.display()};
}
// Accepts the error type of the store as well as that of the container host, as long as it has
// display(). The kind becomes Io whatever the source was, so a caller can tell such failures apart
// by their text but not by their kind.
template <class E>
UpgradeError passed_on(const E& error) {
  return UpgradeError{UpgradeError::Kind::Io, std::string(error.display())};
}

// Looks at the entry itself and not at a link's target, so a dangling symbolic link counts as
// present. A path that cannot be examined, for example for lack of permission, is an error and not
// "absent"; otherwise apply_cold_recreation could take an unreadable marker for a missing one and
// skip a needed restore.
std::expected<bool, UpgradeError> exists_checked(const std::filesystem::path& path) {
  std::error_code ec;
  auto status = std::filesystem::symlink_status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return std::unexpected(UpgradeError{UpgradeError::Kind::Io, ec.message() + ": " + path.string()});
  return std::filesystem::exists(status);
}

// The file must hold one JSON string, quotes included: a file containing "web" in quotes yields
// web, while a number or an object fails with the path in the message.
std::expected<std::string, UpgradeError> read_json_string(const std::filesystem::path& path) {
  auto bytes = read_record_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  auto value = json::parse(*bytes);
  if (!value) return std::unexpected(json_error(value.error()));
  if (value->as_string() == nullptr)
    return std::unexpected(
        UpgradeError{UpgradeError::Kind::Json, "expected a JSON string: " + path.string()});
  return *value->as_string();
}

// Logs the start and end of a step, so a slow attempt shows where it is.
template <class F>
std::expected<void, UpgradeError> logged_step(std::string_view name, F&& body) {
  platform::log_message("ingress upgrade step " + std::string(name) + ": begin");
  auto result = body();
  platform::log_message("ingress upgrade step " + std::string(name) + (result ? ": done" : ": failed"));
  return result;
}

// Checks that the live deployment is still the planned one, then recreates the container if
// needed, runs the platform step and plans again. The checks come first so that a changed
// application stops the step before a container or service is touched.
std::expected<void, UpgradeError> start_candidate(const host::CommandRunner& runner,
                                                  const Preparation& preparation,
                                                  const std::filesystem::path& manifest) {
  auto config = load_config_from_path(preparation.candidate_config);
  if (!config) return std::unexpected(config.error());
  {
    // The enclosing block ends the life of the store object before the container work, the
    // platform step and convert_ingress begin, so none of them runs while this function still has
    // the store open.
    auto store = store::open_store(config->database, store::kDefaultCapacity);
    if (!store) return std::unexpected(passed_on(store.error()));
    auto active = store::active_operation(*store);
    if (!active) return std::unexpected(passed_on(active.error()));
    // An operation in progress means the last completed record may be about to be superseded, so
    // the comparison below would prove nothing.
    if (*active) return std::unexpected(message(kApplicationChanged));
    auto record = store::last_completed_operation(*store, config->appliance);
    if (!record) return std::unexpected(passed_on(record.error()));
    if (!*record) return std::unexpected(message(kCompletedApplicationRequired));

    // The candidate starts only for the very deployment the transition was planned for.
    auto staged_bytes = read_record_file(preparation.candidate_config.parent_path() / kStagedDeploymentFile);
    if (!staged_bytes) return std::unexpected(staged_bytes.error());
    auto staged = json::parse(*staged_bytes);
    if (!staged) return std::unexpected(json_error(staged.error()));
    const auto& deployment = **record;
    // The id alone would not show a record whose content changed, so digests of the descriptor and
    // journal bytes are compared with it.
    json::Object live;
    live.emplace("operation", deployment.id);
    live.emplace("descriptor", platform::sha256_hex(std::string_view(
                                   reinterpret_cast<const char*>(deployment.descriptor.data()),
                                   deployment.descriptor.size())));
    live.emplace("journal",
                 platform::sha256_hex(std::string_view(
                     reinterpret_cast<const char*>(deployment.journal.data()), deployment.journal.size())));
    // Parsed values are compared, not bytes, so spacing in the staged file does not matter, but a
    // different id or digest refuses the start.
    if (*staged != json::Value(std::move(live))) return std::unexpected(message(kApplicationChanged));
  }
  if (auto cold = apply_cold_recreation(preparation.candidate_config, RecreationSide::Candidate); !cold)
    return cold;
  if (auto step = run_platform_step(runner, preparation, manifest, "candidate-start"); !step) return step;
  // Plans a second time because the cold recreation may have restarted the application under
  // another definition since prepare_candidate planned. The flag true marks this as the run after
  // the start, which must not replace the deployment record checked above.
  return convert_ingress(preparation, true);
}

}  // namespace

std::expected<void, UpgradeError> prepare_candidate(const host::CommandRunner& runner,
                                                    const Preparation& preparation,
                                                    const std::filesystem::path& manifest) {
  return logged_step("prepare", [&]() -> std::expected<void, UpgradeError> {
    // The three digests are checked before the platform step runs, so a file that differs from the
    // preparation ends the attempt with nothing changed by it.
    if (auto v = verify_artifact_sha256(preparation.previous_binary, preparation.previous_binary_sha256); !v)
      return v;
    if (auto v = verify_artifact_sha256(preparation.previous_config, preparation.previous_config_sha256); !v)
      return v;
    if (auto v = verify_artifact_sha256(preparation.candidate_binary, preparation.candidate_binary_sha256);
        !v)
      return v;
    if (auto step = run_platform_step(runner, preparation, manifest, "prepare"); !step) return step;

    auto previous = read_record_file(preparation.previous_config);
    if (!previous) return std::unexpected(previous.error());
    // The candidate configuration is derived from the previous one in memory; the previous file
    // itself is left as it is.
    auto candidate = migrate_legacy_traefik_config(*previous, preparation.proxy_state_dir);
    if (!candidate) return std::unexpected(candidate.error());
    // The pending file's path is built from the manifest's directory: /u/7/manifest.json gives
    // /u/7, while a bare manifest.json has an empty parent and is refused, since the result would
    // depend on the working directory.
    const std::filesystem::path upgrade_dir = manifest.parent_path();
    if (upgrade_dir.empty()) return std::unexpected(message(kPreparationParentRequired));
    (*candidate)["proxy_upgrade_pending"] = json::Value((upgrade_dir / kPendingFile).string());

    auto tuning_path = preparation.previous_config.parent_path() / "traefik.json";
    auto tuning_present = exists_checked(tuning_path);
    if (!tuning_present) return std::unexpected(tuning_present.error());
    // The tuning file is optional. Without it the migrated configuration keeps whatever ingress
    // settings the migration produced; a file that is present but cannot be read or converted
    // fails the step.
    if (*tuning_present) {
      auto legacy = read_record_file(tuning_path);
      if (!legacy) return std::unexpected(legacy.error());
      auto tuning = convert_legacy_tuning(*legacy);
      if (!tuning) return std::unexpected(tuning.error());
      auto value = json::to_value(*tuning);
      if (!value) return std::unexpected(json_error(value.error()));
      // The tuning is stored inside the "ingress" object, so that object must already exist; it is
      // not created here.
      json::Value* ingress = candidate->find("ingress");
      if (ingress == nullptr || ingress->as_object() == nullptr)
        return std::unexpected(message(kConvertedIngressRequired));
      (*ingress)["tuning"] = std::move(*value);
    }
    // Must precede convert_ingress, which receives the preparation with this file's path and not
    // the document in memory. start_candidate later loads the same file.
    if (auto w = write_record_file(preparation.candidate_config, json::write_json_value(*candidate)); !w)
      return w;
    return convert_ingress(preparation, false);
  });
}

// Both sides stop the container, replace its definition file and start it again; they differ in
// which saved definition is used and in what decides whether to act. The marker file links them:
// the candidate side writes it before the stop, and the previous side acts only if it exists and
// removes it at the end. Returning success therefore also covers the case where there was nothing
// to do.
std::expected<void, UpgradeError> apply_cold_recreation(const std::filesystem::path& candidate_config,
                                                        RecreationSide side) {
  const std::filesystem::path directory = candidate_config.parent_path();
  if (directory.empty()) return std::unexpected(message(kCandidateDirectoryRequired));
  const bool candidate_side = side == RecreationSide::Candidate;
  const auto definition_file =
      directory / (candidate_side ? kCandidateAppDefinitionFile : kPreviousAppDefinitionFile);
  auto present = exists_checked(definition_file);
  if (!present) return std::unexpected(present.error());
  // No saved definition means no recreation was prepared, which is a normal outcome.
  if (!*present) return {};
  if (candidate_side) {
    auto needed = read_record_file(directory / kColdNeededFile);
    if (!needed) return std::unexpected(needed.error());
    // The bytes must be exactly true; even a trailing newline would count as "not needed", so the
    // writer of this file has to keep to that form.
    if (*needed != "true") return {};
  } else {
    auto begun = exists_checked(directory / kColdRecreationFile);
    if (!begun) return std::unexpected(begun.error());
    // Without the marker the candidate side did not get as far as stopping the container, so the
    // previous definition needs no putting back.
    if (!*begun) return {};
  }
  auto target = read_json_string(directory / kAppDefinitionPathFile);
  if (!target) return std::unexpected(target.error());
  auto name = read_json_string(directory / kAppNameFile);
  if (!name) return std::unexpected(name.error());
  auto config = load_config_from_path(candidate_config);
  if (!config) return std::unexpected(config.error());
  auto client = host::new_wslc_client(config->state_dir, config->slot_probe_ports, kRecreationWslcDeadline);

  platform::log_message(
      std::string("cold recreation of ") + *name +
      (candidate_side ? " with its private definition: begin" : " with its previous definition: begin"));
  // Written before the container is touched: from here on a recovery must put the previous definition back.
  if (candidate_side) {
    if (auto w = write_record_file(directory / kColdRecreationFile, kColdRecreationBytes); !w) return w;
  }
  // A failure from here to the start returns with the marker still in place on either side, so a
  // later old-restore acts again.
  if (auto stopped = host::stop_container(*client, *name); !stopped)
    return std::unexpected(passed_on(stopped.error()));
  auto bytes = read_record_file(definition_file);
  if (!bytes) return std::unexpected(bytes.error());
  // start_unit is given just the name, so the chosen definition has to be at its target path
  // before the start.
  if (auto w = write_record_file(*target, *bytes); !w) return w;
  if (auto started = host::start_unit(*client, *name); !started)
    return std::unexpected(passed_on(started.error()));
  // Removed after the successful start and not before: a restore that failed halfway can be
  // repeated, and one that succeeded makes the next old-restore a no-op.
  if (!candidate_side) {
    std::error_code ec;
    std::filesystem::remove(directory / kColdRecreationFile, ec);
    if (ec) return std::unexpected(UpgradeError{UpgradeError::Kind::Io, ec.message()});
  }
  platform::log_message("cold recreation of " + *name + ": done");
  return {};
}

// In both special steps the container work comes before the platform step, and a failure in it
// keeps the platform step from running. Those two steps are logged here; other steps go straight
// through.
std::expected<void, UpgradeError> run_platform_step_locked(const host::CommandRunner& runner,
                                                           const Preparation& preparation,
                                                           const std::filesystem::path& manifest,
                                                           std::string_view step) {
  if (step == "old-restore") {
    return logged_step(step, [&]() -> std::expected<void, UpgradeError> {
      if (auto cold = apply_cold_recreation(preparation.candidate_config, RecreationSide::Previous); !cold)
        return cold;
      return run_platform_step(runner, preparation, manifest, "old-restore");
    });
  }
  if (step == "candidate-start")
    return logged_step(step, [&] { return start_candidate(runner, preparation, manifest); });
  return run_platform_step(runner, preparation, manifest, step);
}

}  // namespace tolvane::agent
