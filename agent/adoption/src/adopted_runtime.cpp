/*
 * Carries out the late phases of an adoption against podman, systemd and the state store. Each
 * step builds its own runtime context from the configuration and manifest, and the steps that run
 * rollout actions also make a fresh journal, so they share no memory and can be called again after
 * a restart. An unexpected value ends the step, while NotReady asks the caller to repeat it. The
 * steps build on each other: databases, app slot, ingress, then the commit, which needs the
 * operation that stage_adoption_admission queued.
 */
#include <fmt/format.h>

#include <tolvane/agent/adoption/adopted_runtime.hpp>
#include <tolvane/agent/adoption/evidence.hpp>
#include <tolvane/agent/proxy/proxy_client.hpp>
#include <tolvane/agent/runtime/journal_rules.hpp>
#include <tolvane/host/probe.hpp>
#include <tolvane/platform/log.hpp>
#include <tolvane/store/queue.hpp>
#include <tolvane/store/store.hpp>

namespace tolvane::agent {
namespace {

using namespace std::chrono_literals;
using appliance::OperationJournal;

AdoptionError unit_failure(const ApplianceError& error) {
  return {AdoptionError::Kind::Runtime, error.display()};
}

AdoptionError queue_failure(const store::StoreError& error) {
  return {AdoptionError::Kind::Store, error.display()};
}

// Keeps failure and waiting apart: an error is passed on as a runtime error, and any result other
// than Done becomes NotReady, so the caller asks again.
std::expected<StepReadiness, AdoptionError> readiness_after(
    std::expected<ActionResult, ApplianceError> result) {
  if (!result) return std::unexpected(unit_failure(result.error()));
  return *result == ActionResult::Done ? StepReadiness::Ready : StepReadiness::NotReady;
}

// One database asked inside its container; the runner's own failure (the 5 s deadline among them) ends the
// step, any other answer is a database not ready yet.
std::expected<bool, AdoptionError> database_answers(const std::vector<std::string>& args,
                                                    std::string_view expected) {
  auto out = run_podman_with_deadline(args, 5s);
  if (!out) return std::unexpected(std::move(out.error()));
  // The comparison is exact and includes the line break, so "1\n" counts as an answer, while "1"
  // or additional output does not.
  return out->success && out->stdout_bytes == expected;
}

}  // namespace

std::expected<LinuxRuntime, AdoptionError> prepare_adopted_runtime(const Config& config,
                                                                   const Manifest& manifest) {
  const auto& key = manifest.identity.cluster_secret_key;
  // The length is checked first because the copy into the fixed-size key would otherwise run past
  // its end with a longer one.
  if (key.size() != SecretNamingKey{}.size())
    return std::unexpected(
        AdoptionError{AdoptionError::Kind::Credential, "cluster secret key must be 32 bytes"});
  SecretNamingKey naming{};
  std::ranges::copy(key, naming.begin());

  RuntimeSettings settings = runtime_settings_from_config(config);
  // Set after the configuration has been read, so these two values win over whatever it produced.
  settings.phase_deadline = 180s;
  settings.app_cpu_millis = 2000;
  auto probe = host::build_probe_client(3s);
  if (!probe) return std::unexpected(unit_failure(host_failure(probe.error())));
  auto proxy = std::make_shared<const ProxyClient>(new_proxy_client(settings.proxy_state_dir));
  PodmanRuntime podman{
      .quadlet_dir = config.quadlet_dir, .systemd_dir = config.systemd_dir, .command_timeout = 120s};
  auto context = open_linux_runtime(std::move(podman), std::move(settings), manifest.postgres.password,
                                    naming, std::move(proxy), *probe);
  if (!context) return std::unexpected(unit_failure(context.error()));
  return std::move(*context);
}

// operation_id is left unset here; only commit_adoption fills it in, from the store. The other
// steps use the journal just to describe the rollout to the runtime actions.
OperationJournal adoption_operation_journal(const Intent& intent) {
  OperationJournal journal;
  journal.revision = intent.revision;
  journal.initial = true;
  journal.rollout = appliance::new_rollout(std::nullopt);
  // A clock before 1970 gives a negative value, which the unsigned cast would turn into a huge
  // one: -1 would become 18446744073709551615. Such times are recorded as 0.
  const std::int64_t now = platform::system_clock().wall_ms();
  journal.phase_started_unix_ms = now > 0 ? static_cast<std::uint64_t>(now) : 0;
  return journal;
}

std::expected<StepReadiness, AdoptionError> bring_up_databases(const Config& config, const Manifest& manifest,
                                                               const Intent& intent) {
  // The new units run on the legacy storage, so this comes before anything is installed: a legacy
  // container still running would write to the same data as its successor.
  if (auto r = check_legacy_writers_stopped(manifest.containers); !r) return std::unexpected(r.error());
  auto context = prepare_adopted_runtime(config, manifest);
  if (!context) return std::unexpected(std::move(context.error()));
  if (auto installed = install_persistent_units(*context, intent); !installed)
    return std::unexpected(unit_failure(installed.error()));
  // Asked right after the units are installed, so a database still starting is an expected case
  // and gives NotReady. Valkey is queried even when PostgreSQL has not answered yet; its container
  // carries the name redis.
  auto postgres = database_answers(
      {"exec", "postgres", "psql", "-U", "postgres", "-d", "postgres", "-tAc", "SELECT 1"}, "1\n");
  if (!postgres) return std::unexpected(std::move(postgres.error()));
  auto valkey = database_answers({"exec", "redis", "valkey-cli", "ping"}, "PONG\n");
  if (!valkey) return std::unexpected(std::move(valkey.error()));
  return *postgres && *valkey ? StepReadiness::Ready : StepReadiness::NotReady;
}

std::expected<StepReadiness, AdoptionError> bring_up_app(const Config& config, const Manifest& manifest,
                                                         const Intent& intent) {
  auto context = prepare_adopted_runtime(config, manifest);
  if (!context) return std::unexpected(std::move(context.error()));
  OperationJournal journal = adoption_operation_journal(intent);
  // Set before the slots are examined, because the check, the unit installation and the readiness
  // action below all work from this one rollout.
  journal.rollout.phase = appliance::Phase::Starting;
  auto observed = verify_linux_slots(*context, intent, journal);
  if (!observed) return std::unexpected(unit_failure(observed.error()));
  // A slot already running this release (an earlier attempt started it) is left to come up.
  if (!observed->candidate_addressable)
    if (auto installed = install_app_slot_unit(*context, intent, journal.rollout); !installed)
      return std::unexpected(unit_failure(installed.error()));
  // Asked on both paths, whether the unit was just installed or found running. After a NotReady
  // the caller repeats the whole step, and a slot that has become addressable is then not
  // installed again.
  return readiness_after(apply_linux_runtime_action(
      *context, static_cast<std::uint32_t>(RolloutAction::AwaitReady), intent, journal));
}

std::expected<StepReadiness, AdoptionError> bring_up_ingress(const Config& config, const Manifest& manifest,
                                                             const Intent& intent) {
  auto context = prepare_adopted_runtime(config, manifest);
  if (!context) return std::unexpected(std::move(context.error()));
  // The journal goes in as adoption_operation_journal makes it, without the Starting phase that
  // bring_up_app sets.
  return readiness_after(apply_linux_runtime_action(*context,
                                                    static_cast<std::uint32_t>(RolloutAction::SwitchIngress),
                                                    intent, adoption_operation_journal(intent)));
}

// The boot selection comes before the completion in the store. If the step stops between the two,
// the operation is still unfinished, and the next attempt runs the action again before completing
// it.
std::expected<StepReadiness, AdoptionError> commit_adoption(const Config& config, const Manifest& manifest,
                                                            const Intent& intent) {
  auto context = prepare_adopted_runtime(config, manifest);
  if (!context) return std::unexpected(std::move(context.error()));
  OperationJournal journal = adoption_operation_journal(intent);
  auto retired = readiness_after(apply_linux_runtime_action(
      *context, static_cast<std::uint32_t>(RolloutAction::RetireOld), intent, journal));
  // Both an error and NotReady go back unchanged, so the store is not even opened until the action
  // is done.
  if (!retired || *retired == StepReadiness::NotReady) return retired;

  auto db = store::open_store(config.database, store::kDefaultCapacity);
  if (!db) return std::unexpected(queue_failure(db.error()));
  auto admitted = store::operation_by_command(*db, manifest.appliance, intent.revision);
  if (!admitted) return std::unexpected(queue_failure(admitted.error()));
  // The outer result says whether the lookup worked, the inner one whether an operation exists.
  // None means the admission stage has not run for this manifest, and there is nothing to
  // complete.
  if (!*admitted) return std::unexpected(AdoptionError::rejected("adoption admission missing"));
  // Finished by an earlier attempt that stopped before its record was written: nothing to do again.
  if ((*admitted)->phase == "completed") return StepReadiness::Ready;
  // The id and the Completed phase must be in the journal before it is serialised, since that text
  // is handed to the store together with the completion.
  journal.operation_id = (*admitted)->id;
  journal.rollout.phase = appliance::Phase::Completed;
  const std::string text = serialize_journal(journal);
  if (auto finished = store::finish_operation(*db, journal.operation_id, true, store::bytes_of(text));
      !finished)
    return std::unexpected(queue_failure(finished.error()));
  platform::log_message(fmt::format("adoption: operation {} completed", journal.operation_id));
  return StepReadiness::Ready;
}

}  // namespace tolvane::agent
