// Building the Windows runtime context and the waiting rules of the rollout actions, against the wslc
// simulator running PostgreSQL, Valkey and the test application; clocks are moved, never slept on.
#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include <tolvane/agent/proxy/proxy_client.hpp>
#include <tolvane/agent/runtime/apply.hpp>
#include <tolvane/agent/runtime/release_units.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/store/secrets.hpp>

#include "runtime_fixture.hpp"

namespace tolvane::agent {
namespace {

using namespace std::chrono_literals;
using appliance::OperationJournal;
using appliance::Slot;
using testing::digest_of;

TEST(RuntimeApplyProbeUrl, OnlyAPrivateLoopbackReadinessUrl) {
  struct Row {
    const char* url;
    bool accepted;
  };
  const Row rows[] = {
      {"http://127.0.0.1:9080/readyz", true},
      {"http://127.4.5.6:1/readyz", true},
      {"http://127.0.0.1:65535/readyz", true},
      {"http://[::1]:9080/readyz", true},
      {"http://localhost:9080/readyz", false},
      {"http://10.0.0.1:9080/readyz", false},
      {"http://128.0.0.1:9080/readyz", false},
      {"http://127.0.0.1:0/readyz", false},
      {"http://127.0.0.1:65536/readyz", false},
      {"http://127.0.0.1/readyz", false},
      {"http://127.0.0.1:9080/readyz/", false},
      {"http://127.0.0.1:9080/readyz?x", false},
      {"http://127.0.0.1:9080/x/readyz", false},
      {"http://127.0.0.1:9080/", false},
      {"https://127.0.0.1:9080/readyz", false},
      {"HTTP://127.0.0.1:9080/readyz", false},
      {"http://127.0.0.01:9080/readyz", false},
      {"http://127.0.1:9080/readyz", false},
      {"http://127.0.0.1.1:9080/readyz", false},
      {"http://[::2]:9080/readyz", false},
      {"http://[0::1]:9080/readyz", false},
      {"http://[::ffff:127.0.0.1]:9080/readyz", false},
      {"http://[::1%1]:9080/readyz", false},
      {"http://::1:9080/readyz", false},
      {"http://user@127.0.0.1:9080/readyz", false},
      {" http://127.0.0.1:9080/readyz", false},
      {"", false},
  };
  for (const Row& row : rows)
    EXPECT_EQ(is_private_probe_url(row.url), row.accepted) << row.url;
}

// An empty gate lets the first pass through and stores its time. Later calls pass once five
// seconds have gone by since the stored time, and a call that passes replaces it.
TEST(RuntimeApplyGate, FiveWholeSecondsBetweenPasses) {
  const platform::Clock::Monotonic start{1h};
  std::optional<platform::Clock::Monotonic> gate;
  EXPECT_TRUE(pass_gate(gate, start));
  EXPECT_EQ(gate, start) << "a pass closes the gate before the work";
  struct Row {
    std::chrono::milliseconds after_start;
    bool passes;
  };
  // Each row is measured from the last pass.
  const Row rows[] = {{0ms, false},    {4999ms, false}, {5000ms, true}, {5001ms, false},
                      {9999ms, false}, {10000ms, true}, {20000ms, true}};
  // The gate carries over from row to row. The pass at 5000 ms makes 9999 ms only 4999 ms later,
  // hence refused, and 10000 ms exactly five seconds later, hence passed. A refused call must
  // leave the gate alone: if 4999 ms had moved it, 5000 ms would be refused too.
  for (const Row& row : rows)
    EXPECT_EQ(pass_gate(gate, start + row.after_start), row.passes) << row.after_start.count();
  // The gate holds the time of the last pass itself, not the next multiple of five seconds after
  // the one before, which would be 15000 ms.
  EXPECT_EQ(gate, start + 20000ms);
}

// Adds free slot ports and a hand-moved clock to the simulated host. The inherited context_ is not
// given either by itself: tests that call the waiting rules on it directly set its clock first,
// while open() builds a separate context that uses both.
class RuntimeApply : public testing::SimulatedHost {
 protected:
  // A copy of the fixture's settings made acceptable by a valid probe URL, so that a test can
  // spoil one field and know which one caused the refusal.
  RuntimeSettings settings() const {
    RuntimeSettings out = context_.settings;
    out.route_probe_url = "http://127.0.0.1:9080/readyz";
    return out;
  }
  // The settings are taken by value, so a caller may keep its copy, change it and open again. The
  // resulting context points at clock_ and so must not outlive the fixture.
  std::expected<RuntimeContext, ApplianceError> open(RuntimeSettings with,
                                                     std::string password = testing::kPostgresPassword) {
    return open_wsl_runtime(host::new_wslc_client(state_dir_, ports_, 30s), nullptr,
                            RuntimeCredentials{std::move(password), context_.secret_naming_key},
                            std::move(with), host::ProbeClient(1s), clock_);
  }
  // Each image is pinned by a digest built from a different character, so the three references
  // cannot be mistaken for one another.
  Intent pinned_release() const {
    Intent intent = testing::release_intent();
    intent.app->image = "registry.test/acme/app@sha256:" + digest_of('a');
    intent.databases["postgres"].image = "docker.io/library/postgres@sha256:" + digest_of('b');
    intent.databases["valkey"].image = "docker.io/valkey/valkey@sha256:" + digest_of('d');
    return intent;
  }
  // The stored definition's options mention the byte count of its memory limit.
  bool definition_limits_memory_to(std::string_view name, std::uint64_t bytes) const {
    // Two levels of result: the outer one fails when the read fails, the inner one is empty when
    // no definition of that name is stored.
    auto definition = host::read_definition(*context_.wslc, name);
    EXPECT_TRUE(definition && *definition) << name;
    // EXPECT_TRUE records a failure but carries on, so this return is what keeps the dereference
    // below from touching an absent definition.
    if (!definition || !*definition) return false;
    const std::string wanted = std::to_string(bytes);
    // A plain substring search, so the byte count is found whatever option name or prefix
    // surrounds it.
    return std::ranges::any_of((*definition)->options, [&](const std::string& option) {
      return option.find(wanted) != std::string::npos;
    });
  }

  std::array<std::uint16_t, 2> ports_ = testing::free_slot_ports();
  platform::FakeClock clock_{1'800'000'000'000};
};

// Each row starts from valid settings and a valid password and changes them in place, so rows do
// not affect each other.
TEST_F(RuntimeApply, ConstructionChecksInOrder) {
  struct Row {
    const char* name;
    std::function<void(RuntimeSettings&, std::string&)> change;
    const char* refusal;
  };
  // Several different faults share one message, so the text tells the group of checks that
  // refused, not the field.
  const char* kLimits = "runtime credentials and limits required";
  const char* kProbe = "private loopback probe and absolute state directory required";
  const Row rows[] = {
      {"no password", [](RuntimeSettings&, std::string& pw) { pw.clear(); }, kLimits},
      {"no app limit", [](RuntimeSettings& s, std::string&) { s.memory_budget.app_bytes = 0; }, kLimits},
      {"no postgres limit", [](RuntimeSettings& s, std::string&) { s.memory_budget.postgres_bytes = 0; },
       kLimits},
      {"no proxy limit", [](RuntimeSettings& s, std::string&) { s.memory_budget.proxy_bytes = 0; }, kLimits},
      {"no cpu", [](RuntimeSettings& s, std::string&) { s.app_cpu_millis = 0; }, kLimits},
      // The limits are looked at before the probe URL.
      {"both wrong",
       [](RuntimeSettings& s, std::string&) {
         // Both faults are present at once; getting the limits message is what proves the order of
         // the two checks.
         s.app_cpu_millis = 0;
         s.route_probe_url = "http://localhost:1/readyz";
       },
       kLimits},
      {"host name",
       [](RuntimeSettings& s, std::string&) { s.route_probe_url = "http://localhost:9080/readyz"; }, kProbe},
      {"relative state", [](RuntimeSettings& s, std::string&) { s.state_dir = "state"; }, kProbe},
      {"valkey may be zero", [](RuntimeSettings& s, std::string&) { s.memory_budget.valkey_bytes = 0; },
       nullptr},
  };
  for (const Row& row : rows) {
    RuntimeSettings with = settings();
    std::string password = testing::kPostgresPassword;
    row.change(with, password);
    auto opened = open(std::move(with), password);
    // A null refusal marks a row that must open.
    if (row.refusal == nullptr) {
      ASSERT_TRUE(opened) << row.name << ": " << opened.error().display();
      // Both gates start empty, which lets the first pass of each through without a five-second
      // wait.
      EXPECT_FALSE(opened->route_refresh_gate);
      EXPECT_FALSE(opened->publication_check_gate);
      EXPECT_EQ(opened->clock, &clock_);
      continue;
    }
    ASSERT_FALSE(opened) << row.name;
    EXPECT_EQ(opened.error().kind(), ApplianceError::Kind::Invalid) << row.name;
    EXPECT_EQ(opened.error().message(), row.refusal) << row.name;
  }
  // No check that refuses touches the backend.
  clear_calls();
  // The log was cleared just above because the accepted row may have left calls in it; port 0 then
  // makes the probe URL the one reason to refuse.
  RuntimeSettings bad = settings();
  bad.route_probe_url = "http://127.0.0.1:0/readyz";
  ASSERT_FALSE(open(std::move(bad)));
  EXPECT_TRUE(calls().empty());
}

// Opening merges the ports recorded in the state directory into the configured ones: 443 from the
// settings plus 80 and 8081 from the file give a set of three.
TEST_F(RuntimeApply, RecordedIngressPortsAreAllowed) {
  harness::write_file(state_dir_ / "ingress-ports.json", "[80,8081]");
  RuntimeSettings with = settings();
  with.allowed_ingress_ports.insert(443);
  auto opened = open(std::move(with));
  ASSERT_TRUE(opened) << opened.error().display();
  // The cast views the setting as a plain std::set, so the comparison is of the port numbers
  // alone.
  EXPECT_EQ(static_cast<const std::set<std::uint16_t>&>(opened->settings.allowed_ingress_ports),
            (std::set<std::uint16_t>{80, 443, 8081}));

  // A record that cannot be parsed fails the opening instead of counting as an empty list.
  harness::write_file(state_dir_ / "ingress-ports.json", "{not json");
  EXPECT_FALSE(open(settings()));
}

TEST_F(RuntimeApply, StoredDatabaseLimitsFollowTheBudget) {
  const Intent intent = pinned_release();
  // Both units are first stored with the fixture's budgets of 512 and 128 MiB. The new values
  // below differ from these, so finding them in the definitions shows that opening rewrote what
  // was stored.
  ASSERT_TRUE(install_persistent_unit(context_, intent, "postgres"));
  ASSERT_TRUE(install_persistent_unit(context_, intent, "valkey"));

  RuntimeSettings with = settings();
  with.memory_budget.postgres_bytes = 700 * kMib;
  with.memory_budget.valkey_bytes = 90 * kMib;
  auto opened = open(with);
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_TRUE(definition_limits_memory_to("postgres", 700 * kMib));
  // The Valkey unit is stored under the name "redis", which is also the name to remove it by.
  EXPECT_TRUE(definition_limits_memory_to("redis", 90 * kMib));

  // Valkey without a budget while its unit is still defined would run unlimited.
  with.memory_budget.valkey_bytes = 0;
  // Zero is a valid Valkey budget only while no Valkey unit is defined. The same settings are
  // refused here and accepted once the unit has been removed.
  auto refused = open(with);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "valkey_mib 0 requires the Valkey unit to be retired first");
  ASSERT_TRUE(host::remove_unit(*context_.wslc, "redis"));
  EXPECT_TRUE(open(with));
}

// The password comes from the store, sealed under the cluster name and the key, and not from the
// configuration. The key also ends up in the context as the secret naming key.
TEST_F(RuntimeApply, BuiltFromTheConfigurationAndTheStoredPassword) {
  Config config;
  config.state_dir = state_dir_;
  config.database = root_.path() / "agent.db";
  config.route_probe_url = "http://127.0.0.1:9080/readyz";
  config.memory_budget = context_.settings.memory_budget;
  config.slot_probe_ports = {ports_[0], ports_[1]};
  auto store = store::open_store(config.database, store::kDefaultCapacity);
  ASSERT_TRUE(store) << store.error().display();
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i)
    key[i] = static_cast<std::uint8_t>(0xA0 + i);

  // Without the secret there is no context.
  auto missing = build_wsl_runtime_context(config, *store, "cluster-1", key, clock_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ApplianceError::Kind::Store);

  ASSERT_TRUE(store::insert_secret_new(*store, "postgres", "cluster-1", key, store::bytes_of("pg-Secret-9")));
  auto built = build_wsl_runtime_context(config, *store, "cluster-1", key, clock_);
  ASSERT_TRUE(built) << built.error().display();
  EXPECT_EQ(built->postgres_password, "pg-Secret-9");
  EXPECT_TRUE(std::ranges::equal(built->secret_naming_key, key));
  // The configuration above sets neither this deadline nor the CPU share or the probe timeout, so
  // these lines pin the values a context gets without them.
  EXPECT_EQ(built->settings.phase_deadline, 180s);
  EXPECT_EQ(built->settings.app_cpu_millis, 2000u);
  EXPECT_EQ(built->settings.proxy_state_dir, state_dir_ / "proxy");
  ASSERT_TRUE(built->proxy);
  EXPECT_EQ(built->proxy->state_dir(), state_dir_ / "proxy");
  EXPECT_EQ(built->probe.timeout(), 3s);
  EXPECT_EQ(built->clock, &clock_);

  // The secret opens only under the cluster it was sealed for, and only a 32-byte key is one.
  EXPECT_FALSE(build_wsl_runtime_context(config, *store, "cluster-2", key, clock_));
  // One byte short of the 32 a key needs; the secret is stored and the cluster is right, so the
  // length alone causes the refusal.
  auto short_key = build_wsl_runtime_context(config, *store, "cluster-1", std::span(key).first(31), clock_);
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().message(), "could not convert slice to array");
}

TEST_F(RuntimeApply, OnlyTheFiveActionsAreRun) {
  const Intent intent = pinned_release();
  OperationJournal journal;
  // A complete rollout is in place, so the refusals can only come from the action number.
  journal.rollout = appliance::Rollout{Slot::B, Slot::A, appliance::Phase::Starting};
  clear_calls();
  // 0 and 6 lie directly on either side of the range 1 to 5, and 255 lies far outside it.
  for (const int number : {0, 6, 255}) {
    auto refused = apply_runtime_actions(context_, static_cast<RolloutAction>(number), intent, journal);
    ASSERT_FALSE(refused) << number;
    EXPECT_EQ(refused.error().kind(), ApplianceError::Kind::Invalid) << number;
    EXPECT_EQ(refused.error().message(), "unexpected runtime action") << number;
  }
  EXPECT_TRUE(calls().empty());
}

// A phase has elapsed once the wall clock is at least 180,000 ms past the journal's stamp; a stamp
// of zero counts as elapsed at once.
TEST_F(RuntimeApply, PhaseDeadlineOnTheWallClock) {
  context_.clock = &clock_;
  const std::int64_t now = clock_.wall_ms();
  const auto stamp = static_cast<std::uint64_t>(now);
  struct Row {
    const char* name;
    std::uint64_t phase_started_unix_ms;
    std::int64_t wall_ms;
    bool elapsed;
  };
  // Stamps ahead of the clock guard the unsigned arithmetic. Subtracting such a stamp from the
  // time would wrap to a huge age, and adding 180,000 to UINT64_MAX would wrap to 179,999, long
  // before now; either would report a phase as elapsed that is not.
  const Row rows[] = {
      {"no stamp", 0, now, true},
      {"just started", stamp, now, false},
      {"one ms short", stamp, now + 179'999, false},
      {"reached", stamp, now + 180'000, true},
      {"long past", stamp, now + 10'000'000, true},
      // A clock set back behind the stamp: no time has passed until it catches up.
      {"clock set back", stamp + 3'600'000, now, false},
      {"caught up, not yet", stamp + 3'600'000, now + 3'600'000 + 179'999, false},
      {"caught up and past", stamp + 3'600'000, now + 3'600'000 + 180'000, true},
      {"stamp far in the future", UINT64_MAX, now, false},
  };
  for (const Row& row : rows) {
    clock_.set_wall_ms(row.wall_ms);
    OperationJournal journal;
    journal.phase_started_unix_ms = row.phase_started_unix_ms;
    auto elapsed = phase_deadline_elapsed(context_, journal);
    ASSERT_TRUE(elapsed) << row.name;
    EXPECT_EQ(*elapsed, row.elapsed) << row.name;
  }
  // A wall time below zero has no unsigned equivalent to compare with the stamp, so it gives an
  // error and not a verdict on the deadline.
  clock_.set_wall_ms(-1);
  OperationJournal journal;
  journal.phase_started_unix_ms = stamp;
  auto before_epoch = phase_deadline_elapsed(context_, journal);
  ASSERT_FALSE(before_epoch);
  EXPECT_EQ(before_epoch.error().kind(), ApplianceError::Kind::Invalid);
  EXPECT_EQ(before_epoch.error().message(), "host clock precedes epoch");
}

// The steps build on one host and one journal: no container, then a ready one, then a wrong
// release, then a stopped one. A call that finds the candidate not ready returns NotYet inside the
// deadline and an error after it, so the repeating is left to the caller.
TEST_F(RuntimeApply, AwaitReadyMakesOneProbePerCall) {
  context_.clock = &clock_;
  context_.probe = host::ProbeClient(1s);
  // Replaces the fixture's client, which has fixed slot ports, with one on ports found free for
  // this test, since app-a is really started and probed here.
  context_.wslc = host::new_wslc_client(state_dir_, ports_, 30s);
  const Intent intent = pinned_release();
  OperationJournal journal;
  // Slot B is the old side and slot A the candidate, which is why app-a is the unit started below.
  journal.rollout = appliance::Rollout{Slot::B, Slot::A, appliance::Phase::Starting};

  Intent no_app = intent;
  no_app.app.reset();
  auto refused = await_candidate_ready(context_, no_app, journal);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "app missing");

  // No candidate container yet: not ready; without a phase stamp that fails at once.
  journal.phase_started_unix_ms = 0;
  auto no_stamp = await_candidate_ready(context_, intent, journal);
  ASSERT_FALSE(no_stamp);
  EXPECT_EQ(no_stamp.error().kind(), ApplianceError::Kind::Host);
  EXPECT_EQ(no_stamp.error().message(), "deployment phase deadline exceeded");
  // One second into the phase, well inside the 180 seconds, so the same missing container now
  // means waiting and not failure.
  journal.phase_started_unix_ms = static_cast<std::uint64_t>(clock_.wall_ms()) - 1000;
  EXPECT_EQ(await_candidate_ready(context_, intent, journal), ActionResult::NotYet);

  // The candidate runs the release and answers ready.
  ASSERT_TRUE(host::ensure_network(*context_.wslc));
  ASSERT_TRUE(host::pull_image(*context_.wslc, intent.app->image,
                               host::Credential{"registry.test", "robot", testing::kRegistryPassword}));
  // Building the unit only describes it. The network, the image, the stored definition and the
  // data volume are all put in place before the start.
  auto unit = build_app_slot_unit(context_, intent, Slot::A);
  ASSERT_TRUE(unit) << unit.error().display();
  ASSERT_TRUE(host::create_and_store_definition(*context_.wslc, *unit));
  ASSERT_TRUE(host::ensure_volume(*context_.wslc, "shopdata"));
  auto started = host::start_unit(*context_.wslc, "app-a");
  ASSERT_TRUE(started) << started.error().display();
  auto url = slot_readiness_url(context_, Slot::A, 8080, "rel-1");
  ASSERT_TRUE(url) << url.error().display();
  // The URL is an optional inside a result: an error means the lookup failed, an empty value that
  // the slot has nothing suitable to probe.
  ASSERT_TRUE(*url);
  EXPECT_TRUE(url->value().starts_with("http://127.0.0.1:")) << **url;
  EXPECT_TRUE(url->value().ends_with("/readyz")) << **url;
  EXPECT_EQ(await_candidate_ready(context_, intent, journal), ActionResult::Done);

  // Another release in the slot, or its readiness port 0: no URL, so no probe.
  auto other = slot_readiness_url(context_, Slot::A, 8080, "rel-0");
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
  auto no_port = slot_readiness_url(context_, Slot::A, 0, "rel-1");
  ASSERT_TRUE(no_port);
  EXPECT_FALSE(*no_port);
  Intent newer = intent;
  newer.revision = "rel-2";
  // The container in the slot still answers ready, but for rel-1. Without the revision check the
  // old release would be taken for the new one and the rollout would move on too early.
  EXPECT_EQ(await_candidate_ready(context_, newer, journal), ActionResult::NotYet);
  // The stamp was already 1 second old, so the phase is now 181 seconds old and the result that
  // was NotYet becomes an error.
  clock_.advance(180s);
  auto late = await_candidate_ready(context_, newer, journal);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "deployment phase deadline exceeded");

  // A stopped candidate is not ready either.
  ASSERT_TRUE(host::stop_container(*context_.wslc, "app-a"));
  // The same arguments gave a URL while app-a ran, so its absence here comes from the stop alone.
  auto stopped = slot_readiness_url(context_, Slot::A, 8080, "rel-1");
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(*stopped);
}

}  // namespace
}  // namespace tolvane::agent
