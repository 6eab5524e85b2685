// The pure parts of the database views: the command texts, the INFO reader, counter rates with their
// reset rules, and staleness, on a fake clock.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tolvane/agent/database_metrics/database_metrics.hpp>
#include <tolvane/json/json.hpp>
#include <tolvane/platform/clock.hpp>

namespace tolvane::agent {
namespace {

using namespace std::chrono_literals;

// A text that does not parse marks the test as failed but yields null, so the empty result is
// never dereferenced.
json::Value parsed(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : json::Value();
}

// Comparing the written text also tells 10.0 from 10, and so a rate held as a double from a
// counter held as an integer.
std::string compact(const json::Value& value) {
  return json::write_compact(value);
}

TEST(DatabaseMetricsRules, CommandTexts) {
  // The lengths pin the SQL texts: an edit that makes one longer or shorter fails here until the
  // number is changed with it.
  EXPECT_EQ(kPostgresBootstrapSql.size(), 175u);
  EXPECT_EQ(kPostgresSampleSql.size(), 802u);
  // The order is part of what is checked: env needs its assignment before the program name, and
  // the SQL has to follow -c directly.
  const std::vector<std::string> expected = {
      "env",      "PGOPTIONS=-c statement_timeout=2000 -c lock_timeout=1000",
      "psql",     "-U",
      "postgres", "-d",
      "postgres", "-XAtq",
      "-v",       "ON_ERROR_STOP=1",
      "-c",       "SELECT 1"};
  EXPECT_EQ(psql_args("SELECT 1"), expected);
}

TEST(DatabaseMetricsRules, ValkeyInfo) {
  struct Case {
    std::string output;
    std::optional<std::string> sample;  // compact JSON; none when the output is refused
  };
  // The expected members stand in the order of their names, not in the order of the INFO lines.
  // The refused outputs at the end lack a numeric used_memory or are not UTF-8; one bad byte in
  // another key refuses the whole output.
  const std::vector<Case> cases = {
      {"# Memory\r\nused_memory:1024\r\nmaxmemory:0\r\n\r\n# Other\r\nunknown_key:5\r\n",
       R"({"maxmemory":0,"used_memory":1024})"},
      {"used_memory:1\nrdb_last_bgsave_status:ok\naof_enabled:0\n",
       R"({"aof_enabled":0,"rdb_last_bgsave_status":"ok","used_memory":1})"},
      // A leading '+' reads; a lone sign, a minus, a space or an overflow does not.
      {"used_memory:+7\nmaxmemory:+\nconnected_clients:-1\nblocked_clients: "
       "2\nevicted_keys:18446744073709551616\n",
       R"({"blocked_clients":" 2","connected_clients":"-1","evicted_keys":"18446744073709551616",)"
       R"("maxmemory":"+","used_memory":7})"},
      // The value is all after the first colon; a later key replaces an earlier one.
      {"used_memory:5\nrdb_last_bgsave_status:a:b\nused_memory:6",
       R"({"rdb_last_bgsave_status":"a:b","used_memory":6})"},
      // A carriage return inside a value stays; only the one before a line feed ends the line.
      {"used_memory:5\nrdb_last_bgsave_status:ok\r", R"({"rdb_last_bgsave_status":"ok\r","used_memory":5})"},
      {"used_memory:\n", std::nullopt},
      {"maxmemory:5\n", std::nullopt},
      {"used_memory:abc\n", std::nullopt},
      {"used_memory:5\nmaxmemory:\xff\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto sample = parse_valkey_info(c.output);
    if (!c.sample) {
      EXPECT_FALSE(sample) << c.output;
      // Leaves before the expected text is read, which these cases do not have.
      continue;
    }
    ASSERT_TRUE(sample) << c.output;
    EXPECT_EQ(compact(*sample), *c.sample) << c.output;
  }
}

// Two samples of one database: the rates of the second, or none when it starts afresh.
TEST(DatabaseMetricsRules, CounterRates) {
  struct Case {
    const char* name;
    std::string first;
    std::string second;
    // How far the clock moves from the first sample to the second; 0 ms tests that no rate is
    // divided by an empty interval.
    std::chrono::milliseconds between;
    // The first sample is always stored under "c1", so any other id here stands for a replaced
    // container.
    std::string second_identity;
    bool valkey;
    std::string rates;
  };
  // In the first case transactions give (400 - 100) * 1000 / 30000 = 10.0, while deadlocks fall
  // from 5 to 4 and are left out without a reset being assumed. In the missing or textual case the
  // samples are comparable, since neither has stats_reset, and the rates are empty only because no
  // counter is a number in both. An uptime that was text before proves no restart, so the last
  // case still gives 20 hits in 2 s.
  const std::vector<Case> cases = {
      {"rate over 30 s", R"({"transactions":100,"deadlocks":5,"stats_reset":0})",
       R"({"transactions":400,"deadlocks":4,"stats_reset":0})", 30000ms, "c1", false,
       R"({"transactions":10.0})"},
      {"every counter",
       R"({"transactions":0,"rollbacks":0,"deadlocks":0,"temporary_bytes":0,"stats_reset":1})",
       R"({"transactions":1,"rollbacks":2,"deadlocks":0,"temporary_bytes":4096,"stats_reset":1})", 1000ms,
       "c1", false, R"({"deadlocks":0.0,"rollbacks":2.0,"temporary_bytes":4096.0,"transactions":1.0})"},
      {"a missing or textual counter", R"({"transactions":1,"rollbacks":"x"})", R"({"rollbacks":2})", 1000ms,
       "c1", false, "{}"},
      {"stats_reset changed", R"({"transactions":1,"stats_reset":0})",
       R"({"transactions":9,"stats_reset":1734470000.5})", 1000ms, "c1", false, "{}"},
      {"stats_reset appeared", R"({"transactions":1})", R"({"transactions":9,"stats_reset":0})", 1000ms, "c1",
       false, "{}"},
      {"another container", R"({"transactions":1,"stats_reset":0})", R"({"transactions":9,"stats_reset":0})",
       1000ms, "c2", false, "{}"},
      {"a clock that did not move", R"({"transactions":1,"stats_reset":0})",
       R"({"transactions":9,"stats_reset":0})", 0ms, "c1", false, "{}"},
      {"valkey rates", R"({"used_memory":1,"keyspace_hits":10,"uptime_in_seconds":100})",
       R"({"used_memory":1,"keyspace_hits":30,"uptime_in_seconds":102})", 2000ms, "c1", true,
       R"({"keyspace_hits":10.0})"},
      {"valkey restarted", R"({"used_memory":1,"keyspace_hits":10,"uptime_in_seconds":100})",
       R"({"used_memory":1,"keyspace_hits":30,"uptime_in_seconds":3})", 2000ms, "c1", true, "{}"},
      {"valkey uptime gone", R"({"used_memory":1,"keyspace_hits":10,"uptime_in_seconds":100})",
       R"({"used_memory":1,"keyspace_hits":30})", 2000ms, "c1", true, "{}"},
      {"valkey uptime was text", R"({"used_memory":1,"keyspace_hits":10,"uptime_in_seconds":"x"})",
       R"({"used_memory":1,"keyspace_hits":30,"uptime_in_seconds":1})", 2000ms, "c1", true,
       R"({"keyspace_hits":10.0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clock and metrics are new for each case, so no sample of one case becomes the base of the
    // next.
    platform::FakeClock clock(1'800'000'000'000);
    DatabaseMetrics metrics;
    const auto counters = c.valkey ? std::span<const std::string_view>(kValkeyCounters)
                                   : std::span<const std::string_view>(kPostgresCounters);
    const auto reset = c.valkey ? kValkeyResetKey : kPostgresResetKey;
    update_counter_rates(metrics, parsed(c.first), "c1", sample_time(clock), counters, reset);
    // A first sample has nothing to compare with, which gives an empty object; null is left for a
    // database that never had a sample.
    EXPECT_EQ(compact(metrics.rates), "{}");
    clock.advance(c.between);
    update_counter_rates(metrics, parsed(c.second), c.second_identity, sample_time(clock), counters, reset);
    EXPECT_EQ(compact(metrics.rates), c.rates);
    // The second sample is stored in full even when it yields no rates, so that it can be the base
    // for the next one.
    EXPECT_EQ(compact(metrics.values), compact(parsed(c.second)));
    EXPECT_EQ(metrics.identity, c.second_identity);
    // advance moves the wall clock along with the monotonic one, so the stamp grows by the same
    // amount.
    EXPECT_EQ(metrics.last_success_ms, 1'800'000'000'000u + static_cast<std::uint64_t>(c.between.count()));
  }
}

// Rates and staleness follow the monotonic clock: a wall clock set back an hour neither freezes the view
// as live nor bends the rate; the view still shows the wall time of the sample.
TEST(DatabaseMetricsRules, DecidedOnTheMonotonicClock) {
  platform::FakeClock clock(1'800'000'000'000);
  DatabaseMetrics metrics;
  // Without any sample the view is stale although it has no error.
  EXPECT_EQ(compact(database_metrics_view(metrics, sample_time(clock))),
            R"({"error":null,"last_success_ms":null,"rates":null,"stale":true,"values":null})");
  update_counter_rates(metrics, parsed(R"({"transactions":0})"), "c1", sample_time(clock), kPostgresCounters,
                       kPostgresResetKey);
  // Only the wall clock goes back here. An interval taken from it would be 10 s less an hour,
  // which is negative.
  clock.set_wall_ms(1'800'000'000'000 - 3'600'000);
  clock.advance(10s);
  // Neither sample has stats_reset, which counts as unchanged, so 100 transactions in 10 s give
  // 10.0.
  update_counter_rates(metrics, parsed(R"({"transactions":100})"), "c1", sample_time(clock),
                       kPostgresCounters, kPostgresResetKey);
  EXPECT_EQ(compact(metrics.rates), R"({"transactions":10.0})");
  EXPECT_EQ(metrics.last_success_ms, 1'800'000'000'000u - 3'600'000u + 10'000u);
  // Exactly 60 s after the sample the view is still live; the next millisecond makes it stale.
  clock.advance(60s);
  EXPECT_EQ(*database_metrics_view(metrics, sample_time(clock)).find("stale"), json::Value(false));
  clock.advance(1ms);
  EXPECT_EQ(*database_metrics_view(metrics, sample_time(clock)).find("stale"), json::Value(true));
  // Sets the error as a failed attempt does: values and rates stay in the view, now marked stale.
  metrics.error = std::string(kPostgresUnavailable);
  // The wall time of the viewing moment has no effect: the view shows the stamp of the sample,
  // 1800000000000 - 3600000 + 10000 = 1799996410000.
  clock.set_wall_ms(0);
  EXPECT_EQ(compact(database_metrics_view(metrics, sample_time(clock))),
            R"({"error":"Postgres monitoring unavailable","last_success_ms":1799996410000,)"
            R"("rates":{"transactions":10.0},"stale":true,"values":{"transactions":100}})");
}

}  // namespace
}  // namespace tolvane::agent
