// The Metrics answer against the wslc stand-in running the test app: the not-configured forms, the port and
// token rules, the scrape throttle on the monotonic clock, the body limit, redirects and refusals, the
// serving slot, and the backup record beside the database views.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <tolvane/agent/control/local_metrics.hpp>
#include <tolvane/appliance/rollout.hpp>
#include <tolvane/host/probe.hpp>
#include <tolvane/host/wslc.hpp>

#include "snapshot_fixture.hpp"

namespace tolvane::snapshot_test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kMetricsCatalogue =
    R"({"images": {"public.test/app:1": {"kind": "app", "behaviour": "ready"}}})";
const std::string kFailed(agent::kScrapeFailedText);

class LocalMetrics : public SnapshotFixture {
 protected:
  void SetUp() override {
    SnapshotFixture::SetUp();
    harness::write_stand_in_file(root_.path(), "wslc/catalogue.json", kMetricsCatalogue);
    config_.slot_probe_ports = {
        {static_cast<std::uint16_t>(harness::free_port()), static_cast<std::uint16_t>(harness::free_port())}};
    client_ = host::new_wslc_client(state_dir_, config_.slot_probe_ports, 30s);
    ASSERT_TRUE(host::ensure_network(*client_));
    ASSERT_TRUE(host::pull_image(*client_, "public.test/app:1", std::nullopt));
    enroll();
  }
  void TearDown() override { (void)harness::run_program({"wslc-sim", "reboot"}); }

  // Defines and starts the slot's container with `env` (replacing one there), and waits until it answers.
  void start_slot(const std::string& name, std::map<std::string, std::string> env) {
    (void)host::remove_unit(*client_, name);
    appliance::ContainerSpec spec;
    spec.name = name;
    spec.description = "application " + name;
    spec.image = "public.test/app:1";
    spec.labels = {{"tolvane.release", "r1"}, {"tolvane.readiness-port", "8080"}};
    spec.environment = std::move(env);
    spec.memory = 268435456;
    spec.cpu_millicores = 500;
    ASSERT_TRUE(host::create_and_store_definition(*client_, spec));
    auto started = host::start_unit(*client_, name);
    ASSERT_TRUE(started) << started.error().message;
    const std::uint16_t port = config_.slot_probe_ports[name == "app-a" ? 0 : 1];
    auto probe = host::build_probe_client(1000ms);
    ASSERT_TRUE(harness::wait_until([&] {
      auto head = host::probe_head(*probe, "http://127.0.0.1:" + std::to_string(port) + "/readyz");
      return head && head->status == 200;
    }));
  }

  // A completed rollout of a release whose app has `env`, leaving `slot` serving.
  void deploy(appliance::Slot slot, std::map<std::string, std::string> env) {
    agent::Intent intent = release("r" + std::to_string(++deployed_));
    intent.app->env = std::move(env);
    auto key = agent::get_cluster_key(Bytes(32, 7));
    auto sealed = agent::seal_intent(*key, "shop-1", intent);
    ASSERT_TRUE(sealed);
    auto store = open_store();
    const std::string command = "deploy-" + std::to_string(deployed_);
    auto admitted = store::accept_operation(
        store, store::AdmissionRequest{"shop-1", command, "corr-" + command, Bytes(32, 1), *sealed});
    ASSERT_TRUE(admitted);
    appliance::OperationJournal journal;
    journal.revision = intent.revision;
    journal.operation_id = admitted->operation;
    journal.rollout.candidate = slot;
    journal.rollout.active = slot == appliance::Slot::A ? appliance::Slot::B : appliance::Slot::A;
    journal.rollout.phase = appliance::Phase::Completed;
    ASSERT_TRUE(store::finish_operation(store, admitted->operation, true,
                                        bytes_of(appliance::serialize_operation_journal(journal))));
  }

  json::Value metrics() {
    auto built = agent::build_metrics_document(state());
    EXPECT_TRUE(built) << (built ? "" : built.error().message);
    return built ? std::move(*built) : json::Value();
  }

  // The value of the app's request counter for `/metrics`, when a series holds it.
  static std::optional<double> metrics_requests(const json::Value& document) {
    const json::Value* series = document.find("series");
    if (!series || !series->as_array()) return std::nullopt;
    for (const auto& entry : *series->as_array()) {
      const json::Value& sample = *entry.find("sample");
      if (*sample.find("name") != json::Value("tolvane_sim_requests_total")) continue;
      const json::Value* path = sample.find("labels")->find("path");
      if (!path || *path != json::Value("/metrics")) continue;
      return sample.find("value")->find("value")->as_f64();
    }
    return std::nullopt;
  }
  static std::string member_text(const json::Value& document, std::string_view key) {
    const json::Value* found = document.find(key);
    return found ? json::write_compact(*found) : "<missing>";
  }

  std::map<std::string, std::string> app_env(std::map<std::string, std::string> extra = {}) {
    extra.emplace("METRICS_TOKEN", "tok-Secret-1");
    extra.emplace("PORT", "8080");
    return extra;
  }

  std::unique_ptr<host::WslcClient> client_;
  int deployed_ = 0;
};

TEST_F(LocalMetrics, NotDeployedThenTheBackupRecord) {
  json::Value first = metrics();
  EXPECT_EQ(member_text(first, "state"), R"("unconfigured")");
  EXPECT_EQ(member_text(first, "message"), R"("App not deployed")");
  // Nothing runs: PostgreSQL is unavailable, Valkey has no definition.
  EXPECT_EQ(member_text(first, "databases"),
            R"({"postgres":{"error":"Postgres monitoring unavailable","last_success_ms":null,"rates":null,)"
            R"("stale":true,"values":null},"valkey":{"absent":true}})");
  // Not configured closes the throttle window: the next call looks again at once.
  EXPECT_EQ(state().last_scrape_attempt_ms->load(), 0u);
  deploy(appliance::Slot::A, {{"PORT", "8080"}});
  EXPECT_EQ(member_text(metrics(), "message"),
            R"("Set METRICS_TOKEN in the ZOR app environment to enable metrics")");
  deploy(appliance::Slot::A, {{"PORT", "8080"}, {"METRICS_TOKEN", ""}});
  EXPECT_EQ(member_text(metrics(), "message"),
            R"("Set METRICS_TOKEN in the ZOR app environment to enable metrics")");

  fs::create_directories(state_dir_ / "backups");
  harness::write_file(state_dir_ / "backups" / "last-success.json", "not json");
  EXPECT_EQ(member_text(*metrics().find("databases"), "backup"), "null");
  harness::write_file(state_dir_ / "backups" / "last-success.json", R"({"completed_unix_ms": 5, "x": [1]})");
  EXPECT_EQ(member_text(*metrics().find("databases"), "backup"), R"({"completed_unix_ms":5,"x":[1]})");
}

// PORT values the scrape refuses, and one with a plus sign it takes.
TEST_F(LocalMetrics, PortRules) {
  start_slot("app-a", app_env());
  for (const char* port : {"0", "70000", "word", "", "-1", "+"}) {
    SCOPED_TRACE(port);
    deploy(appliance::Slot::A, {{"METRICS_TOKEN", "tok-Secret-1"}, {"PORT", port}});
    clock_.advance(5s);
    json::Value view = metrics();
    EXPECT_EQ(member_text(view, "last_error"), "\"" + kFailed + "\"");
    EXPECT_EQ(member_text(view, "stale"), "true");
  }
  deploy(appliance::Slot::A, {{"METRICS_TOKEN", "tok-Secret-1"}, {"PORT", "+8080"}});
  clock_.advance(5s);
  json::Value view = metrics();
  EXPECT_EQ(member_text(view, "last_error"), "null");
  EXPECT_EQ(metrics_requests(view), 1.0);
  EXPECT_EQ(agent::parse_metrics_port("65535"), 65535);
  EXPECT_EQ(agent::parse_metrics_port("+00080"), 80);
  EXPECT_EQ(agent::parse_metrics_port("080800"), std::nullopt);
}

// One scrape in 5 s on the monotonic clock whatever the wall clock does; a failure after a success keeps
// the series and answers stale at once; a call 6 s after a failure scrapes again.
TEST_F(LocalMetrics, ThrottleFailureAndRecovery) {
  start_slot("app-a", app_env());
  deploy(appliance::Slot::A, app_env());
  json::Value first = metrics();
  EXPECT_EQ(member_text(first, "last_error"), "null") << json::write_compact(first);
  EXPECT_EQ(member_text(first, "stale"), "false");
  EXPECT_EQ(member_text(first, "last_success_ms"), std::to_string(kStartMs));
  EXPECT_EQ(metrics_requests(first), 1.0);
  auto inspected = host::inspect_container(*client_, "app-a");
  ASSERT_TRUE(inspected && *inspected && (*inspected)->id);
  const std::string source = R"({"incarnation":")" + *(*inspected)->id + R"(","slot":"app-a"})";
  EXPECT_NE(json::write_compact(first).find(source), std::string::npos);

  // A second later, and with the wall clock set back an hour: the stored view, no request sent.
  clock_.advance(1s);
  clock_.set_wall_ms(kStartMs - 3'600'000);
  json::Value second = metrics();
  EXPECT_EQ(metrics_requests(second), 1.0);
  EXPECT_EQ(member_text(second, "series"), member_text(first, "series"));

  // The app now refuses the token: the old series stay, the fixed error, stale at once.
  start_slot("app-a", app_env({{"METRICS_TOKEN", "another"}}));
  clock_.advance(5s);
  json::Value refused = metrics();
  EXPECT_EQ(member_text(refused, "last_error"), "\"" + kFailed + "\"");
  EXPECT_EQ(member_text(refused, "stale"), "true");
  EXPECT_EQ(member_text(refused, "series"), member_text(first, "series"));
  EXPECT_EQ(json::write_compact(refused).find("401"), std::string::npos);

  start_slot("app-a", app_env());
  clock_.advance(6s);
  json::Value again = metrics();
  EXPECT_EQ(member_text(again, "last_error"), "null");
  EXPECT_EQ(metrics_requests(again), 1.0);  // a new container counts from its start
  EXPECT_EQ(member_text(again, "stale"), "false");
}

// Bodies at and over the parser's limit, a redirect whose body is parsed, refusals by status.
TEST_F(LocalMetrics, BodiesAndStatuses) {
  const fs::path body = root_.path() / "metrics-body.txt";
  const std::string sample = "# TYPE up gauge\nup 1\n";
  auto sized = [&](std::size_t total) {
    const std::string pad = "# " + std::string(total - sample.size() - 3, 'p') + "\n";
    return pad + sample;
  };
  struct Case {
    const char* name;
    std::string body;
    std::string status;
    bool parsed;
  };
  const std::vector<Case> cases = {
      {"1,048,576 bytes", sized(1048576), "", true},
      {"1,048,577 bytes", sized(1048577), "", false},
      {"302 with a body", sample, "302", true},
      {"500", sample, "500", false},
      {"401", sample, "401", false},
      {"not Prometheus text", "up{ 1\n", "", false},
  };
  deploy(appliance::Slot::A, app_env());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.name != std::string("1,048,576 bytes") || c.body.size() == 1048576, true);
    harness::write_file(body, c.body);
    auto env = app_env({{"TOLVANE_SIM_APP_METRICS_BODY", body.string()}});
    if (!c.status.empty()) env["TOLVANE_SIM_APP_METRICS_STATUS"] = c.status;
    start_slot("app-a", env);
    // A fresh view each time: no series left from the case before.
    state_.reset();
    json::Value view = metrics();
    EXPECT_EQ(member_text(view, "last_error"), c.parsed ? "null" : "\"" + kFailed + "\"");
    EXPECT_EQ(json::write_compact(view).find(R"("name":"up")") != std::string::npos, c.parsed);
  }
}

TEST_F(LocalMetrics, RolloutToSlotB) {
  start_slot("app-a", app_env());
  start_slot("app-b", app_env());
  deploy(appliance::Slot::B, app_env());
  json::Value view = metrics();
  auto inspected = host::inspect_container(*client_, "app-b");
  ASSERT_TRUE(inspected && *inspected && (*inspected)->id);
  EXPECT_NE(
      json::write_compact(view).find(R"({"incarnation":")" + *(*inspected)->id + R"(","slot":"app-b"})"),
      std::string::npos)
      << json::write_compact(view);
  EXPECT_EQ(json::write_compact(view).find(R"("slot":"app-a")"), std::string::npos);
}

}  // namespace
}  // namespace tolvane::snapshot_test
