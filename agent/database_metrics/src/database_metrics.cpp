/*
 * Each attempt inspects a container, runs a client program inside it, turns the output into one
 * JSON object and hands that to update_counter_rates, which compares its counters with the stored
 * ones before replacing them. A step that fails returns before that call, so the last values,
 * rates and success time stay for database_metrics_view to show. PostgreSQL and Valkey are
 * collected one after the other, and a failure of one does not keep the other from running. All
 * results live in the caller's state, and no lock is taken here, so calls on one state must not
 * overlap.
 */
#include <algorithm>
#include <charconv>
#include <cmath>

#include <tolvane/agent/database_metrics/database_metrics.hpp>
#include <tolvane/platform/text.hpp>

namespace tolvane::agent {

// Running this twice in one container does no harm: the role is created only when pg_roles lacks
// it, and a repeated GRANT changes nothing. That matters because a fresh state knows no
// bootstrapped container even when the role is already there. The role cannot log in; the sample
// takes it on with SET ROLE.
const std::string_view kPostgresBootstrapSql =
    "DO $$ BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname='tolvane_metrics') THEN CREATE ROLE "
    "tolvane_metrics NOLOGIN; END IF; END $$; GRANT pg_monitor TO tolvane_metrics;";

// The activity counts cover the whole server, while the transaction, block and deadlock figures
// belong to the database psql connects to. A stats_reset that is NULL becomes 0, so a server whose
// statistics were never reset gives the same number in every sample and keeps its rates.
const std::string_view kPostgresSampleSql =
    "SET ROLE tolvane_metrics; BEGIN READ ONLY; SELECT json_build_object('connections',(SELECT count(*) FROM "
    "pg_stat_activity),'connection_limit',current_setting('max_connections')::bigint,'active_queries',("
    "SELECT "
    "count(*) FROM pg_stat_activity WHERE state='active' AND "
    "pid<>pg_backend_pid()),'waiting_sessions',(SELECT "
    "count(*) FROM pg_stat_activity WHERE wait_event_type='Lock'),'blocked_queries',(SELECT count(*) FROM "
    "pg_stat_activity WHERE cardinality(pg_blocking_pids(pid))>0),'transactions',xact_commit,'rollbacks',"
    "xact_rollback,'deadlocks',deadlocks,'database_bytes',pg_database_size(current_database()),'cache_hits',"
    "blks_hit,'disk_reads',blks_read,'temporary_bytes',temp_bytes,'stats_reset',coalesce(extract(epoch from "
    "stats_reset),0)) FROM pg_stat_database WHERE datname=current_database(); COMMIT;";

namespace {

using Monotonic = platform::Clock::Monotonic;

// INFO lines with other keys are dropped. Every name in kValkeyCounters and the reset key must be
// in this list too, or the counter would never get a rate and a restart would go unseen.
constexpr std::string_view kValkeyKeys[] = {"used_memory",
                                            "maxmemory",
                                            "connected_clients",
                                            "blocked_clients",
                                            "rdb_last_bgsave_status",
                                            "aof_enabled",
                                            "aof_last_bgrewrite_status",
                                            "total_commands_processed",
                                            "keyspace_hits",
                                            "keyspace_misses",
                                            "evicted_keys",
                                            "uptime_in_seconds"};

// Digits only, an optional leading '+', no overflow.
std::optional<std::uint64_t> unsigned_decimal(std::string_view text) {
  // from_chars takes no plus sign, so one is removed here. "+7" reads as 7, "+" ends up empty and
  // "++7" fails the digit check.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  // The digits are known to be good by now, so what can still fail is the range:
  // 18446744073709551615 fits, one more does not and yields no number.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The command's standard output when it started, ended in time with success and wrote at most 64 KiB;
// anything else is a failure whose detail is not kept.
std::optional<std::string> run_in_database(const host::WslcClient& client, std::string_view container,
                                           const std::vector<std::string>& args) {
  auto ran = host::exec_in_container(client, container, args, kDatabaseCommandDeadline);
  // Output of exactly 65536 bytes passes. One byte more counts as a failure and is not cut short,
  // since a truncated sample could not be told from a whole one.
  if (!ran || !ran->success || ran->stdout_bytes.size() > kDatabaseOutputLimit) return std::nullopt;
  return std::move(ran->stdout_bytes);
}

// The running container's id; none when it cannot be inspected, is absent or stopped, or names no id.
struct Inspected {
  bool running = false;
  std::optional<std::string> id;
};
Inspected inspect_running(const host::WslcClient& client, std::string_view name) {
  auto inspected = host::inspect_container(client, name);
  // The outer level is the inspection itself and the inner one the container, so both are tested
  // before the running flag is read.
  if (!inspected || !*inspected || !(*inspected)->running) return {};
  return Inspected{true, (*inspected)->id};
}

void collect_postgres(DatabaseMetricsState& state, const host::WslcClient& client, SampleTime now) {
  // Only the error is written; the stored sample stays as it was.
  auto fail = [&] { state.postgres.error = std::string(kPostgresUnavailable); };
  const Inspected container = inspect_running(client, "postgres");
  if (!container.running || !container.id) return fail();
  // An empty optional differs from every id, so the first attempt bootstraps, and so does the
  // first one after the container was replaced by one with another id.
  if (state.bootstrapped_container != *container.id) {
    if (!run_in_database(client, "postgres", psql_args(kPostgresBootstrapSql))) return fail();
    // Noted only after success, so a failed bootstrap is repeated at the next attempt and not
    // taken as done.
    state.bootstrapped_container = *container.id;
  }
  auto output = run_in_database(client, "postgres", psql_args(kPostgresSampleSql));
  if (!output) return fail();
  auto sample = json::parse(platform::trim_white_space(*output));
  if (!sample || !sample->as_object()) return fail();
  // An object without a numeric connection count is not accepted as a sample and must not replace
  // the last good one.
  const json::Value* connections = sample->find("connections");
  if (connections == nullptr || !connections->is_number()) return fail();
  update_counter_rates(state.postgres, std::move(*sample), *container.id, now, kPostgresCounters,
                       kPostgresResetKey);
}

void collect_valkey(DatabaseMetricsState& state, const host::WslcClient& client, SampleTime now) {
  // Only a definition known to be missing means there is no Valkey; one that cannot be read proves nothing.
  auto definition = host::read_definition(client, "redis");
  // Written anew at each attempt, so the absent answer ends once a definition can be found again.
  state.valkey_absent = definition && !*definition;
  auto unavailable = [&] {
    if (state.valkey_absent)
      state.valkey.error.reset();
    else
      state.valkey.error = std::string(kValkeyUnavailable);
  };
  const Inspected container = inspect_running(client, "redis");
  if (!container.running) return unavailable();
  auto output = run_in_database(client, "redis", {"valkey-cli", "--raw", "INFO"});
  std::optional<json::Value> sample = output ? parse_valkey_info(*output) : std::nullopt;
  if (!sample || !container.id) return unavailable();
  // The container can still run after its definition is gone. Its sample is then dropped, and the
  // one stored earlier stays.
  if (state.valkey_absent) {
    state.valkey.error.reset();
    return;
  }
  update_counter_rates(state.valkey, std::move(*sample), *container.id, now, kValkeyCounters,
                       kValkeyResetKey);
}

// The two reset keys need different tests. An uptime grows between samples, so only a drop counts:
// 100 to 102 is no reset, 100 to 3 is one. A reset time stays the same until a reset, so there any
// change counts.
bool reset_detected(const json::Value& stored, const json::Value& fresh, std::string_view reset_key) {
  const json::Value* before = stored.find(reset_key);
  const json::Value* after = fresh.find(reset_key);
  if (reset_key == kValkeyResetKey) {
    // An uptime that went down (or vanished) is a restart of the server.
    if (before == nullptr || !before->is_number()) return false;
    if (after == nullptr || !after->is_number()) return true;
    return *after->as_f64() < *before->as_f64();
  }
  // A missing member compares as null: missing in both samples is no reset, missing before and 0
  // now is one.
  static const json::Value kNull;
  return !(*(before ? before : &kNull) == *(after ? after : &kNull));
}

}  // namespace

SampleTime sample_time(const platform::Clock& clock) {
  const std::int64_t wall = clock.wall_ms();
  // Clamped before the cast, because -1 would otherwise become 18446744073709551615.
  return SampleTime{wall < 0 ? 0u : static_cast<std::uint64_t>(wall), clock.monotonic()};
}

std::vector<std::string> psql_args(std::string_view sql) {
  // The server limits of 2 s for a statement and 1 s for a lock lie below the 3 s command
  // deadline, so a single slow statement can be cancelled by the server first. -X skips the
  // startup file, and -A, -t and -q leave out alignment, headers and command tags, so that the
  // JSON line is all that is printed.
  return {"env",      "PGOPTIONS=-c statement_timeout=2000 -c lock_timeout=1000",
          "psql",     "-U",
          "postgres", "-d",
          "postgres", "-XAtq",
          "-v",       "ON_ERROR_STOP=1",
          "-c",       std::string(sql)};
}

std::optional<json::Value> parse_valkey_info(std::string_view output) {
  if (!platform::valid_utf8(output)) return std::nullopt;
  json::Object members;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    // A last line without a line feed runs to the end of the output; start then lands past the end
    // and the loop stops.
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    if (end < output.size() && line.ends_with('\r')) line.remove_suffix(1);
    start = end + 1;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, colon);
    if (std::find(std::begin(kValkeyKeys), std::end(kValkeyKeys), key) == std::end(kValkeyKeys)) continue;
    const std::string_view value = line.substr(colon + 1);
    auto number = unsigned_decimal(value);
    // Text that is no plain number is kept as a string, which shows in the view but gets no rate.
    members.insert_or_assign(std::string(key), number ? json::Value(*number) : json::Value(value));
  }
  auto used = members.find("used_memory");
  if (used == members.end() || !used->second.is_number()) return std::nullopt;
  return json::Value(std::move(members));
}

void update_counter_rates(DatabaseMetrics& metrics, json::Value values, std::string identity, SampleTime now,
                          std::span<const std::string_view> counters, std::string_view reset_key) {
  json::Object rates;
  // The order matters: last_success_at is tested before it is read. The strict comparison of the
  // times keeps the interval above zero for the division below.
  const bool comparable = metrics.last_success_ms != 0 && metrics.last_success_at &&
                          now.monotonic > *metrics.last_success_at && identity == metrics.identity &&
                          !reset_detected(metrics.values, values, reset_key);
  if (comparable) {
    const double interval_ms =
        std::chrono::duration<double, std::milli>(now.monotonic - *metrics.last_success_at).count();
    for (std::string_view counter : counters) {
      const json::Value* before = metrics.values.find(counter);
      const json::Value* after = values.find(counter);
      if (before == nullptr || after == nullptr || !before->is_number() || !after->is_number()) continue;
      const double old_value = *before->as_f64();
      const double new_value = *after->as_f64();
      // A counter that fell although no reset was seen is left out alone; the others keep their
      // rates.
      if (new_value < old_value) continue;
      // From 100 to 400 in 30000 ms gives 300 * 1000 / 30000 = 10 per second.
      const double rate = (new_value - old_value) * 1000.0 / interval_ms;
      // JSON has no form for infinity, so a rate that overflowed is stored as null.
      rates.emplace(std::string(counter), std::isfinite(rate) ? json::Value(rate) : json::Value(nullptr));
    }
  }
  // The old values are needed up to this point and may be replaced only after the rates are done.
  metrics.values = std::move(values);
  metrics.rates = json::Value(std::move(rates));
  // A wall clock before 1970 reads 0, which would mean "never": the sample still counts.
  metrics.last_success_ms = std::max<std::uint64_t>(now.wall_ms, 1);
  metrics.last_success_at = now.monotonic;
  metrics.identity = std::move(identity);
  metrics.error.reset();
}

json::Value database_metrics_view(const DatabaseMetrics& metrics, SampleTime now) {
  // An error makes the view stale at once, however young the sample is.
  bool stale = metrics.error.has_value() || !metrics.last_success_at;
  // A sample aged exactly 60000 ms is still live. One taken at or after `now` counts as live too.
  if (!stale && now.monotonic > *metrics.last_success_at)
    stale = now.monotonic - *metrics.last_success_at > kDatabaseStaleAfter;
  json::Object view;
  view.emplace("error", metrics.error ? json::Value(*metrics.error) : json::Value(nullptr));
  view.emplace("last_success_ms",
               metrics.last_success_ms != 0 ? json::Value(metrics.last_success_ms) : json::Value(nullptr));
  view.emplace("rates", metrics.rates);
  view.emplace("stale", stale);
  view.emplace("values", metrics.values);
  return view;
}

json::Value collect_database_metrics(DatabaseMetricsState& state, const host::WslcClient& client,
                                     SampleTime now) {
  // An attempt 29999 ms after the last is held back, one at 30000 ms runs. A `now` earlier than
  // the last attempt also runs, so the gate cannot stay shut on such a value.
  const bool gated = state.last_attempt && now.monotonic >= *state.last_attempt &&
                     now.monotonic - *state.last_attempt < kDatabaseAttemptInterval;
  if (!gated) {
    // Set before any work, so that a failing attempt waits its 30 s too.
    state.last_attempt = now.monotonic;
    // Both samples carry the same `now`, taken before any command ran, so the time the commands
    // need is not part of it.
    collect_postgres(state, client, now);
    collect_valkey(state, client, now);
  }
  json::Object result;
  result.emplace("postgres", database_metrics_view(state.postgres, now));
  result.emplace("valkey", state.valkey_absent ? json::Value(json::Object{{"absent", true}})
                                               : database_metrics_view(state.valkey, now));
  return result;
}

}  // namespace tolvane::agent
