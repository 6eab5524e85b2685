// One collection against the real databases: PostgreSQL 15 and redis-server under the wslc stand-in,
// reached through the agent's wslc client, with the attempt gate and the rates on a fake clock.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tolvane/agent/database_metrics/database_metrics.hpp>
#include <tolvane/harness/stand_in.hpp>

#include "maintenance_fixture.hpp"

namespace tolvane::agent::testing {
namespace {

using namespace std::chrono_literals;

class DatabaseMetricsCollect : public DatabaseHost {
 protected:
  void SetUp() override {
    DatabaseHost::SetUp();
    if (HasFatalFailure()) return;
    // As the Metrics call builds it: two seconds for each runtime command.
    client_ = host::new_wslc_client(state_dir_, {19182, 19183}, 2s);
  }

  json::Value collect() { return collect_database_metrics(state_, *client_, sample_time(clock_)); }
  static const json::Value& member(const json::Value& value, std::string_view path_a,
                                   std::string_view path_b = {}) {
    static const json::Value kMissing("<missing>");
    const json::Value* found = value.find(path_a);
    if (found && !path_b.empty()) found = found->find(path_b);
    return found ? *found : kMissing;
  }
  std::size_t exec_calls() const {
    std::size_t n = 0;
    for (const auto& argv : calls())
      n += !argv.empty() && argv[0] == "exec" ? 1 : 0;
    return n;
  }

  std::unique_ptr<host::WslcClient> client_;
  DatabaseMetricsState state_;
};

TEST_F(DatabaseMetricsCollect, BootstrapSamplesRatesAndTheGate) {
  install_databases();
  if (HasFatalFailure()) return;
  json::Value first = collect();
  const json::Value& postgres = member(first, "postgres");
  EXPECT_EQ(member(postgres, "stale"), json::Value(false)) << json::write_compact(first);
  EXPECT_EQ(json::write_compact(member(postgres, "rates")), "{}");
  EXPECT_EQ(member(postgres, "error"), json::Value(nullptr));
  EXPECT_EQ(member(postgres, "last_success_ms"), json::Value(std::uint64_t{1'800'000'000'000}));
  EXPECT_TRUE(member(postgres, "values", "connections").is_number());
  EXPECT_TRUE(member(postgres, "values", "transactions").is_number());
  EXPECT_EQ(member(postgres, "values", "connection_limit").as_u64().value_or(0) > 0, true);
  const json::Value& valkey = member(first, "valkey");
  EXPECT_EQ(member(valkey, "stale"), json::Value(false)) << json::write_compact(first);
  EXPECT_TRUE(member(valkey, "values", "used_memory").is_number());
  EXPECT_TRUE(member(valkey, "values", "uptime_in_seconds").is_number());
  // The monitoring role exists and holds the built-in monitoring role.
  EXPECT_EQ(sql("SELECT pg_has_role('tolvane_metrics', 'pg_monitor', 'MEMBER')"), "t\n");
  EXPECT_EQ(sql("SELECT rolcanlogin FROM pg_roles WHERE rolname='tolvane_metrics'"), "f\n");

  // Ten seconds on: no command runs, the same values come back.
  const std::size_t execs = exec_calls();
  clock_.advance(10s);
  json::Value gated = collect();
  EXPECT_EQ(exec_calls(), execs);
  EXPECT_EQ(json::write_compact(member(gated, "postgres", "values")),
            json::write_compact(member(postgres, "values")));

  // Committed transactions and 30 s on: a rate, and no second bootstrap in the same container.
  for (int i = 0; i < 5; ++i)
    (void)sql("SELECT 1");
  clock_.advance(20s);
  const std::size_t before_second = exec_calls();
  json::Value second = collect();
  const double rate = member(second, "postgres", "rates").find("transactions")
                          ? member(second, "postgres", "rates").find("transactions")->as_f64().value_or(0)
                          : 0;
  EXPECT_GT(rate, 0.0) << json::write_compact(second);
  EXPECT_EQ(exec_calls(), before_second + 2);  // the sample and INFO

  // A reset of the statistics starts the rates afresh.
  (void)sql("SELECT pg_stat_reset()");
  clock_.advance(30s);
  json::Value reset = collect();
  EXPECT_EQ(json::write_compact(member(reset, "postgres", "rates")), "{}") << json::write_compact(reset);

  // INFO as the real server writes it is read.
  auto info = host::exec_in_container(*client_, "redis", {"valkey-cli", "--raw", "INFO"});
  ASSERT_TRUE(info && info->success);
  auto parsed = parse_valkey_info(info->stdout_bytes);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->find("total_commands_processed") &&
              parsed->find("total_commands_processed")->is_number());

  // No password on any command line the agent ran.
  for (const auto& argv : calls())
    for (const auto& arg : argv)
      EXPECT_EQ(arg.find(kPostgresPassword), std::string::npos) << arg;
}

// A command that fails, outlives its 3 s or floods its output: the database reads unavailable and stale,
// its old values kept; a failed bootstrap runs no query and is tried again at the next attempt.
TEST_F(DatabaseMetricsCollect, FailuresKeepTheOldValues) {
  install_databases();
  if (HasFatalFailure()) return;
  fault({"--verb", "exec", "--program", "psql", "--exit-code", "1"});
  const std::size_t before = exec_calls();
  json::Value refused = collect();
  EXPECT_EQ(member(refused, "postgres", "error"), json::Value(kPostgresUnavailable));
  EXPECT_EQ(member(refused, "postgres", "values"), json::Value(nullptr));
  EXPECT_EQ(member(refused, "postgres", "stale"), json::Value(true));
  EXPECT_FALSE(state_.bootstrapped_container);
  EXPECT_EQ(exec_calls(), before + 2);  // the bootstrap and INFO: no query after the failed bootstrap

  clock_.advance(30s);
  json::Value good = collect();
  EXPECT_EQ(member(good, "postgres", "error"), json::Value(nullptr)) << json::write_compact(good);
  ASSERT_TRUE(state_.bootstrapped_container);
  const std::string values = json::write_compact(member(good, "postgres", "values"));

  struct Fault {
    const char* name;
    std::vector<std::string> rule;
  };
  for (const Fault& f : {Fault{"exit 1", {"--exit-code", "1"}}, Fault{"4 s", {"--sleep-ms", "4000"}},
                         Fault{"70 KB", {"--stdout-bytes", "70000"}}}) {
    SCOPED_TRACE(f.name);
    std::vector<std::string> rule = {"--verb", "exec", "--program", "psql"};
    rule.insert(rule.end(), f.rule.begin(), f.rule.end());
    fault(rule);
    clock_.advance(30s);
    const auto started = std::chrono::steady_clock::now();
    json::Value failed = collect();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_EQ(member(failed, "postgres", "error"), json::Value(kPostgresUnavailable));
    EXPECT_EQ(member(failed, "postgres", "stale"), json::Value(true));
    EXPECT_EQ(json::write_compact(member(failed, "postgres", "values")), values);
    EXPECT_EQ(member(failed, "valkey", "error"), json::Value(nullptr));
    clear_faults();
  }
}

TEST_F(DatabaseMetricsCollect, NoValkeyDefinitionIsAbsent) {
  install_databases();
  if (HasFatalFailure()) return;
  // The container still runs; only its stored definition is gone.
  std::filesystem::remove(host::definition_path(wslc_dir(), "redis"));
  json::Value result = collect();
  EXPECT_EQ(json::write_compact(member(result, "valkey")), R"({"absent":true})");
  EXPECT_FALSE(state_.valkey.error);
  EXPECT_EQ(member(result, "postgres", "stale"), json::Value(false));
}

TEST_F(DatabaseMetricsCollect, StoppedDatabasesAreUnavailable) {
  // Nothing installed: a Valkey definition missing means absent, PostgreSQL unavailable.
  json::Value result = collect();
  EXPECT_EQ(member(result, "postgres", "error"), json::Value(kPostgresUnavailable));
  EXPECT_EQ(json::write_compact(member(result, "valkey")), R"({"absent":true})");
}

}  // namespace
}  // namespace tolvane::agent::testing
