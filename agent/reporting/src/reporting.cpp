/*
 * Turns operation journals into outcome events and raw host figures into a telemetry report.
 * collect_outcome_events reads the outbox rows after the stored cursor, adds the active
 * operation's outcome unless the caller's marker covers it, and returns the batch with the cursor
 * and marker to adopt. Acknowledging is left to the caller: until it does so, the next call builds
 * the same events again. Telemetry takes two steps, a blocking sample_host_figures and then
 * build_telemetry_sample, which computes from its arguments alone.
 */
#include <algorithm>
#include <limits>
#include <map>
#include <thread>

#include <sched.h>

#include <tolvane/agent/reporting/reporting.hpp>
#include <tolvane/host/host_resources.hpp>
#include <tolvane/store/queue.hpp>

namespace tolvane::agent {
namespace {

using appliance::OperationJournal;
using appliance::Phase;
using appliance::Slot;

// The views refer to string literals, so the struct can be returned and copied freely. `stalled`
// is true only when journal.stalled is set, which lets describe_outcome dereference it without
// another check.
struct OutcomeText {
  std::string_view kind;
  std::string_view status;
  std::string_view level;
  std::string_view message;
  bool stalled = false;
};

// The order of the checks matters: a journal with postgres state is settled first, so a stall in
// it never yields the stalled text.
OutcomeText outcome_text(const OperationJournal& journal) {
  const Phase phase = journal.rollout.phase;
  if (journal.postgres) {
    if (phase == Phase::Completed) {
      return {
          "postgres-image-refresh", "ready", "info",
          "PostgreSQL image refresh completed after backup and SQL readiness; application containers were "
          "retained."};
    }
    if (phase == Phase::Failed) {
      return {"postgres-image-refresh", "failed", "error",
              "PostgreSQL image refresh failed before stopping the installed database."};
    }
    // Any phase other than Completed and Failed ends here, so a refresh that is merely Starting is
    // reported as recovery-required too.
    return {"postgres-image-refresh", "recovery-required", "error",
            "PostgreSQL image refresh is pending recovery; the pinned replacement is retried and subsequent "
            "mutations are blocked."};
  }
  // A stall counts only while the rollout is still under way. A Completed journal that still
  // carries one falls through and is reported as ready.
  if (journal.stalled && phase != Phase::Completed && phase != Phase::Failed &&
      phase != Phase::RecoveryRequired) {
    return {"appliance-replacement", "stalled", "error",
            "Route verification exceeded the deployment deadline; both application slots are retained and "
            "recovery will resume when routing is observable.",
            true};
  }
  if (phase == Phase::Failed) {
    return {"appliance-replacement", "failed", "error",
            "Application replacement failed before cutover; candidate cleanup completed."};
  }
  if (phase == Phase::Completed) {
    return {"appliance-replacement", "ready", "info",
            "Application replacement completed after readyz, verified ingress, and graceful retirement."};
  }
  // Reached for RecoveryRequired, and for an unfinished phase that has no stall.
  return {"appliance-replacement", "recovery-required", "error",
          "Application replacement requires local recovery; subsequent mutations are blocked."};
}

std::expected<OperationJournal, ReportingError> parse_journal(const store::Bytes& bytes) {
  auto journal = appliance::deserialize_operation_journal(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!journal) return std::unexpected(ReportingError{journal.error().display()});
  return std::move(*journal);
}

std::int64_t clamp_figure(std::int64_t value) {
  return std::max<std::int64_t>(value, 0);
}

// `total` must not be negative, since std::clamp needs its lower bound to be no greater than its
// upper one; callers pass it through clamp_figure first. With total 100 and free 300, free becomes
// 100 and the result is 0.
std::int64_t used_of(std::int64_t total, std::int64_t free) {
  // Both figures come from the host; a free figure above the total or below zero is clamped.
  return total - std::clamp<std::int64_t>(free, 0, total);
}

}  // namespace

// state_dir is not looked at, so an identity without one passes.
bool reporting_identity_valid(const ReportingIdentity& identity) {
  return !identity.cluster_uuid.empty() && !identity.node_id.empty() && !identity.appliance.empty() &&
         identity.compatibility_version == kCompatibilityVersion;
}

// The event id is built from the identity and `key` alone, so describing the same outcome again
// gives the same id, such as "tolvane2:c:n:shop-1:9" for key "9".
tolvane::v1::Event describe_outcome(const ReportingIdentity& identity, const OperationJournal& journal,
                                    std::string_view key) {
  const OutcomeText text = outcome_text(journal);
  tolvane::v1::Event event;
  event.set_id("tolvane2:" + identity.cluster_uuid + ":" + identity.node_id + ":" + identity.appliance + ":" +
               std::string(key));
  // A stall is dated from its own start, everything else from the start of the current phase.
  const std::uint64_t at_ms = text.stalled ? journal.stalled->since_unix_ms : journal.phase_started_unix_ms;
  event.mutable_occurred_at()->set_seconds(static_cast<std::int64_t>(at_ms / 1000));
  // The remainder carries the milliseconds: 1'700'000'000'123 gives 1'700'000'000 seconds and
  // 123'000'000 nanoseconds.
  event.mutable_occurred_at()->set_nanos(static_cast<std::int32_t>((at_ms % 1000) * 1'000'000));
  event.set_source(journal.postgres ? "database" : "release");
  event.set_subject(journal.revision.empty() ? "operation-" + std::to_string(journal.operation_id)
                                             : journal.revision);
  auto* outcome = event.mutable_outcome();
  outcome->set_operation(std::string(text.kind));
  outcome->set_status(std::string(text.status));
  outcome->set_severity(std::string(text.level));
  outcome->set_message(std::string(text.message));
  // A completed rollout has made the candidate the active slot; in any other phase the journal's
  // active slot still stands.
  const Slot active =
      journal.rollout.phase == Phase::Completed ? journal.rollout.candidate : journal.rollout.active;
  auto& attributes = *outcome->mutable_attributes();
  // All eight keys are set on every event, with an empty value where the journal has nothing to
  // say.
  attributes["reason"] = text.stalled ? journal.stalled->reason : "";
  attributes["candidate_slot"] = std::string(appliance::slot_name(journal.rollout.candidate));
  attributes["appliance"] = identity.appliance;
  attributes["revision"] = journal.revision;
  attributes["operation_id"] = std::to_string(journal.operation_id);
  attributes["failure_stage"] = journal.failure_stage;
  attributes["error_code"] = journal.error_code;
  attributes["active_slot"] = std::string(appliance::slot_name(active));
  return event;
}

// Any store or parse error ends the call without a batch, even if some rows were already
// converted.
std::expected<std::optional<OutcomeBatch>, ReportingError> collect_outcome_events(
    store::Store& store, const ReportingIdentity& identity, const OutcomeMarker& marker) {
  const auto store_error = [](const store::StoreError& error) {
    return std::unexpected(ReportingError{"store: " + error.display()});
  };
  auto rows = store::events_after_cursor_bounded(store, identity.appliance, kMaxEventsPerBatch);
  if (!rows) return store_error(rows.error());
  auto stored = store::read_cursor(store, identity.appliance);
  if (!stored) return store_error(stored.error());

  OutcomeBatch out;
  // Starting from the stored cursor lets a batch that holds only the active outcome send that
  // cursor back unchanged.
  std::int64_t cursor = *stored;
  for (const store::Event& row : *rows) {
    auto journal = parse_journal(row.payload);
    if (!journal) return std::unexpected(journal.error());
    if (journal->rollout.phase != Phase::Completed && journal->rollout.phase != Phase::Failed) {
      return std::unexpected(ReportingError{"nonterminal journal in terminal event outbox"});
    }
    *out.batch.add_events() = describe_outcome(identity, *journal, std::to_string(row.id));
    // The last row decides the cursor, which relies on the store returning rows in ascending id
    // order.
    cursor = row.id;
  }

  OutcomeMarker next = marker;
  auto active = store::active_operation(store);
  if (!active) return store_error(active.error());
  if (!*active || (*active)->appliance != identity.appliance || (*active)->journal.empty()) {
    next = OutcomeMarker{};
  } else {
    auto journal = parse_journal((*active)->journal);
    if (!journal) return std::unexpected(journal.error());
    std::optional<OutcomeMarker> candidate;
    std::string key;
    if (journal->rollout.phase == Phase::RecoveryRequired) {
      // The stall start stays 0, so a blocked operation has one marker value however often its
      // journal is rewritten.
      candidate = OutcomeMarker{OutcomeMarker::Kind::Blocked, (*active)->id, 0};
      key = "blocked-" + std::to_string((*active)->id);
    } else if (journal->stalled) {
      // The stall's start is part of both marker and key, so a stall from 2000 is news after one
      // from 1000 in the same operation.
      candidate = OutcomeMarker{OutcomeMarker::Kind::Stalled, (*active)->id, journal->stalled->since_unix_ms};
      key =
          "stalled-" + std::to_string((*active)->id) + "-" + std::to_string(journal->stalled->since_unix_ms);
    }
    if (!candidate) {
      next = OutcomeMarker{};
    } else if (*candidate != marker) {
      *out.batch.add_events() = describe_outcome(identity, *journal, key);
      next = *candidate;
    }
  }

  // Tested after both sources, because outbox rows or the active outcome alone are enough for a
  // batch.
  if (out.batch.events_size() == 0) return std::nullopt;
  out.batch.set_cluster_uuid(identity.cluster_uuid);
  out.batch.set_node_id(identity.node_id);
  out.batch.set_cursor(encode_cursor(cursor));
  out.marker = next;
  return out;
}

HostFigures sample_host_figures(const std::filesystem::path& state_dir) {
  const host::HostResources resources = host::host_resources(state_dir);
  HostFigures figures{resources.total_memory_bytes, resources.free_memory_bytes, resources.disk_size_bytes,
                      resources.disk_free_bytes, 0};
  // The processors this process may run on (taskset narrows them), as the host would report them.
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 means the calling thread, so its own affinity mask is counted. On failure the count
  // stays 0, the value for unknown.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) figures.processors = CPU_COUNT(&set);
  return figures;
}

tolvane::v1::TelemetryReport build_telemetry_sample(const ReportingIdentity& identity,
                                                    const HostFigures& figures, std::int64_t now_unix_ms) {
  tolvane::v1::TelemetryReport report;
  report.set_cluster_uuid(identity.cluster_uuid);
  report.set_node_id(identity.node_id);
  // Clamped before the split, because a negative time would leave a negative remainder and so
  // negative nanoseconds.
  const std::int64_t ms = std::max<std::int64_t>(now_unix_ms, 0);
  report.mutable_sampled_at()->set_seconds(ms / 1000);
  report.mutable_sampled_at()->set_nanos(static_cast<std::int32_t>((ms % 1000) * 1'000'000));
  tolvane::v1::NodeResources resources;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t processors = std::max<std::int64_t>(figures.processors, 0);
  // The limit is compared before multiplying, since the product could overflow: 4 processors give
  // 4000, while INT64_MAX / 10 gives kMax.
  resources.set_cpu_millicores_total(processors > kMax / 1000 ? kMax : processors * 1000);
  const std::int64_t memory = clamp_figure(figures.total_memory_bytes);
  resources.set_memory_bytes_total(memory);
  resources.set_memory_bytes_used(used_of(memory, figures.free_memory_bytes));
  const std::int64_t disk = clamp_figure(figures.disk_size_bytes);
  resources.set_disk_bytes_total(disk);
  resources.set_disk_bytes_used(used_of(disk, figures.disk_free_bytes));
  *report.mutable_node_resources() = resources;
  *report.mutable_appliance_resources() = resources;
  report.set_compatibility_version(identity.compatibility_version);
  return report;
}

}  // namespace tolvane::agent
