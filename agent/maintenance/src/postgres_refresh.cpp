/*
 * Carries one image replacement of the PostgreSQL unit through six phases, Prepare, Backup, Stop,
 * Start, Ready and Commit, with the operation's journal in the store as the state shared between
 * steps. Each step loads that journal, checks it against the operation and its intent, runs the
 * work of the phase it names and records the outcome: the next phase, a failure, or nothing when
 * the phase must wait. Prepare and Backup leave the running database in place; from Stop on, a
 * failed phase stays current and is run again. The start and readiness work must therefore cope
 * with being repeated.
 */
#include <cstdint>
#include <string>
#include <utility>

#include <tolvane/agent/backups/backup_run.hpp>
#include <tolvane/agent/backups/backup_settings.hpp>
#include <tolvane/agent/lib/store_failure.hpp>
#include <tolvane/agent/maintenance/postgres_refresh.hpp>
#include <tolvane/agent/maintenance/unit_actions.hpp>
#include <tolvane/agent/runtime/database_digests.hpp>
#include <tolvane/agent/runtime/journal_rules.hpp>
#include <tolvane/agent/runtime/records.hpp>
#include <tolvane/appliance/postgres_version.hpp>
#include <tolvane/host/atomic_file.hpp>
#include <tolvane/host/file_io.hpp>
#include <tolvane/host/wslc.hpp>
#include <tolvane/json/record.hpp>
#include <tolvane/platform/text.hpp>
#include <tolvane/store/queue.hpp>

#include "failures.hpp"

namespace tolvane::agent {

namespace fs = std::filesystem;
using appliance::OperationJournal;
using appliance::PostgresMaintenancePhase;
using Phase = appliance::Phase;

namespace {

constexpr std::string_view kPostgres = "postgres";
// Stored as the journal's error code for failures that are not refusals, so the host's own text
// does not go into that field.
constexpr std::string_view kHostEffectCode = "postgres-host-effect-failed";
// The least time between two start attempts made by ensure_postgres_running. With an attempt
// recorded at 10000, a turn at 14999 waits and a turn at 15000 starts the unit again.
constexpr std::uint64_t kStartIntervalMs = 5000;

// ---- the first step ----

std::expected<void, ApplianceError> begin_refresh(store::Store& store,
                                                  const store::OperationRecord& operation,
                                                  const Intent& intent, const RuntimeContext& context) {
  // The last completed operation's journal is the base of the new one, because it names the
  // installed images and the serving slot. Everything is read and checked before the single write
  // at the end, so an error here leaves the operation's journal empty and the next step begins
  // again.
  auto last = store::last_completed_operation(store, operation.appliance);
  if (!last) return std::unexpected(store_failure(last.error()));
  if (!*last) return refuse("PostgreSQL refresh requires installed appliance");
  auto installed = journal_of_operation(**last);
  if (!installed) return std::unexpected(std::move(installed.error()));
  OperationJournal journal = std::move(*installed);
  // After an earlier refresh the installed journal's revision is that refresh's; the app kept its own.
  std::string app_revision = journal.postgres ? journal.postgres->app_revision : journal.revision;
  auto previous = journal.resolved_images.find(std::string(kPostgres));
  if (previous == journal.resolved_images.end()) return refuse("installed PostgreSQL image missing");
  auto now = now_unix_ms(*context.clock);
  if (!now) return std::unexpected(std::move(now.error()));

  // The image installed now is kept as the previous image. The resolved map loses it at the end of
  // Prepare, and the start phase later needs both to tell a unit not yet switched from one that
  // holds a foreign image.
  journal.postgres = appliance::PostgresMaintenanceState{PostgresMaintenancePhase::Prepare, previous->second,
                                                         std::move(app_revision)};
  // The serving slot stays the serving slot: the refresh starts no other.
  journal.rollout.active = journal.rollout.candidate;
  journal.rollout.phase = Phase::Pulling;
  journal.operation_id = operation.id;
  journal.phase_started_unix_ms = *now;
  // From here the journal's revision is the refresh's. If the app was deployed at A and then
  // refreshed at B, a refresh at C sets the revision to C while the app revision stays A, which is
  // what the readiness check and the routes use.
  journal.revision = intent.revision;
  journal.failure_stage.clear();
  journal.error_code.clear();
  return persist_postgres_phase(store, operation.id, journal);
}

// ---- Prepare ----

std::expected<Databases, ApplianceError> recorded_infrastructure(const fs::path& state_dir) {
  // Unlike a rollout's check, a refresh needs the record: without it there is no baseline to compare with.
  auto text = platform::read_whole_file(infrastructure_path(state_dir));
  // A missing file is an error like any other read failure, so it ends Prepare rather than
  // standing for an empty record.
  if (!text) return std::unexpected(host_failure(host::HostError::from_errno(text.error())));
  auto recorded = read_databases_json(*text);
  if (!recorded) return std::unexpected(ApplianceError::json(std::move(recorded.error())));
  return std::move(*recorded);
}

// The prepare phase: the candidate's pinned image replaces the journal's "postgres" entry when the whole
// map still pins the operation's intent.
std::expected<ActionResult, ApplianceError> prepare_phase(const RuntimeContext& context, const Intent& intent,
                                                          const Intent& candidate,
                                                          OperationJournal& journal) {
  auto pinned = prepare_postgres_refresh(context, candidate);
  if (!pinned) return std::unexpected(std::move(pinned.error()));
  // The check works on a copy. If it refuses, the journal still holds the installed image, and
  // that is the journal the failure is recorded in.
  ResolvedImages resolved = journal.resolved_images;
  resolved[std::string(kPostgres)] = std::move(*pinned);
  if (auto checked = check_resolved_images(resolved, intent); !checked)
    return std::unexpected(std::move(checked.error()));
  journal.resolved_images = std::move(resolved);
  return ActionResult::Done;
}

// ---- Backup to Commit ----

std::expected<ActionResult, ApplianceError> backup_phase(const RuntimeContext& context,
                                                         const Intent& pinned) {
  // The backup settings come from the config of the intent's database entry. Nothing on the units
  // is changed here, so a failed backup ends the operation with the old database still in place.
  auto database = pinned.databases.find(std::string(kPostgres));
  if (database == pinned.databases.end()) return refuse("PostgreSQL missing");
  auto settings = parse_backup_settings(database->second.config);
  if (!settings) return std::unexpected(std::move(settings.error()));
  // This backup is the refresh's own safety copy: it stays on the appliance whatever the settings say.
  settings->s3.reset();
  auto backup = run_backup(*context.wslc, *settings, context.settings.state_dir, *context.clock);
  if (!backup) return std::unexpected(std::move(backup.error()));
  return ActionResult::Done;
}

// The application goes down before the database it uses. A slot without a definition has nothing
// to stop and is skipped. After a failure the whole phase runs again, including the stop of a slot
// that is already down.
std::expected<ActionResult, ApplianceError> stop_phase(const RuntimeContext& context,
                                                       const OperationJournal& journal) {
  const std::string_view slot = appliance::slot_name(journal.rollout.candidate);
  auto definition = host::read_definition(*context.wslc, slot);
  if (!definition) return std::unexpected(host_failure(definition.error()));
  if (*definition && !host::stop_container(*context.wslc, slot))
    return refuse("application did not stop before PostgreSQL refresh");
  if (auto stopped = postgres_fast_shutdown(context); !stopped)
    return std::unexpected(std::move(stopped.error()));
  return ActionResult::Done;
}

// Gives a pointer into the map, or null when it has no PostgreSQL entry. The pointer is good only
// while that entry lives, so callers keep the map unchanged while they use it.
const std::string* new_image(const ResolvedImages& resolved) {
  auto found = resolved.find(std::string(kPostgres));
  return found == resolved.end() ? nullptr : &found->second;
}

// Every check accepts the image before and the image after the switch, so a start that an agent restart
// cut short runs again safely.
std::expected<ActionResult, ApplianceError> start_phase(const RuntimeContext& context,
                                                        const OperationJournal& journal) {
  if (!journal.postgres) return refuse("PostgreSQL maintenance state missing");
  const std::string* image = new_image(journal.resolved_images);
  if (image == nullptr) return refuse("PostgreSQL image missing");
  const std::string& previous = journal.postgres->previous_image;
  const host::WslcClient& wslc = *context.wslc;

  // The unit's stored image must be one of the two the journal knows. A third image means
  // something else changed the unit, and the phase refuses before it stops or rewrites anything.
  auto stored = host::stored_image(wslc, kPostgres);
  if (!stored) return std::unexpected(host_failure(stored.error()));
  if (*stored != previous && *stored != *image)
    return refuse("PostgreSQL unit image differs from maintenance journal");

  auto inspected = host::inspect_container(wslc, kPostgres);
  if (!inspected) return std::unexpected(host_failure(inspected.error()));
  // A container on the previous image is shut down first, and one already on the new image is left
  // running. One whose image cannot be read is refused, since it cannot be matched to either. When
  // no container runs, as after the Stop phase, control goes straight to the definition.
  if (*inspected && (*inspected)->running) {
    const std::optional<std::string>& running = (*inspected)->image;
    if (!running) return refuse("running PostgreSQL image unknown");
    if (*running != *image) {
      if (*running != previous) return refuse("running PostgreSQL image differs from maintenance journal");
      if (auto stopped = postgres_fast_shutdown(context); !stopped)
        return std::unexpected(std::move(stopped.error()));
    }
  }
  // The definition gets the new image before the start, because the start names just the unit. If
  // the agent ends between the two calls, the next run finds the new image stored and no container
  // running, sets the same image again and starts the unit.
  if (auto set = lift(host::set_definition_image(wslc, kPostgres, *image)); !set)
    return std::unexpected(std::move(set.error()));
  if (auto started = lift(host::start_unit(wslc, kPostgres)); !started)
    return std::unexpected(std::move(started.error()));
  return ActionResult::Done;
}

// Not ready yet: wait while the phase has time left, else fail with `expired`.
std::expected<ActionResult, ApplianceError> within_deadline(const RuntimeContext& context,
                                                            const OperationJournal& journal,
                                                            ApplianceError expired) {
  // Callers come here after their readiness check has failed in the current turn. A database or
  // app that turns ready after the deadline but before the next check therefore still lets the
  // phase finish.
  auto elapsed = phase_deadline_elapsed(context, journal);
  if (!elapsed) return std::unexpected(std::move(elapsed.error()));
  if (*elapsed) return std::unexpected(std::move(expired));
  return ActionResult::NotYet;
}

// A host error, so the journal records the general host-effect code for it. The app's deadline
// below is a refusal, and its sentence itself becomes the error code.
ApplianceError postgres_deadline() {
  return ApplianceError::host("deployment phase deadline exceeded");
}

std::expected<ActionResult, ApplianceError> app_deadline(const RuntimeContext& context,
                                                         const OperationJournal& journal) {
  return within_deadline(
      context, journal, ApplianceError::invalid("application did not become ready after PostgreSQL refresh"));
}

// Brings back the database, then the app, then the routes, and is entered anew each turn until all
// three hold. The app is not started before PostgreSQL answers a query on the new image.
std::expected<ActionResult, ApplianceError> ready_phase(RuntimeContext& context, const Intent& pinned,
                                                        const OperationJournal& journal) {
  auto running = ensure_postgres_running(context, journal.resolved_images);
  if (!running) return std::unexpected(std::move(running.error()));
  if (!*running) return within_deadline(context, journal, postgres_deadline());

  const appliance::Slot slot = journal.rollout.candidate;
  const std::string_view unit = appliance::slot_name(slot);
  auto definition = host::read_definition(*context.wslc, unit);
  if (!definition) return std::unexpected(host_failure(definition.error()));
  // With no definition for the slot there is no app to bring back, so a working database is enough
  // to finish the phase.
  if (!*definition) return ActionResult::Done;
  if (!journal.postgres) return refuse("PostgreSQL maintenance state missing");
  auto inspected = host::inspect_container(*context.wslc, unit);
  if (!inspected) return std::unexpected(host_failure(inspected.error()));
  if (!*inspected || !(*inspected)->running) {
    // The start is not taken as readiness: the turn ends with a wait, or with the deadline's
    // failure, and a later turn asks the app itself.
    if (auto started = lift(host::start_unit(*context.wslc, unit)); !started)
      return std::unexpected(std::move(started.error()));
    return app_deadline(context, journal);
  }
  if (!pinned.app) return refuse("app missing");
  const std::string& app_revision = journal.postgres->app_revision;
  // The app is asked under its own revision, not the refresh's, since the refresh did not deploy
  // it. An empty result means there is no address to ask yet, and it waits under the same
  // deadline.
  auto url = slot_readiness_url(context, slot, pinned.app->readiness_port, app_revision);
  if (!url) return std::unexpected(std::move(url.error()));
  if (!*url) return app_deadline(context, journal);
  // A refused or timed-out request is an app that is not ready yet.
  if (auto ready = host::http_get_status(context.probe, **url); !ready || !*ready)
    return app_deadline(context, journal);
  // The slot came back as a new container: the routes follow it, for the release it serves.
  Intent serving = pinned;
  serving.revision = app_revision;
  if (auto routed = reconcile_proxy_routes(context, serving, slot); !routed)
    return std::unexpected(std::move(routed.error()));
  return ActionResult::Done;
}

// Writes the new infrastructure record last, after PostgreSQL has once more answered on the new
// image. Prepare compares the next refresh with this record, so until this write the baseline
// still names the old image.
std::expected<ActionResult, ApplianceError> commit_phase(const RuntimeContext& context, const Intent& pinned,
                                                         const OperationJournal& journal) {
  auto running = ensure_postgres_running(context, journal.resolved_images);
  if (!running) return std::unexpected(std::move(running.error()));
  if (!*running) return within_deadline(context, journal, postgres_deadline());
  auto desired = desired_infrastructure(pinned);
  if (!desired) return std::unexpected(std::move(desired.error()));
  if (auto written = write_infrastructure(context.settings.state_dir, *desired); !written)
    return std::unexpected(std::move(written.error()));
  return ActionResult::Done;
}

// The retry file's time; none before the first attempt.
std::expected<std::optional<std::uint64_t>, ApplianceError> last_start_attempt(const fs::path& state_dir) {
  // No file means no attempt so far, but a file that does not parse as a number is an error. It is
  // not treated as a first attempt.
  auto text = host::read_file_if_exists(postgres_start_retry_path(state_dir));
  if (!text) return std::unexpected(host_failure(text.error()));
  if (!*text) return std::optional<std::uint64_t>();
  auto value = json::from_json<std::uint64_t>(**text);
  if (!value) return std::unexpected(ApplianceError::json(std::move(value.error())));
  return std::optional<std::uint64_t>(*value);
}

// ---- recording the outcome of a phase ----

bool before_host_changes(PostgresMaintenancePhase phase) {
  // These two phases leave both the app and the database unit as they were, so a failure can end
  // the operation. From Stop on the app may be down, and ending there would leave nobody to bring
  // it back.
  return phase == PostgresMaintenancePhase::Prepare || phase == PostgresMaintenancePhase::Backup;
}

// The failure stays in the journal and the store; the step itself succeeds. Before the database was
// stopped the operation ends failed; afterwards it stays open at its phase word for the next turn.
std::expected<void, ApplianceError> record_phase_failure(store::Store& store, std::int64_t operation,
                                                         OperationJournal journal,
                                                         const ApplianceError& error) {
  // The caller has checked that the maintenance state is present. The phase is not moved and its
  // start time is not reset: a failed Start is stored with RecoveryRequired and Start still
  // current, so the next step runs the start phase again.
  const PostgresMaintenancePhase phase = journal.postgres->phase;
  journal.failure_stage = std::string(appliance::postgres_phase_word(phase));
  journal.error_code = error.kind() == ApplianceError::Kind::Invalid ? std::string(error.message())
                                                                     : std::string(kHostEffectCode);
  if (before_host_changes(phase)) {
    journal.rollout.phase = Phase::Failed;
    return persist_operation_journal(store, operation, journal);
  }
  journal.rollout.phase = Phase::RecoveryRequired;
  return persist_postgres_phase(store, operation, journal);
}

// Records a finished phase. It also clears the failure that an earlier try of the same phase may
// have left. If the clock cannot be read, nothing is stored and the finished phase is run again.
std::expected<void, ApplianceError> advance(store::Store& store, std::int64_t operation,
                                            OperationJournal journal, const platform::Clock& clock) {
  journal.failure_stage.clear();
  journal.error_code.clear();
  auto now = now_unix_ms(clock);
  if (!now) return std::unexpected(std::move(now.error()));
  journal.phase_started_unix_ms = *now;
  // Each finished phase names the next one and the rollout phase shown meanwhile; Commit completes.
  struct Next {
    PostgresMaintenancePhase phase;
    Phase rollout;
  };
  // The finished phase's number picks the row, so the rows must stay in the order of the enum,
  // starting with Prepare at 0. Finishing Prepare takes row 0 and gives Backup with Pulling;
  // finishing Commit takes row 5, which keeps Commit and sets Completed. A new phase needs its own
  // row at its own place.
  constexpr Next kNext[] = {
      {PostgresMaintenancePhase::Backup, Phase::Pulling},
      {PostgresMaintenancePhase::Stop, Phase::Starting},
      {PostgresMaintenancePhase::Start, Phase::Starting},
      {PostgresMaintenancePhase::Ready, Phase::Starting},
      {PostgresMaintenancePhase::Commit, Phase::Starting},
      {PostgresMaintenancePhase::Commit, Phase::Completed},
  };
  const Next next = kNext[static_cast<std::size_t>(journal.postgres->phase)];
  journal.postgres->phase = next.phase;
  journal.rollout.phase = next.rollout;
  if (next.rollout == Phase::Completed) return persist_operation_journal(store, operation, journal);
  return persist_postgres_phase(store, operation, journal);
}

}  // namespace

// Holds the time of the last start attempt in Unix milliseconds. Being a file, it keeps the pacing
// across an agent restart.
fs::path postgres_start_retry_path(const fs::path& state_dir) {
  return state_dir / "postgres-start-retry.json";
}

// Proves that the refresh changes nothing but the image, then returns the candidate's pinned
// reference. The comparisons come before the pull, so a refused request downloads nothing. The
// unit and the record are left unchanged.
std::expected<std::string, ApplianceError> prepare_postgres_refresh(const RuntimeContext& context,
                                                                    const Intent& candidate) {
  auto desired = desired_infrastructure(candidate);
  if (!desired) return std::unexpected(std::move(desired.error()));
  auto recorded = recorded_infrastructure(context.settings.state_dir);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  // When just one side has Valkey, it is dropped from both so that its presence alone does not
  // block the refresh. When both have it, it stays in the comparison and must be equal.
  if (recorded->contains("valkey") != desired->contains("valkey")) {
    recorded->erase("valkey");
    desired->erase("valkey");
  }
  auto wanted = desired->find(std::string(kPostgres));
  if (wanted == desired->end()) return refuse("PostgreSQL missing");
  auto baseline = recorded->find(std::string(kPostgres));
  if (baseline == recorded->end()) return refuse("installed PostgreSQL missing");
  const std::string new_reference = wanted->second.image;
  const std::string& recorded_image = baseline->second.image;
  // The candidate is compared with the recorded image put back. If the record has image P1 and the
  // candidate P2 with the same config, the maps are equal and the refresh goes on; a changed
  // config as well makes them differ and is refused.
  Databases replaced = *desired;
  replaced[std::string(kPostgres)].image = recorded_image;
  if (replaced != *recorded) return refuse("PostgreSQL refresh only permits image replacement");

  const host::WslcClient& wslc = *context.wslc;
  auto stored = host::stored_image(wslc, kPostgres);
  if (!stored) return std::unexpected(host_failure(stored.error()));
  // The record alone is not enough: the unit itself must still hold the recorded image, or the
  // baseline does not describe what is installed.
  if (*stored != recorded_image) return refuse("installed PostgreSQL unit differs from baseline");

  auto credential = registry_credential_for_image(candidate, new_reference);
  if (!credential) return std::unexpected(std::move(credential.error()));
  auto pinned = pull_and_pin_image(wslc, new_reference, *credential);
  if (!pinned) return std::unexpected(std::move(pinned.error()));

  // The installed version is asked inside the existing container, the candidate's in a one-shot
  // container of the pulled image. Both outputs go to the version check before the candidate ever
  // touches the database's unit.
  auto installed_run = host::exec_in_container(wslc, kPostgres, {"postgres", "--version"});
  if (!installed_run) return std::unexpected(host_failure(installed_run.error()));
  auto installed = require_command_success(std::move(*installed_run));
  if (!installed) return std::unexpected(std::move(installed.error()));
  auto candidate_run = host::run_oneshot_container(wslc, *pinned, "postgres", {"--version"});
  if (!candidate_run) return std::unexpected(host_failure(candidate_run.error()));
  auto candidate_version = require_command_success(std::move(*candidate_run));
  if (!candidate_version) return std::unexpected(std::move(candidate_version.error()));
  if (auto allowed =
          appliance::check_postgres_version_change(installed->stdout_bytes, candidate_version->stdout_bytes);
      !allowed)
    return std::unexpected(std::move(allowed.error()));

  // The old database must answer before the refresh goes on, so a database that is already failing
  // is found while the operation can still simply end.
  if (auto answers = probe_postgres_sql(context); !answers)
    return std::unexpected(std::move(answers.error()));
  return std::move(*pinned);
}

std::expected<ActionResult, ApplianceError> refresh_postgres_image(RuntimeContext& context,
                                                                   PostgresMaintenancePhase phase,
                                                                   const Intent& pinned,
                                                                   const OperationJournal& journal) {
  // Prepare is refused here because it has to change the journal, which this function receives as
  // const; run_postgres_refresh_step handles it itself.
  switch (phase) {
    case PostgresMaintenancePhase::Prepare:
      break;
    case PostgresMaintenancePhase::Backup:
      return backup_phase(context, pinned);
    case PostgresMaintenancePhase::Stop:
      return stop_phase(context, journal);
    case PostgresMaintenancePhase::Start:
      return start_phase(context, journal);
    case PostgresMaintenancePhase::Ready:
      return ready_phase(context, pinned, journal);
    case PostgresMaintenancePhase::Commit:
      return commit_phase(context, pinned, journal);
  }
  return refuse("unexpected PostgreSQL maintenance phase");
}

// True means that the wanted image is running and answers SQL. False means ask again on a later
// turn, and an error means that waiting will not help or that a host call failed. Ready and Commit
// both turn false into a wait under their deadline.
std::expected<bool, ApplianceError> ensure_postgres_running(const RuntimeContext& context,
                                                            const ResolvedImages& resolved) {
  const std::string* image = new_image(resolved);
  if (image == nullptr) return refuse("PostgreSQL image missing");
  const host::WslcClient& wslc = *context.wslc;
  auto inspected = host::inspect_container(wslc, kPostgres);
  if (!inspected) return std::unexpected(host_failure(inspected.error()));
  if (*inspected && (*inspected)->running) {
    // Another image running is left alone here: Start is the phase that switches images.
    if ((*inspected)->image != *image) return false;
    // A failed probe of whatever kind counts as not ready, so its error text is dropped here.
    return probe_postgres_sql(context).has_value();
  }
  auto stored = host::stored_image(wslc, kPostgres);
  if (!stored) return std::unexpected(host_failure(stored.error()));
  // A stopped unit is started only if it already holds the wanted image. This function does not
  // rewrite the definition.
  if (*stored != *image) return refuse("PostgreSQL recovery unit differs from desired image");

  auto now = now_unix_ms(*context.clock);
  if (!now) return std::unexpected(ApplianceError::host(std::string(now.error().message())));
  auto last = last_start_attempt(context.settings.state_dir);
  if (!last) return std::unexpected(std::move(last.error()));
  // A clock set back behind the last attempt counts as no time passed.
  if (*last && (*now > **last ? *now - **last : 0) < kStartIntervalMs) return false;
  // The attempt is recorded before the start, so a start that fails, or an agent that ends during
  // it, also uses up the interval. Recorded afterwards, a failing unit would be started again on
  // every turn.
  if (auto written = host::write_file_atomic(postgres_start_retry_path(context.settings.state_dir),
                                             std::to_string(*now));
      !written)
    return std::unexpected(host_failure(written.error()));
  if (auto started = lift(host::start_unit(wslc, kPostgres)); !started)
    return std::unexpected(std::move(started.error()));
  return false;
}

// Runs at most one phase per call. Errors found before the phase's work go back to the caller and
// leave the journal alone, while the result of the work itself goes through
// record_refresh_phase_result.
std::expected<void, ApplianceError> run_postgres_refresh_step(store::Store& store,
                                                              const store::OperationRecord& operation,
                                                              const Intent& intent, RuntimeContext& context) {
  if (operation.journal.empty()) return begin_refresh(store, operation, intent, context);
  auto parsed = journal_of_operation(operation);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  OperationJournal journal = std::move(*parsed);
  if (!journal.postgres) return refuse("maintenance state missing");
  const PostgresMaintenancePhase phase = journal.postgres->phase;
  // The phase is held twice, as the operation's word and in the journal. If they disagree, it is
  // not clear which work is due, so none is done.
  if (operation.phase != appliance::postgres_phase_word(phase)) return refuse("maintenance phase mismatch");
  auto pinned = check_resolved_images(journal.resolved_images, intent);
  if (!pinned) return std::unexpected(std::move(pinned.error()));

  std::expected<ActionResult, ApplianceError> result = ActionResult::NotYet;
  if (phase == PostgresMaintenancePhase::Prepare) {
    auto database = pinned->databases.find(std::string(kPostgres));
    auto requested = intent.databases.find(std::string(kPostgres));
    if (database == pinned->databases.end() || requested == intent.databases.end())
      return refuse("PostgreSQL missing");
    // The release states the new image; every other reference stays pinned to what is installed.
    Intent candidate = *pinned;
    // The candidate is the installed, pinned intent with one reference changed to the requested
    // image. Prepare then resolves that reference and puts the pinned result in the journal for
    // the later phases.
    candidate.databases[std::string(kPostgres)].image = requested->second.image;
    result = prepare_phase(context, intent, candidate, journal);
  } else {
    result = refresh_postgres_image(context, phase, *pinned, journal);
  }
  return record_refresh_phase_result(store, operation.id, std::move(journal), result, *context.clock);
}

std::expected<void, ApplianceError> record_refresh_phase_result(
    store::Store& store, std::int64_t operation, OperationJournal journal,
    const std::expected<ActionResult, ApplianceError>& result, const platform::Clock& clock) {
  if (!journal.postgres) return refuse("maintenance state missing");
  if (!result) return record_phase_failure(store, operation, std::move(journal), result.error());
  // Waiting writes nothing, so the phase's start time stays as it was and repeated turns do not
  // extend the deadline.
  if (*result == ActionResult::NotYet) return {};
  return advance(store, operation, std::move(journal), clock);
}

}  // namespace tolvane::agent
