// The Snapshot builder with a warm unit cache on a store of 10,000 operations and 100 local commands, and
// the builder's store part (the queries of one build) beside the sqlite3 program running the same
// statements on the same database in the same run: "ratio" is sqlite3's time per round over ours (goal:
// 2 or more, our prepared statements and row reading against the program's parsing and printing).
// The container program is kept off PATH, so each build's runtime part is the failing inspects only.
// Run: `tolvane_bench_snapshot [--benchmark_filter=...]`.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <tolvane/agent/control/control_state.hpp>
#include <tolvane/agent/control/operations_summary.hpp>
#include <tolvane/agent/control/snapshot.hpp>
#include <tolvane/agent/lib/sealing.hpp>
#include <tolvane/appliance/journal.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/harness/test_certificates.hpp>
#include <tolvane/platform/clock.hpp>
#include <tolvane/store/queue.hpp>
#include <tolvane/zor-client/credentials.hpp>

namespace {

namespace agent = tolvane::agent;
namespace harness = tolvane::harness;
namespace store = tolvane::store;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kOperations = 10000;
constexpr int kLocalCommands = 100;
constexpr int kRounds = 50;  // rounds of the store part per measured iteration, both sides

std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (auto b : bytes)
    out += fmt::format("{:02x}", b);
  return out;
}

// The statements of one build's store part, as the store runs them, with the appliance filled in.
std::string store_part_sql() {
  const std::string columns = "SELECT id,appliance,command,phase,descriptor,journal FROM operations ";
  return columns + "WHERE phase NOT IN ('completed','failed') ORDER BY id LIMIT 1;\n" + columns +
         "WHERE +appliance='shop-1' ORDER BY id DESC LIMIT 1;\n" + columns +
         "WHERE +appliance='shop-1' AND phase IN ('completed','failed') ORDER BY id DESC LIMIT 1;\n" +
         columns +
         "WHERE +appliance='shop-1' AND phase='completed' ORDER BY id DESC LIMIT 1;\n"
         "SELECT l.request,l.action,l.target,o.id,o.phase FROM local_commands l "
         "JOIN operations o ON o.id=l.operation ORDER BY o.id DESC LIMIT 100;\n" +
         columns + "WHERE +appliance='shop-1' AND phase='completed' ORDER BY id DESC LIMIT 1;\n" +
         "SELECT descriptor FROM operations WHERE +appliance='shop-1' "
         "AND id NOT IN (SELECT operation FROM local_commands) ORDER BY id DESC LIMIT 1;\n";
}

// One appliance for every benchmark of the run: enrolled, its store filled in one transaction by the
// sqlite3 program (10,000 completed operations of one sealed intent, the newest 100 of them local commands).
// The sqlite3 program found on PATH before the benchmark takes the container program off it.
std::string find_sqlite3() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const fs::path candidate = fs::path(std::string(rest.substr(0, colon))) / "sqlite3";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return "sqlite3";
}

struct Appliance {
  std::string sqlite3 = find_sqlite3();
  harness::TempDir root;
  agent::Config config;
  tolvane::platform::FakeClock clock{1'800'000'000'000};
  std::unique_ptr<agent::ControlState> state;

  Appliance() {
    fs::create_directories(root.path() / "state");
    fs::create_directories(root.path() / "empty-bin");
    ::setenv("PATH", (root.path() / "empty-bin").c_str(), 1);
    ::setenv("TOLVANE_HOST_ROOT", root.path().c_str(), 1);
    config.appliance = "shop-1";
    config.credentials = root.path() / "identity.json";
    config.database = root.path() / "state" / "state.db";
    config.state_dir = root.path() / "state";
    config.proxy_state_dir = root.path() / "proxy";
    config.allowed_ingress_ports = {443};

    harness::TestCa ca;
    harness::Issued leaf = ca.issue({"node-1"});
    tolvane::zor_client::CredentialBundle bundle;
    bundle.node_id = "node-1";
    bundle.cluster_uuid = "cluster-1";
    const std::string key = leaf.key.pkcs8_pem(), ca_pem = ca.cert_pem();
    bundle.private_key.assign(key.begin(), key.end());
    bundle.certificate.assign(leaf.chain_pem.begin(), leaf.chain_pem.end());
    bundle.ca_chain.assign(ca_pem.begin(), ca_pem.end());
    bundle.cluster_secret_key.assign(32, 7);
    if (!tolvane::zor_client::save_credential_bundle(bundle, config.credentials)) std::abort();

    agent::Intent intent = agent::new_intent("shop-1");
    intent.revision = "r1";
    intent.app_name = "shop";
    intent.app = agent::App{.name = "web", .image = "registry.test/shop/web:1", .ports = {8080}};
    intent.databases["postgres"] = agent::Database{.engine = "postgres", .image = "postgres:15"};
    auto sealed = agent::seal_intent(*agent::get_cluster_key(bundle.cluster_secret_key), "shop-1", intent);
    tolvane::appliance::OperationJournal journal;
    journal.revision = "r1";
    const std::string journal_text = tolvane::appliance::serialize_operation_journal(journal);
    if (!store::open_store(config.database, store::kDefaultCapacity)) std::abort();

    std::string sql = "BEGIN;\n";
    const std::string descriptor = hex(*sealed);
    const std::string journal_hex = hex(std::vector<std::uint8_t>(journal_text.begin(), journal_text.end()));
    for (int i = 1; i <= kOperations; ++i) {
      const bool local = i > kOperations - kLocalCommands;
      sql += fmt::format(
          "INSERT INTO operations(appliance,command,identity,descriptor,phase,journal) VALUES"
          "('shop-1','{}{}',X'01',X'{}','completed',X'{}');\n",
          local ? "operator/req-" : "c", i, descriptor, journal_hex);
      if (local)
        sql += fmt::format(
            "INSERT INTO local_commands(operation,request,action,target) VALUES({},'req-{}',"
            "'restart','postgres');\n",
            i, i);
    }
    sql += "COMMIT;\n";
    auto filled = harness::run_program({sqlite3, "-bail", config.database.string()}, {.input = sql});
    if (filled.exit_code != 0) {
      fmt::print(stderr, "sqlite3 could not fill the store: {}\n", filled.err);
      std::abort();
    }
    state = std::make_unique<agent::ControlState>(agent::new_control_state(config, clock));
    // The first build fills the unit cache; the clock stands still, so it stays warm.
    if (!agent::build_local_snapshot(*state)) std::abort();
  }
};

Appliance& appliance() {
  static Appliance the;
  return the;
}

void BM_BuildLocalSnapshotWarm(benchmark::State& state) {
  Appliance& a = appliance();
  for (auto _ : state) {
    auto document = agent::build_local_snapshot(*a.state);
    if (!document) state.SkipWithError("the build failed");
    benchmark::DoNotOptimize(document);
  }
}
BENCHMARK(BM_BuildLocalSnapshotWarm)->Unit(benchmark::kMillisecond);

// One build's store part on an open store: the operations summary, the local commands, the installed and
// the latest intents' rows.
bool store_part(store::Store& s) {
  auto summary = agent::summarize_operations(s, "shop-1");
  auto local = store::list_local_commands(s);
  auto completed = store::last_completed_operation(s, "shop-1");
  auto latest = store::latest_intent_descriptor(s, "shop-1");
  benchmark::DoNotOptimize(summary);
  benchmark::DoNotOptimize(latest);
  return summary && local && local->size() == kLocalCommands && completed && *completed && latest && *latest;
}

void BM_StorePartBesideSqlite3(benchmark::State& state) {
  Appliance& a = appliance();
  std::string script;
  for (int i = 0; i < kRounds; ++i)
    script += store_part_sql();
  Clock::duration ours{}, theirs{};
  for (auto _ : state) {
    auto start = Clock::now();
    auto s = store::open_store(a.config.database, store::kDefaultCapacity);
    for (int i = 0; i < kRounds; ++i)
      if (!s || !store_part(*s)) state.SkipWithError("the store part failed");
    ours += Clock::now() - start;
    start = Clock::now();
    auto cli = harness::run_program({a.sqlite3, "-bail", a.config.database.string()}, {.input = script});
    theirs += Clock::now() - start;
    if (cli.exit_code != 0) state.SkipWithError("sqlite3 failed");
  }
  const double rounds = static_cast<double>(state.iterations()) * kRounds;
  const double ours_us = std::chrono::duration<double, std::micro>(ours).count() / rounds;
  const double theirs_us = std::chrono::duration<double, std::micro>(theirs).count() / rounds;
  state.counters["ours_us_per_round"] = ours_us;
  state.counters["sqlite3_us_per_round"] = theirs_us;
  state.counters["ratio"] = theirs_us / ours_us;
}
BENCHMARK(BM_StorePartBesideSqlite3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
