#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <tolvane/appliance/rollout.hpp>
#include <tolvane/json/json.hpp>

namespace tolvane::appliance {

// The stall note of a rollout that could not verify its routing before its phase deadline.
struct Stall {
  std::uint64_t since_unix_ms = 0;
  std::string reason;

  friend bool operator==(const Stall&, const Stall&) = default;
};

// The steps of a PostgreSQL image refresh.
enum class PostgresMaintenancePhase : std::uint8_t { Prepare, Backup, Stop, Start, Ready, Commit };

// "Prepare" … "Commit": the JSON text.
[[nodiscard]] std::string_view postgres_phase_name(PostgresMaintenancePhase phase) noexcept;
// "postgres-prepare" … "postgres-commit": the operation's phase word in the store.
[[nodiscard]] std::string_view postgres_phase_word(PostgresMaintenancePhase phase) noexcept;

struct PostgresMaintenanceState {
  PostgresMaintenancePhase phase = PostgresMaintenancePhase::Prepare;
  std::string previous_image;  // the PostgreSQL image installed before the refresh
  std::string app_revision;    // the application revision the refresh keeps serving

  friend bool operator==(const PostgresMaintenanceState&, const PostgresMaintenanceState&) = default;
};

// The executor's durable memory of one operation.
struct OperationJournal {
  std::optional<Stall> stalled;
  bool retirement_recovery_attempted = false;
  bool bounded_retirement_recovery_attempted = false;
  bool candidate_republish_required = false;
  std::optional<PostgresMaintenanceState> postgres;
  std::string failure_stage;
  std::string error_code;
  std::string revision;
  std::int64_t operation_id = 0;
  Rollout rollout;
  bool initial = false;
  std::uint64_t phase_started_unix_ms = 0;
  std::map<std::string, std::string> resolved_images;

  friend bool operator==(const OperationJournal&, const OperationJournal&) = default;
};

[[nodiscard]] json::Result<OperationJournal> deserialize_operation_journal(std::string_view text);
[[nodiscard]] json::Result<Stall> deserialize_stall(std::string_view text);

// The compact journal text: "stalled" left out when none and each of the three flags when false,
// "postgres" written as null when none, every other key always.
[[nodiscard]] std::string serialize_operation_journal(const OperationJournal& journal);
[[nodiscard]] std::string serialize_stall(const Stall& stall);

// The journal as a free JSON object with the keys and omissions of its text, for status displays.
[[nodiscard]] json::Value journal_to_value(const OperationJournal& journal);

// The role an app container plays, for display: "Infrastructure" for a unit that is not an app slot,
// "Active" for the serving unit, then from the operation view (an object with the operation's `phase` word
// and its parsed `journal`) "Draining" for the active slot while it retires, "Candidate", or
// "Inactive / unknown".
[[nodiscard]] std::string_view unit_slot_role(std::string_view unit, std::optional<std::string_view> serving,
                                              const json::Value& operation_view);

}  // namespace tolvane::appliance
