#pragma once
// The monitoring views of the appliance's PostgreSQL and Valkey containers that the Metrics answer carries:
// the last good sample of each database with its counter rates, collected at most once in 30 s. Gates,
// rate intervals and staleness are decided on the monotonic clock, so a step of the wall clock neither
// freezes a view as live nor bends a rate; the wall clock only stamps what the view shows.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tolvane/host/wslc.hpp>
#include <tolvane/json/json.hpp>
#include <tolvane/platform/clock.hpp>

namespace tolvane::agent {

inline constexpr std::string_view kPostgresUnavailable = "Postgres monitoring unavailable";
inline constexpr std::string_view kValkeyUnavailable = "Valkey monitoring unavailable";
inline constexpr std::chrono::milliseconds kDatabaseAttemptInterval{30000};
inline constexpr std::chrono::milliseconds kDatabaseStaleAfter{60000};
inline constexpr std::chrono::seconds kDatabaseCommandDeadline{3};
inline constexpr std::size_t kDatabaseOutputLimit = 65536;

// The monitoring role's creation, run once in every new `postgres` container.
extern const std::string_view kPostgresBootstrapSql;
// The sample, one JSON object on one line, read as the monitoring role inside a read-only transaction.
extern const std::string_view kPostgresSampleSql;

// The counters that get rates and the member whose change marks a reset.
inline constexpr std::string_view kPostgresCounters[] = {"transactions", "rollbacks", "deadlocks",
                                                         "temporary_bytes"};
inline constexpr std::string_view kPostgresResetKey = "stats_reset";
inline constexpr std::string_view kValkeyCounters[] = {"total_commands_processed", "keyspace_hits",
                                                       "keyspace_misses", "evicted_keys"};
inline constexpr std::string_view kValkeyResetKey = "uptime_in_seconds";

// A moment on both clocks: the wall time in Unix ms (0 before 1970) is shown, the monotonic one decides.
struct SampleTime {
  std::uint64_t wall_ms = 0;
  platform::Clock::Monotonic monotonic{};
};
[[nodiscard]] SampleTime sample_time(const platform::Clock& clock);

// The results for one database.
struct DatabaseMetrics {
  std::string identity;               // the container id that gave `values`
  json::Value values;                 // the last good sample, or null
  json::Value rates;                  // per-second rates worked out with `values`, or null
  std::uint64_t last_success_ms = 0;  // Unix ms of `values`; 0 for never
  std::optional<platform::Clock::Monotonic> last_success_at;
  std::optional<std::string> error;
};

struct DatabaseMetricsState {
  std::optional<platform::Clock::Monotonic> last_attempt;
  DatabaseMetrics postgres;
  DatabaseMetrics valkey;
  std::optional<std::string> bootstrapped_container;
  bool valkey_absent = false;
};

// {"postgres": view, "valkey": view or {"absent": true}}. Runs an attempt when none ran in the last 30 s,
// else answers the stored results. Never fails: every failure is a view's fixed `error`.
[[nodiscard]] json::Value collect_database_metrics(DatabaseMetricsState& state,
                                                   const host::WslcClient& client, SampleTime now);

// {"error", "last_success_ms", "rates", "stale", "values"} of one database at `now`.
[[nodiscard]] json::Value database_metrics_view(const DatabaseMetrics& metrics, SampleTime now);

// Stores a good sample and its rates against the stored one (none after a reset, a change of container or
// a clock that did not move).
void update_counter_rates(DatabaseMetrics& metrics, json::Value values, std::string identity, SampleTime now,
                          std::span<const std::string_view> counters, std::string_view reset_key);

// The sample members of `valkey-cli --raw INFO` output; none when it is not UTF-8 or has no numeric
// "used_memory".
[[nodiscard]] std::optional<json::Value> parse_valkey_info(std::string_view output);

// The argument list of one `psql` run of `sql` in the `postgres` container.
[[nodiscard]] std::vector<std::string> psql_args(std::string_view sql);

}  // namespace tolvane::agent
