// The actions and checks that go through the ingress, against the proxy service as the appliance runs it
// (the agent's proxy-service role under the simulated service manager) and the wslc simulator's real
// PostgreSQL and test application: publication of a slot, the switch, the drain of the old slot with idle,
// finishing and outlasting requests, and the two gated checks. The wall clock of the phase deadlines and
// the monotonic clock of the gates are moved by the tests.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tolvane/agent/runtime/apply.hpp>
#include <tolvane/agent/runtime/release_units.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/host/inspect.hpp>
#include <tolvane/proxy/snapshot_json.hpp>

#include "proxy_service_fixture.hpp"

namespace tolvane::agent {
namespace {

using namespace std::chrono_literals;
using appliance::OperationJournal;
using appliance::Phase;
using appliance::Slot;
using testing::digest_of;

using IngressActions = testing::ServedHost;

TEST_F(IngressActions, TheOldSlotIsDrainedThenStopped) {
  const Intent first = routed_release("rel-1", false);
  ASSERT_TRUE(roll_in(first, Slot::B, Slot::A, true));
  EXPECT_EQ(testing::curl_slot(ports_.public_url()), "200 app-a");
  // The first rollout has no old slot: only the boot set changes.
  ASSERT_TRUE(
      run_until_done(RolloutAction::RetireOld, first, journal(Slot::B, Slot::A, true, Phase::RetiringOld)));
  EXPECT_TRUE(running(Slot::A));
  EXPECT_EQ(boot_set(), R"(["app-a","postgres"])");

  // Each row is the next release, into the other slot, with requests held on the old one by the app.
  struct Row {
    const char* name;
    int held;
    long hold_ms;
    bool outlasts_deadline;
  };
  const Row rows[] = {
      {"idle", 0, 0, false},
      // Fenced with 3 active: not yet until they are answered (the app lets them go), then the stop.
      {"three finish", 3, 60000, false},
      // Fenced with 3 active past the phase deadline: the drain line with 3, and the stop.
      {"three outlast the deadline", 3, 60000, true},
  };
  Slot old_slot = Slot::A;
  int revision = 1;
  for (const Row& row : rows) {
    const Slot next = appliance::other_slot(old_slot);
    const std::string hold_path = "/hold/" + std::to_string(row.hold_ms);
    const long before = requests_to(old_slot, hold_path);
    std::vector<std::unique_ptr<testing::HeldRequest>> held;
    for (int i = 0; i < row.held; ++i)
      held.push_back(std::make_unique<testing::HeldRequest>(ports_.public_port, row.hold_ms,
                                                            root_.path() / ("held-" + std::to_string(i))));
    ASSERT_TRUE(harness::wait_until([&] { return requests_to(old_slot, hold_path) == before + row.held; }))
        << row.name;

    const Intent release = routed_release("rel-" + std::to_string(++revision), false);
    ASSERT_TRUE(roll_in(release, old_slot, next, false)) << row.name;
    EXPECT_EQ(testing::curl_slot(ports_.public_url()), "200 " + std::string(appliance::slot_name(next)))
        << row.name;

    const OperationJournal retiring = journal(old_slot, next, false, Phase::RetiringOld);
    ::testing::internal::CaptureStderr();
    auto retired = apply_runtime_actions(context_, RolloutAction::RetireOld, release, retiring);
    ASSERT_TRUE(retired) << row.name << ": " << retired.error().display();
    if (row.held == 0) {
      EXPECT_EQ(*retired, ActionResult::Done) << row.name;
    } else {
      EXPECT_EQ(*retired, ActionResult::NotYet) << row.name;
      EXPECT_TRUE(running(old_slot)) << row.name;
      if (row.outlasts_deadline) {
        clock_.advance(179'999ms);
        EXPECT_EQ(apply_runtime_actions(context_, RolloutAction::RetireOld, release, retiring),
                  ActionResult::NotYet)
            << row.name;
        clock_.advance(1ms);
        EXPECT_EQ(apply_runtime_actions(context_, RolloutAction::RetireOld, release, retiring),
                  ActionResult::Done)
            << row.name;
      } else {
        EXPECT_EQ(apply_runtime_actions(context_, RolloutAction::RetireOld, release, retiring),
                  ActionResult::NotYet)
            << row.name;
        release_held_requests(old_slot);
        EXPECT_TRUE(run_until_done(RolloutAction::RetireOld, release, retiring)) << row.name;
      }
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    const std::string drain_line =
        "operation 7: drain deadline reached; retiring old app with 3 active connections";
    EXPECT_EQ(log.find(drain_line) != std::string::npos, row.outlasts_deadline) << row.name << ": " << log;
    EXPECT_FALSE(running(old_slot)) << row.name;
    EXPECT_TRUE(running(next)) << row.name;
    EXPECT_EQ(boot_set(), "[\"" + std::string(appliance::slot_name(next)) + "\",\"postgres\"]") << row.name;
    // Requests that finished in time were answered by the old slot; the others ended with it.
    for (auto& request : held) {
      auto [code, out] = request->finish();
      const std::string answered = std::string(appliance::slot_name(old_slot)) + " rel-" +
                                   std::to_string(revision - 1) + "\n\n200 " +
                                   std::string(appliance::slot_name(old_slot));
      if (row.outlasts_deadline)
        EXPECT_NE(out, answered) << row.name;
      else
        EXPECT_EQ(out, answered) << row.name << " (curl " << code << ")";
    }
    old_slot = next;
  }

  // A switch the ingress never confirms waits, and fails at the deadline; the routes were published first.
  const Slot next = appliance::other_slot(old_slot);
  const Intent release = routed_release("rel-" + std::to_string(++revision), false);
  ASSERT_TRUE(run_until_done(RolloutAction::StartCandidate, release,
                             journal(old_slot, next, false, Phase::Starting)));
  ASSERT_TRUE(run_until_done(RolloutAction::AwaitReady, release,
                             journal(old_slot, next, false, Phase::WaitingReady)));
  harness::RefusingPort refusing;
  context_.settings.route_probe_url = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/readyz";
  const OperationJournal switching = journal(old_slot, next, false, Phase::Switching);
  EXPECT_EQ(apply_runtime_actions(context_, RolloutAction::SwitchIngress, release, switching),
            ActionResult::NotYet);
  EXPECT_EQ(testing::curl_slot(ports_.public_url()), "200 " + std::string(appliance::slot_name(next)));
  clock_.advance(180s);
  auto late = apply_runtime_actions(context_, RolloutAction::SwitchIngress, release, switching);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind(), ApplianceError::Kind::Host);
  EXPECT_EQ(late.error().message(), "deployment phase deadline exceeded");
}

TEST_F(IngressActions, RouteChecksPassTheirGateOncePerFiveSeconds) {
  const Intent release = routed_release("rel-1", false);
  ASSERT_TRUE(roll_in(release, Slot::B, Slot::A, true));

  // The committed state serves app-a on the probe listener once the worker reports it healthy.
  EXPECT_TRUE(harness::wait_until([&] {
    clock_.advance(5s);
    auto published = active_route_published(context_, Slot::A);
    EXPECT_TRUE(published) << published.error().display();
    return published && *published;
  }));
  clock_.advance(5s);
  EXPECT_EQ(active_route_published(context_, Slot::B), false);
  // A closed gate answers at once: the controller, stopped, could not answer.
  service_->pause();
  EXPECT_EQ(active_route_published(context_, Slot::A), false);
  service_->resume();
  // A probe URL without a path has no probe address; the gate closed all the same.
  clock_.advance(5s);
  context_.settings.route_probe_url = "http://127.0.0.1:" + std::to_string(ports_.probe_port);
  auto no_path = active_route_published(context_, Slot::A);
  ASSERT_FALSE(no_path);
  EXPECT_EQ(no_path.error().kind(), ApplianceError::Kind::Invalid);
  EXPECT_EQ(no_path.error().message(), "private proxy probe unavailable");
  context_.settings.route_probe_url = ports_.probe_url();
  EXPECT_EQ(active_route_published(context_, Slot::A), false);

  // The routes already lead to the ready slot: nothing to move.
  EXPECT_EQ(refresh_active_route(context_, release, Slot::A), false);
  // The slot's container made again is a new incarnation of it, which the refresh moves the routes to.
  ASSERT_TRUE(host::remove_unit(*context_.wslc, "app-a"));
  ASSERT_TRUE(run_until_done(RolloutAction::StartCandidate, release,
                             journal(Slot::B, Slot::A, true, Phase::Starting)));
  ASSERT_TRUE(run_until_done(RolloutAction::AwaitReady, release,
                             journal(Slot::B, Slot::A, true, Phase::WaitingReady)));
  // Within five seconds of the last pass: no probe and no proxy call.
  const long probes = requests_to(Slot::A, "/readyz");
  service_->pause();
  clock_.advance(4999ms);
  EXPECT_EQ(refresh_active_route(context_, release, Slot::A), false);
  service_->resume();
  EXPECT_EQ(requests_to(Slot::A, "/readyz"), probes);
  clock_.advance(1ms);
  auto moved = refresh_active_route(context_, release, Slot::A);
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_TRUE(*moved);
  EXPECT_EQ(testing::curl_slot(ports_.public_url()), "200 app-a");
  clock_.advance(5s);
  EXPECT_EQ(refresh_active_route(context_, release, Slot::A), false);
  // A slot without a container is not ready: nothing is asked of the proxy.
  clock_.advance(5s);
  EXPECT_EQ(refresh_active_route(context_, release, Slot::B), false);
  clock_.advance(5s);
  Intent no_app = release;
  no_app.app.reset();
  auto refused = refresh_active_route(context_, no_app, Slot::A);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "app missing");
}

// The slot's snapshot is refused before any planning when the slot cannot be routed, and a controller that
// does not answer fails the publication and the drain as host failures.
class SlotSnapshot : public testing::RoutedHost {};

TEST_F(SlotSnapshot, RefusedBeforeThePlanningAndFailedWithoutTheController) {
  const Intent release = routed_release("rel-1", false);
  struct Row {
    const char* name;
    const char* revision;
    bool ingress;
    const char* refusal;
  };
  const Row before_start[] = {
      // The container is looked at before the listener configuration.
      {"no container", "rel-1", false, "candidate container missing"},
  };
  const Row after_start[] = {
      {"another release", "rel-2", true, "routed container differs from desired workload incarnation"},
      {"no listener configuration", "rel-1", false, "proxy listener configuration required"},
      {"routable", "rel-1", true, nullptr},
  };
  auto check = [&](const Row& row) {
    Intent intent = release;
    intent.revision = row.revision;
    context_.settings.ingress.reset();
    if (row.ingress) context_.settings.ingress = ports_.config();
    auto snapshot = build_slot_snapshot(context_, intent, Slot::A);
    if (row.refusal != nullptr) {
      ASSERT_FALSE(snapshot) << row.name;
      EXPECT_EQ(snapshot.error().kind(), ApplianceError::Kind::Invalid) << row.name;
      EXPECT_EQ(snapshot.error().message(), row.refusal) << row.name;
      return;
    }
    ASSERT_TRUE(snapshot) << row.name << ": " << snapshot.error().display();
    // The upstream's incarnation is the container's id.
    auto inspected = host::inspect_container(*context_.wslc, "app-a");
    ASSERT_TRUE(inspected && *inspected && (*inspected)->id);
    const std::string text = proxy::snapshot_to_json(*snapshot);
    EXPECT_NE(text.find("\"incarnation\":\"" + *(*inspected)->id + "\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"slot\":\"app-a\""), std::string::npos) << text;
  };
  for (const Row& row : before_start)
    check(row);
  ASSERT_TRUE(run_until_done(RolloutAction::StartCandidate, release,
                             journal(Slot::B, Slot::A, true, Phase::Starting)));
  for (const Row& row : after_start)
    check(row);

  // No proxy service runs.
  context_.settings.ingress = ports_.config();
  auto published = reconcile_proxy_routes(context_, release, Slot::A);
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().kind(), ApplianceError::Kind::Host);
  auto drained = apply_runtime_actions(context_, RolloutAction::RetireOld, release,
                                       journal(Slot::A, Slot::B, false, Phase::RetiringOld));
  ASSERT_FALSE(drained);
  EXPECT_EQ(drained.error().kind(), ApplianceError::Kind::Host);
  EXPECT_TRUE(running(Slot::A)) << "the old slot runs on while its drain is not confirmed";
}

}  // namespace
}  // namespace tolvane::agent
