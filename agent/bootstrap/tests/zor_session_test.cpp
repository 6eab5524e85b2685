// Whole control-plane sessions against the in-process control-plane simulator, on a real state database,
// the real connection status and the runtime's blocking pool: the driver's steps and state words, the
// order of what the command stream carries, the reporting loop's cursor, the endings, and the process's
// threads and descriptors across many sessions.
#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>

#include <control_plane.hpp>
#include <dirent.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <tolvane/agent/bootstrap/release_checks.hpp>
#include <tolvane/agent/bootstrap/zor_session.hpp>
#include <tolvane/agent/lib/intent.hpp>
#include <tolvane/agent/lib/sealing.hpp>
#include <tolvane/agent/reporting/reporting.hpp>
#include <tolvane/agent/session/command_intake.hpp>
#include <tolvane/appliance/journal.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/harness/releases.hpp>
#include <tolvane/harness/stand_in.hpp>
#include <tolvane/store/queue.hpp>
#include <tolvane/zor-proto/codec.hpp>

namespace tolvane::agent {
namespace {

namespace fs = std::filesystem;
namespace sim = tolvane::sim::control_plane;
using namespace std::chrono_literals;
using zor_client::SessionResult;

// The appliance the session speaks for.
constexpr std::string_view kAppliance = "shop-1";

std::string release_command(std::string_view id) {
  return harness::release_command_text(
      id, harness::base_release_commands("registry.example/shop/web:1", "/readyz"));
}

// A slot that records where it was pointed and ends when told to.
class RecordingTunnel final : public zor_client::TunnelSlot {
 public:
  explicit RecordingTunnel(std::optional<SessionResult<void>> end = std::nullopt) : end_(std::move(end)) {}
  void start(const zor_client::ControlPlaneClient&, const zor_client::PrivateProxyConfig& settings,
             std::function<void(SessionResult<void>)> done) override {
    std::lock_guard lock(mutex_);
    settings_ = settings;
    if (end_) done(*end_);
  }
  void cancel() override { cancelled_ = true; }
  std::optional<zor_client::PrivateProxyConfig> settings() const {
    std::lock_guard lock(mutex_);
    return settings_;
  }
  std::atomic<bool> cancelled_{false};

 private:
  mutable std::mutex mutex_;
  std::optional<SessionResult<void>> end_;
  std::optional<zor_client::PrivateProxyConfig> settings_;
};

std::size_t entries_of(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir))
    ++n;
  return n;
}

class ZorSession : public ::testing::Test {
 public:
  void SetUp() override {
    host_.emplace(root_.path());
    fs::create_directories(root_.path() / "state");
    auto started = sim::Simulator::start({});
    ASSERT_TRUE(started) << started.error();
    simulator_ = std::move(*started);
    auto opened = store::open_store(root_.path() / "state" / "state.db", 64);
    ASSERT_TRUE(opened) << opened.error().display();
    store_ = std::make_shared<store::SharedStore>(std::move(*opened));
    auto runtime = AsyncRuntime::build({.worker_threads = 2, .max_blocking_threads = 8});
    ASSERT_TRUE(runtime);
    runtime_ = std::move(*runtime);

    inputs_.config.endpoint = simulator_->endpoint();
    inputs_.config.tls_domain = "cp.tolvane.test";
    inputs_.config.appliance = std::string(kAppliance);
    inputs_.config.state_dir = root_.path() / "state";
    inputs_.config.proxy_upgrade_pending = root_.path() / "upgrade-pending";
    auto [certificate, key] = simulator_->issue_client("127.0.0.1:9400");
    const sim::ClusterValues cluster;
    inputs_.bundle.node_id = cluster.node_id;
    inputs_.bundle.cluster_uuid = cluster.cluster_uuid;
    inputs_.bundle.certificate.assign(certificate.begin(), certificate.end());
    inputs_.bundle.private_key.assign(key.begin(), key.end());
    const std::string ca = simulator_->ca_pem();
    inputs_.bundle.ca_chain.assign(ca.begin(), ca.end());
    inputs_.bundle.cluster_secret_key.assign(cluster.cluster_secret_key.begin(),
                                             cluster.cluster_secret_key.end());
    inputs_.status = new_connection_status();
    inputs_.store = store_;
    inputs_.checks = release_checks();
    inputs_.operational_since = [this](std::chrono::steady_clock::time_point t) {
      std::lock_guard lock(mutex_);
      operational_since_ = t;
    };
    inputs_.timings.ack_timeout = 5s;
    inputs_.timings.report_period = 100ms;
    inputs_.timings.status_period = 5s;
    inputs_.timings.heartbeat_period = 30s;
  }

  void TearDown() override {
    runtime_.reset();
    simulator_.reset();
    ::unsetenv("TOLVANE_HOST_ROOT");
  }

  ClusterKey key() const { return *get_cluster_key(inputs_.bundle.cluster_secret_key); }

  // Admits the release command `id` as the control plane would send it, leaving its response owed.
  std::int64_t admit(std::string_view id, std::string_view correlation) {
    tolvane::v1::DownstreamMessage message;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(release_command(id), &message));
    message.set_correlation_id(std::string(correlation));
    ::testing::internal::CaptureStderr();
    auto answer = store_->with([&](store::Store& s) {
      return handle_command(s, key(), kAppliance, message, nullptr, release_checks());
    });
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(answer && answer->command_result().accepted());
    return answer ? std::stoll(answer->command_result().submit_release().operation_id()) : 0;
  }

  // The sealed intent of a release with an app, as admission stores it.
  store::Bytes sealed_release() const {
    Intent intent;
    intent.appliance = std::string(kAppliance);
    intent.app_name = "shop";
    intent.app = App{.name = "web", .image = "registry.example/shop/web:1"};
    auto sealed = seal_intent(key(), kAppliance, intent);
    EXPECT_TRUE(sealed);
    return sealed ? *sealed : store::Bytes{};
  }

  // Finishes `count` operations, each leaving a completed journal in the outbox.
  void finish_operations(int count) {
    for (int i = 0; i < count; ++i) {
      (void)store_->with([&](store::Store& s) {
        const std::string command = "done-" + std::to_string(next_command_++);
        store::AdmissionRequest request{std::string(kAppliance), command, command,
                                        store::Bytes(command.begin(), command.end()), sealed_release()};
        auto admitted = store::accept_operation(s, request);
        ASSERT_TRUE(admitted) << admitted.error().display();
        appliance::OperationJournal j;
        j.rollout = {appliance::Slot::A, appliance::Slot::B, appliance::Phase::Completed};
        j.operation_id = admitted->operation;
        j.revision = "rel-" + command;
        const std::string text = appliance::serialize_operation_journal(j);
        ASSERT_TRUE(store::finish_operation(s, admitted->operation, true, store::bytes_of(text)));
      });
    }
  }

  std::int64_t cursor() {
    auto c = store_->with([&](store::Store& s) { return store::read_cursor(s, kAppliance); });
    return c && *c ? **c : -1;
  }

  void script(const std::string& json) {
    auto parsed = sim::parse_script(json);
    ASSERT_TRUE(parsed) << parsed.error();
    simulator_->set_script(*parsed);
  }

  struct Running {
    zor_client::SessionRun run;
    std::shared_future<SessionResult<void>> result;
    bool done_within(std::chrono::milliseconds d) const {
      return result.wait_for(d) == std::future_status::ready;
    }
  };

  Running start() {
    auto promise = std::make_shared<std::promise<SessionResult<void>>>();
    std::shared_future<SessionResult<void>> future = promise->get_future().share();
    auto run = start_zor_session(*runtime_, inputs_,
                                 [promise](SessionResult<void> r) { promise->set_value(std::move(r)); });
    return {run, future};
  }

  SessionResult<void> run_to_end(std::chrono::milliseconds limit = 20s) {
    Running s = start();
    if (!s.done_within(limit)) {
      s.run.stop();
      (void)s.result.get();
      ADD_FAILURE() << "the session did not end";
      return std::unexpected(zor_client::SessionError{"did not end"});
    }
    return s.result.get();
  }

  std::string state() const {
    auto snap = inputs_.status->snapshot();
    return *snap.find("state")->as_string();
  }
  bool operational_since_set() {
    std::lock_guard lock(mutex_);
    return operational_since_.has_value();
  }

  // The command stream's upstream messages as protobuf text, in arrival order.
  std::vector<sim::Received> received(std::string_view call) const {
    std::vector<sim::Received> out;
    for (auto& r : simulator_->received())
      if (r.call == call) out.push_back(r);
    return out;
  }
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    for (auto& r : received("CommandChannel"))
      out.push_back(r.text);
    return out;
  }

  harness::TempDir root_;
  std::optional<harness::StandInHost> host_;
  std::unique_ptr<sim::Simulator> simulator_;
  std::shared_ptr<store::SharedStore> store_;
  std::unique_ptr<AsyncRuntime> runtime_;
  ZorSessionInputs inputs_;
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> operational_since_;
  int next_command_ = 0;
};

// A row per step that fails: the session's text, the state word it leaves, and operational_since unset.
TEST_F(ZorSession, DriverStepsThatFail) {
  struct Row {
    const char* label;
    std::string script;
    std::function<void(ZorSession&)> prepare;
    std::string error;  // prefix of the session's error
    std::string state;
  };
  const std::vector<Row> rows = {
      {"identity: another cluster", R"({"resync": {"mode": "conflicting"}})", nullptr,
       "Control returned conflicting appliance identity", "synchronizing"},
      {"identity: right cluster, another node", R"({"resync": {"mode": "other_node"}})", nullptr,
       "Control returned conflicting appliance identity", "synchronizing"},
      {"resync status", R"({"resync": {"mode": "status", "code": 14, "message": "later"}})", nullptr,
       "status UNAVAILABLE: later", "synchronizing"},
      {"empty appliance name", "{}", [](ZorSession& t) { t.inputs_.config.appliance.clear(); },
       "invalid reporting identity or compatibility version", "synchronizing"},
      {"telemetry never acknowledged", R"({"push_telemetry": {"mode": "never"}})",
       [](ZorSession& t) { t.inputs_.timings.ack_timeout = 300ms; }, "deadline has elapsed", "synchronizing"},
      {"telemetry rejected", R"({"push_telemetry": {"mode": "not_ok"}})", nullptr, "telemetry rejected",
       "synchronizing"},
      {"telemetry stream ended", R"({"push_telemetry": {"mode": "end"}})", nullptr, "telemetry stream closed",
       "synchronizing"},
      {"accepted intent without an app", "{}",
       [](ZorSession& t) {
         auto sealed = seal_intent(t.key(), kAppliance, Intent{});
         ASSERT_TRUE(sealed);
         (void)t.store_->with([&](store::Store& s) {
           store::AdmissionRequest request{std::string(kAppliance), "no-app", "c-no-app", store::Bytes{1},
                                           *sealed};
           ASSERT_TRUE(store::accept_operation(s, request));
         });
       },
       "accepted app missing", "synchronizing"},
      {"cluster key of 31 bytes", "{}", [](ZorSession& t) { t.inputs_.bundle.cluster_secret_key.resize(31); },
       "could not convert slice to array", "synchronizing"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    TearDown();
    SetUp();
    script(row.script);
    if (row.prepare) row.prepare(*this);
    auto result = run_to_end();
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().display().find(row.error), std::string::npos) << result.error().display();
    EXPECT_EQ(state(), row.state);
    EXPECT_FALSE(operational_since_set());
    if (std::string(row.label) == "telemetry never acknowledged") {
      EXPECT_TRUE(commands().empty()) << "no command stream before the first acknowledgement";
    }
  }
}

// Resync answers without identity pass; without an ingress section the tunnel points at 127.0.0.1:9081;
// the upgrade marker holds the session in "upgrade-pending" with its streams silent until it goes.
TEST_F(ZorSession, UpgradeGateEmptyIdentityAndTunnelTarget) {
  script(R"({"resync": {"mode": "empty"}})");
  harness::write_file(*inputs_.config.proxy_upgrade_pending, "pending");
  auto tunnel = std::make_shared<RecordingTunnel>();
  inputs_.tunnel = tunnel;
  Running s = start();
  ASSERT_TRUE(harness::wait_until([&] { return state() == "upgrade-pending"; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(state(), "upgrade-pending");
  EXPECT_TRUE(commands().empty());
  EXPECT_EQ(received("PushTelemetry").size(), 1u) << "only the first sample while the gate is shut";
  fs::remove(*inputs_.config.proxy_upgrade_pending);
  const auto removed = std::chrono::steady_clock::now();
  ASSERT_TRUE(harness::wait_until([&] { return state() == "operational"; }));
  EXPECT_LT(std::chrono::steady_clock::now() - removed, 1s);
  ASSERT_TRUE(harness::wait_until([&] { return tunnel->settings().has_value(); }));
  EXPECT_EQ(tunnel->settings()->address, "127.0.0.1");
  EXPECT_EQ(tunnel->settings()->port, 9081);
  EXPECT_EQ(tunnel->settings()->max_in_flight, 64u);
  EXPECT_EQ(tunnel->settings()->connect_timeout, std::chrono::seconds(10));
  EXPECT_TRUE(tunnel->settings()->valid());
  EXPECT_TRUE(operational_since_set());
  s.run.stop();
  auto result = s.result.get();
  EXPECT_EQ(result.error().display(), "session stopped");
  EXPECT_TRUE(tunnel->cancelled_);
}

// Report, the owed responses oldest first, the heartbeat at once, the next report one period later; a
// command that arrives while the backlog goes is answered before the stream is read again.
TEST_F(ZorSession, SendingOrder) {
  const auto op1 = admit("r1", "corr-1");
  const auto op2 = admit("r1", "corr-2");  // the same command again: the same operation
  inputs_.timings.status_period = 400ms;
  ASSERT_EQ(op1, op2);
  const auto op3 =
      store_->with([&](store::Store& s) { return store::unacknowledged_responses(s, kAppliance); });
  ASSERT_TRUE(op3 && *op3);
  ASSERT_EQ((*op3)->size(), 2u);
  (void)admit("r1", "corr-3");
  script(R"({"command_channel": {"at_open": ["correlation_id: \"q1\" query { get_status {} }"]}})");
  Running s = start();
  ASSERT_TRUE(harness::wait_until([&] { return commands().size() >= 7; }));
  s.run.stop();
  (void)s.result.get();
  const auto texts = commands();
  const std::string op = std::to_string(op1);
  EXPECT_TRUE(texts[0].starts_with("status_report {")) << texts[0];
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(texts[1 + i], "correlation_id: \"corr-" + std::to_string(i + 1) +
                                "\" command_result { command_id: \"r1\" accepted: true submit_release { "
                                "operation_id: \"" +
                                op + "\" } } ");
  // The held query, then the loop's events: the heartbeat at once and the report one period later.
  std::vector<std::string> rest(texts.begin() + 4, texts.end());
  ASSERT_GE(rest.size(), 3u);
  EXPECT_TRUE(rest[0].starts_with("correlation_id: \"q1\" query_result { ok: true") ||
              rest[0].starts_with("heartbeat {"))
      << rest[0];
  EXPECT_TRUE(std::count_if(rest.begin(), rest.begin() + 2,
                            [](auto& t) { return t.starts_with("heartbeat {"); }) == 1);
  EXPECT_EQ(
      std::find_if(rest.begin(), rest.end(), [](auto& t) { return t.starts_with("heartbeat"); })->substr(0),
      "heartbeat { node_id: \"node-sim-1\" field_3: 1 } ");
  EXPECT_TRUE(rest[2].starts_with("status_report {")) << rest[2];
  const auto records = received("CommandChannel");
  const auto heartbeat_at = std::find_if(records.begin(), records.end(), [](auto& r) {
                              return r.text.starts_with("heartbeat");
                            })->unix_ms;
  EXPECT_GE(records[6].unix_ms - heartbeat_at, 350)
      << "the first status tick one period after the loop starts";
}

// A backlog longer than the command queue: a message that arrives while it goes is held and answered
// once the backlog is out, before the stream is read again; the stream ending meanwhile is success.
TEST_F(ZorSession, BacklogLongerThanTheQueue) {
  constexpr int kOwed = 80;
  for (int i = 0; i < kOwed; ++i)
    (void)admit("r1", "corr-" + std::to_string(i));
  script(R"({"command_channel": {"at_open": ["correlation_id: \"q1\" query { get_status {} }"],
             "after_upstream": [[2, "correlation_id: \"q2\" query { get_status {} }"]]}})");
  Running s = start();
  ASSERT_TRUE(harness::wait_until([&] {
    const auto texts = commands();
    return std::any_of(texts.begin(), texts.end(),
                       [](auto& t) { return t.starts_with("correlation_id: \"q2\""); });
  }));
  s.run.stop();
  (void)s.result.get();
  const auto texts = commands();
  auto at = [&](std::string_view prefix) {
    return std::find_if(texts.begin(), texts.end(), [&](auto& t) { return t.starts_with(prefix); }) -
           texts.begin();
  };
  EXPECT_EQ(at("correlation_id: \"corr-" + std::to_string(kOwed - 1) + "\""), kOwed);
  EXPECT_GT(at("correlation_id: \"q1\""), kOwed);
  EXPECT_LT(at("correlation_id: \"q1\""), at("correlation_id: \"q2\""));

  script(R"({"command_channel": {"end": "ok"}})");
  auto ended = run_to_end();
  EXPECT_TRUE(ended) << ended.error().display();
}

// The three ends of the command stream, and a tunnel slot that ends first.
TEST_F(ZorSession, Endings) {
  struct Row {
    const char* label;
    std::string script;
    std::optional<SessionResult<void>> tunnel_end;
    std::optional<std::string> error;  // none: success
  };
  const std::vector<Row> rows = {
      {"normal end", R"({"command_channel": {"end": "ok"}})", std::nullopt, std::nullopt},
      {"status", R"({"command_channel": {"end": "status", "code": 9, "message": "go away"}})", std::nullopt,
       "status FAILED_PRECONDITION: go away"},
      {"a command, then a status",
       R"({"command_channel": {"at_open": ["correlation_id: \"q1\" query { get_status {} }"],
                               "end": "status", "code": 9, "message": "go away"}})",
       std::nullopt, "status FAILED_PRECONDITION: go away"},
      {"undecodable downstream message", R"({"command_channel": {"at_open": ["hex:0a02ff"]}})", std::nullopt,
       "status INTERNAL: failed to decode Protobuf message: "},
      {"tunnel ends with success", "{}", SessionResult<void>{}, std::nullopt},
      {"tunnel ends with an error", "{}", std::unexpected(zor_client::SessionError{"tunnel gone"}),
       "tunnel gone"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    script(row.script);
    inputs_.tunnel = std::make_shared<RecordingTunnel>(row.tunnel_end);
    auto result = run_to_end();
    if (!row.error) {
      EXPECT_TRUE(result) << result.error().display();
    } else {
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().display().starts_with(*row.error)) << result.error().display();
    }
  }
}

// 70 events go as 64 and 6, each batch's cursor stored only after its exact acknowledgement; a changed or
// short acknowledgement ends the session with the cursor where it was, and the next session sends the
// same events again.
TEST_F(ZorSession, ReportingCursor) {
  finish_operations(70);
  const std::vector<std::pair<const char*, std::string>> bad = {
      {"changed", R"({"push_events": {"mode": "changed"}})"},
      {"seven bytes", R"({"push_events": {"mode": "seven_bytes"}})"}};
  for (const auto& [label, json] : bad) {
    SCOPED_TRACE(label);
    script(json);
    auto result = run_to_end();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "event acknowledgement does not match sent cursor");
    EXPECT_EQ(cursor(), 0);
  }
  const auto batches = received("PushEvents");
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].hex, batches[1].hex) << "the next session sends the same events";

  script(R"({"command_channel": {"end": "stay_open"}})");
  Running s = start();
  ASSERT_TRUE(harness::wait_until([&] { return cursor() == 70; }));
  const auto all = received("PushEvents");
  ASSERT_GE(all.size(), 4u);
  auto count = [](const std::string& text) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find("events {", at)) != std::string::npos; ++at)
      ++n;
    return n;
  };
  EXPECT_EQ(count(all[2].text), 64u);
  EXPECT_EQ(count(all[3].text), 6u);
  // Telemetry after every third tick, beside the first sample.
  ASSERT_TRUE(harness::wait_until([&] { return received("PushTelemetry").size() >= 3; }));
  s.run.stop();
  (void)s.result.get();
}

// An active stall is reported once per session: the marker starts afresh with every session.
TEST_F(ZorSession, ActiveStallOncePerSession) {
  const auto id = admit("r1", "corr-1");
  appliance::OperationJournal j;
  j.rollout = {appliance::Slot::A, appliance::Slot::B, appliance::Phase::Switching};
  j.operation_id = id;
  j.stalled = appliance::Stall{1000, "routes not observable"};
  const std::string text = appliance::serialize_operation_journal(j);
  (void)store_->with([&](store::Store& s) {
    ASSERT_TRUE(store::update_operation_phase(s, id, "switching", store::bytes_of(text)));
  });
  for (int session = 1; session <= 2; ++session) {
    Running s = start();
    // Enough ticks for a repeat to show.
    ASSERT_TRUE(harness::wait_until([&] { return received("PushTelemetry").size() >= 3u * session; }));
    s.run.stop();
    auto result = s.result.get();
    EXPECT_EQ(result.error().display(), "session stopped");
    const auto batches = received("PushEvents");
    ASSERT_EQ(batches.size(), static_cast<std::size_t>(session));
    EXPECT_NE(batches.back().text.find("stalled-" + std::to_string(id) + "-1000"), std::string::npos);
  }
  EXPECT_EQ(cursor(), 0);
}

// The agent's host with a readiness probe that takes `slow` once, as a probe of a hanging container would.
class SlowProbeHost final : public zor_client::SessionHost {
 public:
  SlowProbeHost(std::shared_ptr<zor_client::SessionHost> inner, std::chrono::milliseconds slow)
      : inner_(std::move(inner)), slow_(slow) {}
  void set_connection_state(std::string_view s) override { inner_->set_connection_state(s); }
  void record_telemetry_ack() override { inner_->record_telemetry_ack(); }
  void mark_operational(std::chrono::steady_clock::time_point t) override { inner_->mark_operational(t); }
  bool upgrade_pending() override { return inner_->upgrade_pending(); }
  bool reporting_identity_valid() override { return inner_->reporting_identity_valid(); }
  SessionResult<tolvane::v1::StatusReport> open_status() override { return inner_->open_status(); }
  SessionResult<tolvane::v1::StatusReport> collect_status() override { return inner_->collect_status(); }
  SessionResult<tolvane::v1::StatusReport> probe_slots(tolvane::v1::StatusReport report) override {
    if (!slowed_.exchange(true)) std::this_thread::sleep_for(slow_);
    return inner_->probe_slots(std::move(report));
  }
  SessionResult<std::vector<tolvane::v1::UpstreamMessage>> pending_responses() override {
    return inner_->pending_responses();
  }
  SessionResult<tolvane::v1::UpstreamMessage> answer(const tolvane::v1::DownstreamMessage& m,
                                                     const tolvane::v1::StatusReport& cached) override {
    return inner_->answer(m, cached);
  }
  SessionResult<std::optional<tolvane::v1::EventBatch>> collect_events() override {
    return inner_->collect_events();
  }
  SessionResult<void> acknowledge_events(std::int64_t cursor) override {
    return inner_->acknowledge_events(cursor);
  }
  tolvane::v1::TelemetryReport telemetry_sample() override { return inner_->telemetry_sample(); }

 private:
  std::shared_ptr<zor_client::SessionHost> inner_;
  std::chrono::milliseconds slow_;
  std::atomic<bool> slowed_{false};
};

// Status ticks keep their deadlines: those that fell due during a slow probe follow one after another,
// and the ones after keep the period.
TEST_F(ZorSession, TicksThatFellDueFollowEachOther) {
  constexpr auto kPeriod = 500ms;
  inputs_.timings.status_period = kPeriod;
  auto host = std::make_shared<SlowProbeHost>(new_agent_session_host(inputs_), 4 * kPeriod);
  zor_client::SessionSettings settings;
  settings.channel.endpoint = inputs_.config.endpoint;
  settings.channel.tls.server_name = inputs_.config.tls_domain;
  settings.channel.tls.ca_pem.assign(inputs_.bundle.ca_chain.begin(), inputs_.bundle.ca_chain.end());
  settings.channel.tls.identity.emplace(
      std::string(inputs_.bundle.certificate.begin(), inputs_.bundle.certificate.end()),
      std::string(inputs_.bundle.private_key.begin(), inputs_.bundle.private_key.end()));
  settings.cluster_uuid = inputs_.bundle.cluster_uuid;
  settings.node_id = inputs_.bundle.node_id;
  settings.timings = inputs_.timings;
  std::promise<void> ended;
  auto run = zor_client::start_session(
      runtime_->io(), [this](std::function<void()> job) { runtime_->post_blocking(std::move(job)); },
      settings, host, std::make_shared<zor_client::IdleTunnelSlot>(),
      [&](SessionResult<void>) { ended.set_value(); });
  auto reports = [&] {
    std::vector<std::int64_t> at;
    for (const auto& r : received("CommandChannel"))
      if (r.text.starts_with("status_report")) at.push_back(r.unix_ms);
    return at;
  };
  ASSERT_TRUE(harness::wait_until([&] { return reports().size() >= 7; }, 20s));
  run.stop();
  ended.get_future().wait();
  const auto at = reports();
  // at[0]: the driver's; at[1]: the slow tick (due at 1 period, sent after 5); at[2..4]: due at 2, 3 and 4
  // periods, all overdue, back to back; at[5]: due at 5 periods, at[6] one period later.
  for (int i = 2; i <= 4; ++i)
    EXPECT_LT(at[i] - at[i - 1], 250) << "overdue tick " << i;
  EXPECT_GE(at[6] - at[5], 300);
}

std::size_t thread_count() {
  return entries_of("/proc/self/task");
}
std::size_t fd_count() {
  return entries_of("/proc/self/fd");
}

// Sessions one after another leave no thread and no descriptor behind.
TEST_F(ZorSession, TwoHundredSessionsKeepThreadsAndDescriptorsFlat) {
  // The host's trust store is the simulator's CA alone: every session reads and parses its roots twice,
  // and the system bundle's 140-odd certificates cost a sanitizer build half a second a session, which is
  // the machine's time and not what this test looks at.
  fs::create_directories(root_.path() / "trust");
  harness::write_file(root_.path() / "trust" / "roots.pem", simulator_->ca_pem());
  admit("r1", "corr-1");
  script(R"({"command_channel": {"end": "ok"}})");
  // grpc's executor pool grows towards its bound over the first hundred or so sessions that follow one
  // another this quickly (12 threads after 50, 32 from about 100 on): the sessions measured start once
  // it is there.
  for (int i = 0; i < 120; ++i)
    ASSERT_TRUE(run_to_end());
  // The pools (the runtime's blocking threads, grpc's own) grow to their bounds and shrink when idle, so
  // the counts are compared as their highest values early and late in the run: a leak per session would
  // put the late ones far above.
  std::size_t early_threads = 0, early_fds = 0, late_threads = 0, late_fds = 0;
  for (int i = 0; i < 200; ++i) {
    auto result = run_to_end();
    ASSERT_TRUE(result) << i << ": " << result.error().display();
    auto& threads = i < 50 ? early_threads : late_threads;
    auto& fds = i < 50 ? early_fds : late_fds;
    if (i < 50 || i >= 150) {
      threads = std::max(threads, thread_count());
      fds = std::max(fds, fd_count());
    }
  }
  // Slack for the pools' own breathing under load (the blocking pool alone may add up to 8); a thread or
  // descriptor left behind per session would add 100 or more.
  EXPECT_LE(late_threads, early_threads + 8);
  EXPECT_LE(late_fds, early_fds + 8);
}

}  // namespace
}  // namespace tolvane::agent
