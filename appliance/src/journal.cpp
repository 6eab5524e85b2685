/*
 * Gives the operation journal its JSON form, names the phases of PostgreSQL maintenance and works
 * out the role of a unit. The json_kind descriptions nest, with the journal's drawing on those of
 * its member records, and the read and write functions only choose the record type. unit_slot_role
 * instead looks up keys in a generic JSON value, so it depends on the field names and phase words
 * staying as they are.
 */
#include <tolvane/appliance/journal.hpp>
#include <tolvane/appliance/rollout_json.hpp>

namespace tolvane::appliance {

// These functions deduce their return type and must be defined before code that uses them, so the
// nested records come ahead of the journal.
constexpr auto json_kind(std::type_identity<Stall>) {
  return json::record<Stall>("Stall", json::Unknown::Skip,
                             json::field("since_unix_ms", &Stall::since_unix_ms),
                             json::field("reason", &Stall::reason));
}

constexpr auto json_kind(std::type_identity<PostgresMaintenancePhase>) {
  using P = PostgresMaintenancePhase;
  // The same texts stand in postgres_phase_name, so a change has to be made in both places.
  return json::unit_enum<P>("Phase", {{P::Prepare, "Prepare"},
                                      {P::Backup, "Backup"},
                                      {P::Stop, "Stop"},
                                      {P::Start, "Start"},
                                      {P::Ready, "Ready"},
                                      {P::Commit, "Commit"}});
}

constexpr auto json_kind(std::type_identity<PostgresMaintenanceState>) {
  using S = PostgresMaintenanceState;
  return json::record<S>("State", json::Unknown::Skip, json::field("phase", &S::phase),
                         json::field("previous_image", &S::previous_image),
                         json::field("app_revision", &S::app_revision));
}

namespace {

// The sense is inverted: true marks a value to be omitted.
constexpr bool omit_false(const bool& flag) {
  return !flag;
}
constexpr bool omit_none(const std::optional<Stall>& stall) {
  return !stall.has_value();
}

}  // namespace

constexpr auto json_kind(std::type_identity<OperationJournal>) {
  using J = OperationJournal;
  using json::field;
  // The fields with an omit predicate are also Defaulted, since a field left out on writing has to
  // be acceptable as absent on reading. rollout, initial and resolved_images are not marked so.
  constexpr auto kDefault = json::Presence::Defaulted;
  return json::record<J>(
      "Journal", json::Unknown::Skip, field("stalled", &J::stalled, kDefault, &omit_none),
      field("retirement_recovery_attempted", &J::retirement_recovery_attempted, kDefault, &omit_false),
      field("bounded_retirement_recovery_attempted", &J::bounded_retirement_recovery_attempted, kDefault,
            &omit_false),
      field("candidate_republish_required", &J::candidate_republish_required, kDefault, &omit_false),
      field("postgres", &J::postgres, kDefault), field("failure_stage", &J::failure_stage, kDefault),
      field("error_code", &J::error_code, kDefault), field("revision", &J::revision, kDefault),
      field("operation_id", &J::operation_id, kDefault), field("rollout", &J::rollout),
      field("initial", &J::initial), field("phase_started_unix_ms", &J::phase_started_unix_ms, kDefault),
      field("resolved_images", &J::resolved_images));
}

// The enumerator's value is the index and is not checked, so the array must follow the declaration
// order and the argument must be a declared phase.
std::string_view postgres_phase_name(PostgresMaintenancePhase phase) noexcept {
  constexpr std::string_view kNames[] = {"Prepare", "Backup", "Stop", "Start", "Ready", "Commit"};
  return kNames[static_cast<std::size_t>(phase)];
}

std::string_view postgres_phase_word(PostgresMaintenancePhase phase) noexcept {
  constexpr std::string_view kWords[] = {"postgres-prepare", "postgres-backup", "postgres-stop",
                                         "postgres-start",   "postgres-ready",  "postgres-commit"};
  return kWords[static_cast<std::size_t>(phase)];
}

json::Result<OperationJournal> deserialize_operation_journal(std::string_view text) {
  return json::from_json<OperationJournal>(text);
}

json::Result<Stall> deserialize_stall(std::string_view text) {
  return json::from_json<Stall>(text);
}

// Neither record holds a path, the only value whose writing can fail.
std::string serialize_operation_journal(const OperationJournal& journal) {
  // The result is dereferenced unchecked, which holds only while writing cannot fail; adding a
  // path field to the journal would break that.
  return *json::to_json(journal);
}
std::string serialize_stall(const Stall& stall) {
  return *json::to_json(stall);
}

json::Value journal_to_value(const OperationJournal& journal) {
  // A journal holds no path, the only value whose conversion can fail.
  return *json::to_value(journal);
}

// The serving slot is tested before the journal, so it wins over anything recorded there. With
// app-a serving and a journal whose active slot is "B" in phase "retiring-old", app-b is
// "Draining".
std::string_view unit_slot_role(std::string_view unit, std::optional<std::string_view> serving,
                                const json::Value& operation_view) {
  if (unit.size() < 4 || !unit.starts_with("app-")) return "Infrastructure";
  if (serving && *serving == unit) return "Active";
  // The journal records slots as letters, so the unit name is translated before comparing; any
  // name other than app-a counts as "B".
  const std::string_view letter = unit == "app-a" ? "A" : "B";
  const json::Value* journal = operation_view.find("journal");
  const json::Value* rollout = journal != nullptr ? journal->find("rollout") : nullptr;
  if (rollout == nullptr) return "Inactive / unknown";
  // A missing or non-string value becomes an empty view, which equals none of the texts compared
  // below.
  auto text_of = [](const json::Value* value) -> std::string_view {
    const std::string* text = value != nullptr ? value->as_string() : nullptr;
    return text != nullptr ? std::string_view(*text) : std::string_view();
  };
  // The phase comes from the operation view, as a kebab-case word; the rollout record would spell
  // it "RetiringOld".
  if (text_of(rollout->find("active")) == letter && text_of(operation_view.find("phase")) == "retiring-old")
    return "Draining";
  if (text_of(rollout->find("candidate")) == letter) return "Candidate";
  return "Inactive / unknown";
}

}  // namespace tolvane::appliance
