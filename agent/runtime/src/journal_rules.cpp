/*
 * Creates, advances and saves the journal of an operation, and checks the images that it may pin.
 * A new journal takes its starting point from the last completed operation of the appliance;
 * rollout events then move it from phase to phase. Each move is stored before the caller's journal
 * changes, so memory does not run ahead of the store. The phase inside the journal decides whether
 * a save updates the operation or finishes it. Failures from the store, the parser and the clock
 * all come back as ApplianceError.
 */
#include <limits>

#include <fmt/format.h>

#include <tolvane/agent/lib/release.hpp>
#include <tolvane/agent/lib/store_failure.hpp>
#include <tolvane/agent/runtime/journal_rules.hpp>
#include <tolvane/platform/log.hpp>
#include <tolvane/store/queue.hpp>

namespace tolvane::agent {

using appliance::Phase;

std::expected<std::uint64_t, ApplianceError> unix_ms_from_parts(std::int64_t seconds,
                                                                std::uint32_t nanoseconds) {
  if (seconds < 0) return std::unexpected(ApplianceError::invalid("host clock precedes epoch"));
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const auto whole = static_cast<std::uint64_t>(seconds);
  const std::uint64_t fraction = nanoseconds / 1'000'000u;
  // Tested before the multiplication, because unsigned overflow would wrap without notice.
  // Nanoseconds of a full second or more are not refused but carried over: 2 seconds and
  // 1'500'000'000 ns give 2000 + 1500 = 3500 ms.
  if (whole > (kMax - fraction) / 1000u)
    return std::unexpected(ApplianceError::invalid("host clock overflow"));
  return whole * 1000u + fraction;
}

std::expected<std::uint64_t, ApplianceError> now_unix_ms(const platform::Clock& clock) {
  const std::int64_t ms = clock.wall_ms();
  // Floor division: a time a fraction of a second before 1970 is before the epoch too.
  std::int64_t seconds = ms / 1000;
  // Division truncates toward zero, so -1 ms gives 0 seconds and a rest of -1, which would hide
  // the sign from the epoch check. The correction makes it -1 seconds and 999 ms, and
  // unix_ms_from_parts then refuses it.
  std::int64_t rest = ms % 1000;
  if (rest < 0) {
    seconds -= 1;
    rest += 1000;
  }
  return unix_ms_from_parts(seconds, static_cast<std::uint32_t>(rest) * 1'000'000u);
}

std::string serialize_journal(const OperationJournal& journal) {
  return appliance::serialize_operation_journal(journal);
}

std::expected<OperationJournal, ApplianceError> parse_journal(store::ByteView bytes) {
  auto journal = appliance::deserialize_operation_journal(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!journal) return std::unexpected(ApplianceError::json(std::move(journal.error())));
  return std::move(*journal);
}

// The phase is read from the journal, so it must be set before the call. Completed and Failed
// finish the operation with the matching success flag; any other phase only updates its phase word
// and journal.
std::expected<void, ApplianceError> persist_operation_journal(store::Store& store, std::int64_t operation,
                                                              const OperationJournal& journal) {
  const std::string text = serialize_journal(journal);
  const store::ByteView bytes = store::bytes_of(text);
  store::Result<void> written;
  switch (journal.rollout.phase) {
    case Phase::Completed:
      written = store::finish_operation(store, operation, true, bytes);
      break;
    case Phase::Failed:
      written = store::finish_operation(store, operation, false, bytes);
      break;
    default:
      written = store::update_operation_phase(store, operation, appliance::phase_word(journal.rollout.phase),
                                              bytes);
      break;
  }
  if (!written) return std::unexpected(store_failure(written.error()));
  return {};
}

// Stores the postgres phase word in place of the rollout's and does not finish the operation,
// whatever that phase is. The whole journal is still written along with it.
std::expected<void, ApplianceError> persist_postgres_phase(store::Store& store, std::int64_t operation,
                                                           const OperationJournal& journal) {
  if (!journal.postgres) return std::unexpected(ApplianceError::invalid("maintenance state missing"));
  const std::string text = serialize_journal(journal);
  auto written = store::update_operation_phase(
      store, operation, appliance::postgres_phase_word(journal.postgres->phase), store::bytes_of(text));
  if (!written) return std::unexpected(store_failure(written.error()));
  return {};
}

std::expected<void, ApplianceError> apply_rollout_event(store::Store& store, std::int64_t operation,
                                                        OperationJournal& journal,
                                                        appliance::RolloutEvent event,
                                                        const platform::Clock& clock) {
  auto next = appliance::advance_rollout(journal.rollout, event);
  if (!next) return std::unexpected(ApplianceError::transition(next.error()));
  // The stamp is read before anything changes, so a failing clock leaves the caller's journal as it was.
  auto now = now_unix_ms(clock);
  if (!now) return std::unexpected(std::move(now.error()));
  // The event is applied to a copy. If the store refuses it, the caller's journal still shows the
  // phase before the event, and the event can be applied again.
  OperationJournal updated = journal;
  updated.rollout = *next;
  // The stall mark and the start time belong to the phase being left. Keeping the old time would
  // charge the new phase with time already spent.
  updated.stalled.reset();
  updated.phase_started_unix_ms = *now;
  if (auto persisted = persist_operation_journal(store, operation, updated); !persisted)
    return std::unexpected(std::move(persisted.error()));
  journal = std::move(updated);
  return {};
}

std::string error_code_of(const ApplianceError& error) {
  using Kind = ApplianceError::Kind;
  // Five kinds map to a fixed code, which hides their detail from the journal. Invalid leaves the
  // switch and uses its message as the code, so rewording a message such as "app missing" also
  // changes the recorded code.
  switch (error.kind()) {
    case Kind::Store:
      return "state-persistence-failed";
    case Kind::Json:
      return "invalid-serialized-state";
    case Kind::Cipher:
      return "credential-unavailable";
    case Kind::Transition:
      return "invalid-transition";
    case Kind::Host:
      return "host-effect-failed";
    case Kind::Invalid:
      break;
  }
  return std::string(error.message());
}

// Changes the journal in memory only; saving it is left to the caller. The stage is taken from the
// current phase, so this has to run before the rollout is moved to Failed, or the stage would name
// that phase instead.
void record_operation_failure(OperationJournal& journal, const ApplianceError& error) {
  const std::string_view stage = appliance::phase_word(journal.rollout.phase);
  platform::log_message(
      fmt::format("operation {} failed during {}: {}", journal.operation_id, stage, error.display()));
  journal.failure_stage = std::string(stage);
  journal.error_code = error_code_of(error);
}

namespace {

// An empty optional means that nothing has completed yet, which is not an error. A stored journal
// that cannot be parsed is one, so it is not mistaken for a first installation.
std::expected<std::optional<OperationJournal>, ApplianceError> installed_journal(store::Store& store,
                                                                                 std::string_view appliance) {
  auto last = store::last_completed_operation(store, appliance);
  if (!last) return std::unexpected(store_failure(last.error()));
  if (!*last) return std::optional<OperationJournal>();
  auto journal = parse_journal((*last)->journal);
  if (!journal) return std::unexpected(std::move(journal.error()));
  return std::optional<OperationJournal>(std::move(*journal));
}

}  // namespace

std::expected<OperationJournal, ApplianceError> create_rollout_journal(store::Store& store,
                                                                       std::string_view appliance,
                                                                       std::int64_t operation,
                                                                       std::string_view revision) {
  auto installed = installed_journal(store, appliance);
  if (!installed) return std::unexpected(std::move(installed.error()));
  OperationJournal journal;
  journal.revision = std::string(revision);
  journal.operation_id = operation;
  journal.initial = !installed->has_value();
  // The candidate of the last completed rollout is the slot now installed, so it is handed over as
  // the starting point; a first rollout passes nullopt.
  journal.rollout = appliance::new_rollout(
      *installed ? std::optional<appliance::Slot>((*installed)->rollout.candidate) : std::nullopt);
  return journal;
}

std::expected<OperationJournal, ApplianceError> create_operator_journal(store::Store& store,
                                                                        std::string_view appliance,
                                                                        std::int64_t operation) {
  auto installed = installed_journal(store, appliance);
  if (!installed) return std::unexpected(std::move(installed.error()));
  if (!*installed) return std::unexpected(ApplianceError::invalid("installed state missing"));
  // Starts from the installed journal as a whole: rollout, revision and resolved images carry
  // over, and only the error fields and the operation id are replaced.
  OperationJournal journal = std::move(**installed);
  journal.failure_stage.clear();
  journal.error_code.clear();
  journal.operation_id = operation;
  return journal;
}

namespace {

bool is_resolved_pin(std::string_view value) {
  constexpr std::string_view kMarker = "@sha256:";
  const auto at = value.find(kMarker);
  if (at == std::string_view::npos) return false;
  const std::string_view digest = value.substr(at + kMarker.size());
  // Exactly 64 lowercase hex digits must follow the marker up to the end, so a shortened digest,
  // uppercase letters or a trailing tag are refused.
  if (digest.size() != 64) return false;
  for (char c : digest)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

std::expected<Intent, ApplianceError> check_resolved_images(
    const std::map<std::string, std::string>& resolved, const Intent& intent) {
  // Images are replaced in a copy, so the caller's intent is unchanged even when a later entry is
  // refused.
  Intent pinned = intent;
  for (const auto& [key, value] : resolved) {
    if (!is_resolved_pin(value))
      return std::unexpected(ApplianceError::invalid("host returned unpinned image"));
    // The app is kept outside the databases map, so it must be handled before the lookup, which
    // would report it as unknown.
    if (key == "app") {
      if (!pinned.app) return std::unexpected(ApplianceError::invalid("app missing"));
      pinned.app->image = value;
      continue;
    }
    auto database = pinned.databases.find(key);
    if (database == pinned.databases.end())
      return std::unexpected(ApplianceError::invalid("unknown resolved image"));
    database->second.image = value;
  }
  const bool valkey = intent.databases.contains("valkey");
  // The count catches surplus entries that the lookups miss: app, postgres and one more database
  // known to the intent make 3, where an intent without Valkey allows 2.
  const std::size_t expected = valkey ? 3 : 2;
  if (resolved.size() != expected || !resolved.contains("app") || !resolved.contains("postgres") ||
      resolved.contains("valkey") != valkey)
    return std::unexpected(ApplianceError::invalid("incomplete resolved images"));
  return pinned;
}

}  // namespace tolvane::agent
