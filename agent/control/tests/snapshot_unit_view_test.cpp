// The Snapshot's container rows and unit view against the wslc stand-in running the test app: readiness,
// the slot the route serves, the 5-second cache on the monotonic clock, and a runtime that is not there.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tolvane/agent/control/unit_view.hpp>
#include <tolvane/host/probe.hpp>
#include <tolvane/host/wslc.hpp>

#include "snapshot_fixture.hpp"

namespace tolvane::snapshot_test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUnitCatalogue = R"({"images": {
  "public.test/app:1": {"kind": "app", "behaviour": "ready"},
  "public.test/app:unready": {"kind": "app", "behaviour": "unready"}}})";

// Each header passed in must end with its own CRLF, as in "x-tolvane-slot: app-a\r\n". The
// Content-Length of 2 is the length of the body "ok", and RouteServer serves one request for each
// connection, hence the close.
std::string route_answer(std::string_view status, std::string_view headers = "") {
  return "HTTP/1.1 " + std::string(status) + "\r\n" + std::string(headers) +
         "Content-Length: 2\r\nConnection: close\r\n\r\nok";
}

class SnapshotUnits : public SnapshotFixture {
 protected:
  // config_ has to be complete before the first state() call, since the control state is made from
  // it once. The catalogue must exist before start_slot() pulls an image.
  void SetUp() override {
    SnapshotFixture::SetUp();
    harness::write_stand_in_file(root_.path(), "wslc/catalogue.json", kUnitCatalogue);
    // The first port belongs to app-a and the second to app-b; start_slot() picks them by the same
    // order.
    config_.slot_probe_ports = {
        {static_cast<std::uint16_t>(harness::free_port()), static_cast<std::uint16_t>(harness::free_port())}};
    config_.route_probe_url = route_.url();
    // The test's own client gets the same state directory and slot ports as config_, so the
    // containers it defines are those the builder looks at.
    client_ = host::new_wslc_client(state_dir_, config_.slot_probe_ports, 30s);
    ASSERT_TRUE(host::ensure_network(*client_));
    enroll();
  }
  // PATH is put back first because a test may have called runtime_off_path(), and wslc-sim could
  // then not be found.
  void TearDown() override {
    ::setenv("PATH", sim_path_.c_str(), 1);
    (void)harness::run_program({"wslc-sim", "reboot"});
  }

  // Defines and starts an app slot container of `image`, and waits until it answers its readiness probe.
  void start_slot(const std::string& name, const std::string& image) {
    ASSERT_TRUE(host::pull_image(*client_, image, std::nullopt));
    appliance::ContainerSpec spec;
    spec.name = name;
    spec.description = "application " + name;
    spec.image = image;
    // Three of these labels are expected in the container row; tolvane.other is there to be left
    // out. The readiness port is the one inside the container, while the probe below goes to the
    // slot's port on the host.
    spec.labels = {{"tolvane.release", "r1"},
                   {"tolvane.incarnation", "i-" + name},
                   {"tolvane.readiness-port", "8080"},
                   {"tolvane.other", "not shown"}};
    // 268435456 bytes are 256 MiB, and 500 millicores are half a core.
    spec.memory = 268435456;
    spec.cpu_millicores = 500;
    ASSERT_TRUE(host::create_and_store_definition(*client_, spec));
    ASSERT_TRUE(host::start_unit(*client_, name));
    const std::uint16_t port = config_.slot_probe_ports[name == "app-a" ? 0 : 1];
    auto probe = host::build_probe_client(1000ms);
    // Any HTTP status ends the wait, not only a success: the unready image has to get past this
    // point too. What matters is that the app is listening, so that the build does not meet it
    // half started.
    ASSERT_TRUE(harness::wait_until([&] {
      auto head = host::probe_head(*probe, "http://127.0.0.1:" + std::to_string(port) + "/readyz");
      return head && head->status != 0;
    }));
  }

  // A build that refreshes the units: the cache is older than 5 s.
  json::Value refreshed() {
    // Exactly the age at which the cache is recomputed; 4999 ms would still return the old units.
    clock_.advance(5000ms);
    return build();
  }

  RouteServer route_;
  std::unique_ptr<host::WslcClient> client_;
};

TEST_F(SnapshotUnits, RowsAndUnitsOfRunningAndStoppedSlots) {
  start_slot("app-a", "public.test/app:1");
  start_slot("app-b", "public.test/app:1");
  // Stopped through the program itself after it had answered, so app-b is a container that exists
  // but does not run.
  ASSERT_EQ(harness::run_program({"wslc", "stop", "app-b"}).exit_code, 0);
  // The route is asked during the build, so the answer has to be set before it.
  route_.answer(route_answer("200 OK", "x-tolvane-slot: app-a\r\n"));

  auto document = build();
  const json::Array& rows = *document["containers"].as_array();
  // No redis definition: no redis row and no redis unit.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(document["units"].as_object()->size(), 3u);
  EXPECT_EQ(document["units"].find("redis"), nullptr);

  const json::Value& a = rows[0];
  EXPECT_EQ(*a.find("name")->as_string(), "app-a");
  EXPECT_EQ(a.find("running")->as_bool(), true);
  EXPECT_EQ(*a.find("image")->as_string(), "public.test/app:1");
  // Only the presence of the identity is checked, not its value.
  EXPECT_NE(a.find("identity")->as_string(), nullptr);
  EXPECT_EQ(json::write_compact(*a.find("labels")),
            R"({"tolvane.incarnation":"i-app-a","tolvane.readiness-port":"8080","tolvane.release":"r1"})");
  EXPECT_EQ(*a.find("config")->find("image")->as_string(), "public.test/app:1");
  EXPECT_EQ(rows[1].find("running")->as_bool(), false);
  // postgres was never created here. The runtime could be asked and does not have it, so running
  // is a definite false; the error row with an unknown state is for a runtime that cannot be
  // asked.
  EXPECT_EQ(json::write_compact(rows[2]), R"({"name":"postgres","running":false})");

  json::Value& units = document["units"];
  // Readiness and serving have different sources: ready comes from the slot's own probe, serving
  // and the Active role from the slot header of the route's answer.
  EXPECT_EQ(json::write_compact(units["app-a"]["observed"]),
            R"({"exit_code":null,"oom_killed":null,"operation_phase":null,"ready":true,"restart_count":null,)"
            R"("role":"Active","running":true,"serving":true,"started_at":null})");
  // A stopped unit is not asked for readiness, so ready is null and not false.
  EXPECT_EQ(json::write_compact(units["app-b"]["observed"]),
            R"({"exit_code":null,"oom_killed":null,"operation_phase":null,"ready":null,"restart_count":null,)"
            R"("role":"Inactive / unknown","running":false,"serving":false,"started_at":null})");
  EXPECT_EQ(json::write_compact(units["postgres"]["observed"]),
            R"({"exit_code":null,"oom_killed":null,"operation_phase":null,"ready":null,"restart_count":null,)"
            R"("role":"Infrastructure","running":false,"serving":false,"started_at":null})");
  // Statistics only for a running unit.
  EXPECT_NE(units["app-a"]["current"].find("memory_bytes"), nullptr);
  EXPECT_EQ(json::write_compact(units["app-b"]["current"]), "{\"time_ms\":" + std::to_string(kStartMs) + "}");
  // The first sample always differs from having none, so it gives one event, whose state is the
  // same object as observed.
  EXPECT_EQ(json::write_compact(units["postgres"]["events"]),
            R"([{"description":"First observation","state":)" +
                json::write_compact(units["postgres"]["observed"]) +
                ",\"time_ms\":" + std::to_string(kStartMs) + "}]");
  // Events are kept in one file for each unit in the state directory.
  EXPECT_TRUE(fs::exists(state_dir_ / "unit-app-a-events.json"));
  EXPECT_EQ(json::write_compact(units["postgres"]["history"]),
            "[{\"time_ms\":" + std::to_string(kStartMs) + "}]");
}

TEST_F(SnapshotUnits, ServingSlotFromTheRouteAnswer) {
  start_slot("app-a", "public.test/app:1");
  struct Case {
    std::string name;
    std::string answer;
    bool hold;
    bool serving;
  };
  // The header counts only on a good answer: the 503 names app-a too and is refused. The last case
  // promises 1000000000 bytes and sends a few, with the connection held open, so the build must
  // decide from the headers and not wait for the body.
  const std::vector<Case> cases = {
      {"the slot header names app-a", route_answer("200 OK", "x-tolvane-slot: app-a\r\n"), false, true},
      {"a 503 answer", route_answer("503 Service Unavailable", "x-tolvane-slot: app-a\r\n"), false, false},
      {"no slot header", route_answer("200 OK"), false, false},
      {"a header that is not visible ASCII", route_answer("200 OK", "x-tolvane-slot: app-a\x01\r\n"), false,
       false},
      {"a body that never ends",
       "HTTP/1.1 200 OK\r\nx-tolvane-slot: app-a\r\nContent-Length: 1000000000\r\n\r\nstill sending", true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    route_.answer(c.answer, c.hold);
    // Without the clock step each case after the first would see the units cached from the case
    // before it.
    json::Value units = refreshed()["units"];
    EXPECT_EQ(units["app-a"]["observed"]["serving"].as_bool(), c.serving);
    // No operation is pending, so the role depends on the route's answer alone.
    EXPECT_EQ(*units["app-a"]["observed"]["role"].as_string(), c.serving ? "Active" : "Inactive / unknown");
    EXPECT_EQ(units["app-b"]["observed"]["serving"].as_bool(), false);
  }
}

TEST_F(SnapshotUnits, ReadinessOfAnUnreadyApp) {
  start_slot("app-b", "public.test/app:unready");
  json::Value units = build()["units"];
  // The app answers its probe but is not ready, which is false; null is kept for a unit that was
  // not asked.
  EXPECT_EQ(units["app-b"]["observed"]["ready"].as_bool(), false);
  EXPECT_EQ(units["app-b"]["observed"]["running"].as_bool(), true);
  // app-a does not exist: not running, no readiness asked.
  EXPECT_TRUE(units["app-a"]["observed"]["ready"].is_null());
}

// The cache is recomputed 5000 ms after the end of the last refresh and not at 4999 ms, on the monotonic
// clock: a wall clock stepped back an hour does not hold it.
TEST_F(SnapshotUnits, CacheGateOnTheMonotonicClock) {
  // The number of route requests shows how often the units were computed: one request for each
  // refresh and none for a build from the cache. No slot needs to run for that.
  route_.answer(route_answer("200 OK"));
  (void)build();
  EXPECT_EQ(route_.requests(), 1);
  // 3000 and 1999 ms make 4999, still one short of the limit. The build in between is answered
  // from the cache and must not start the interval again, or the extra 1 ms below would not be
  // enough.
  clock_.advance(3000ms);
  (void)build();
  clock_.advance(1999ms);
  (void)build();
  EXPECT_EQ(route_.requests(), 1);
  clock_.advance(1ms);
  (void)build();
  EXPECT_EQ(route_.requests(), 2);

  // Only the wall clock goes back. If the age were taken from it, the cache would seem to come
  // from the future and the third request would not be made.
  clock_.set_wall_ms(clock_.wall_ms() - 3'600'000);
  clock_.advance(5000ms);
  auto document = build();
  EXPECT_EQ(route_.requests(), 3);
  // The age is measured on the monotonic clock but samples are stamped with the wall clock, so
  // sampled_ms can be lower than that of an earlier sample.
  EXPECT_EQ(document["units"]["postgres"]["sampled_ms"].as_i64(), clock_.wall_ms());
}

TEST_F(SnapshotUnits, WithoutTheContainerProgram) {
  // Only after SetUp, which needs the program to create the network.
  runtime_off_path();
  auto document = build();
  EXPECT_EQ(json::write_compact(document["containers"]),
            R"([{"error":"runtime inspection unavailable","name":"app-a","state":"unknown"},)"
            R"({"error":"runtime inspection unavailable","name":"app-b","state":"unknown"},)"
            R"({"error":"runtime inspection unavailable","name":"postgres","state":"unknown"}])");
  for (const auto& [name, unit] : *document["units"].as_object()) {
    SCOPED_TRACE(name);
    // Null means that nobody could tell; a false here would claim that the unit is stopped.
    EXPECT_TRUE(unit.find("observed")->find("running")->is_null());
    EXPECT_TRUE(unit.find("observed")->find("ready")->is_null());
  }
}

TEST(SnapshotUnitCache, AHolderThatThrowsBreaksTheLock) {
  agent::UnitCache cache;
  // The exception reaches the caller unchanged, but the cache stays marked as broken, since the
  // holder may have left the state half changed.
  EXPECT_THROW(cache.with_state([](agent::UnitCache::State&) -> int { throw std::runtime_error("inside"); }),
               std::runtime_error);
  EXPECT_TRUE(cache.broken());
  // The callable would return 1, so the empty result shows that a broken cache no longer hands out
  // its state.
  EXPECT_FALSE(cache.with_state([](agent::UnitCache::State&) { return 1; }));
}

TEST(SnapshotUnitCache, SlotHeaderAndRoleWords) {
  using Head = host::ProbeHead;
  // A tab is accepted inside the value, while DEL and bytes above ASCII are refused. The function
  // checks characters only, not whether the value names a slot.
  EXPECT_EQ(agent::slot_header(Head{200, "app-a\tx"}), "app-a\tx");
  EXPECT_EQ(agent::slot_header(Head{200, "app-\x7f"}), std::nullopt);
  EXPECT_EQ(agent::slot_header(Head{200, "caf\xc3\xa9"}), std::nullopt);
  EXPECT_EQ(agent::slot_header(Head{200, std::nullopt}), std::nullopt);

  // Gives the part of a pending operation that the role depends on: its phase and the rollout's
  // two slot letters, where A stands for app-a and B for app-b.
  auto pending = [](std::string phase, std::string active, std::string candidate) {
    return json::Value(json::Object{
        {"journal", json::Object{{"rollout", json::Object{{"active", active}, {"candidate", candidate}}}}},
        {"operation_id", 4},
        {"phase", phase}});
  };
  struct Case {
    std::string unit;
    std::optional<std::string> serving;
    json::Value pending;
    std::string role;
  };
  // The serving slot is decided first: app-a is Active even while the journal retires it, and
  // Draining once app-b serves. While switching, the candidate B makes app-b the Candidate, but
  // the active A gives app-a no word of its own. A name that is not one of the two slots is
  // Infrastructure, even if the route names it.
  const std::vector<Case> cases = {
      {"postgres", "postgres", nullptr, "Infrastructure"},
      {"app", std::nullopt, nullptr, "Infrastructure"},
      {"app-a", "app-a", pending("retiring-old", "A", "B"), "Active"},
      {"app-a", "app-b", pending("retiring-old", "A", "B"), "Draining"},
      {"app-a", std::nullopt, pending("switching", "A", "B"), "Inactive / unknown"},
      {"app-b", std::nullopt, pending("switching", "A", "B"), "Candidate"},
      {"app-b", std::nullopt, nullptr, "Inactive / unknown"},
  };
  // The view passed in points into the table's own string, which outlives the call.
  for (const Case& c : cases)
    EXPECT_EQ(agent::journal_view(
                  c.unit, c.serving ? std::optional<std::string_view>(*c.serving) : std::nullopt, c.pending),
              c.role)
        << c.unit;
}

}  // namespace
}  // namespace tolvane::snapshot_test
