// One observation of both slots: the candidate's readiness from the wslc simulator's test application and
// the slot the ingress serves on its private probe listener, the proxy service having published the
// routes of app-a.
#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <tolvane/agent/runtime/apply.hpp>
#include <tolvane/harness/harness.hpp>

#include "proxy_service_fixture.hpp"

namespace tolvane::agent {
namespace {

using namespace std::chrono_literals;
using appliance::OperationJournal;
using appliance::Phase;
using appliance::Slot;

class CandidateRoute : public testing::ServedHost {
 protected:
  static OperationJournal observed(Slot active, Slot candidate) {
    OperationJournal out;
    out.initial = true;
    out.rollout = appliance::Rollout{active, candidate, Phase::WaitingReady};
    out.phase_started_unix_ms = 1;
    return out;
  }

  Intent release_ = routed_release("rel-1", false);
};

TEST_F(CandidateRoute, CandidateFirstThenTheActiveSlot) {
  ASSERT_TRUE(run_until_done(RolloutAction::StartCandidate, release_,
                             journal(Slot::B, Slot::A, true, Phase::Starting)));
  ASSERT_TRUE(reconcile_proxy_routes(context_, release_, Slot::A));
  // The probe listener serves app-a's readiness once the worker has the snapshot.
  ASSERT_TRUE(
      harness::wait_until([&] { return testing::curl_slot(ports_.probe_url()) == "200 app-a"; }, 30s));

  struct Row {
    const char* name;
    Slot active;
    Slot candidate;
    std::string probe_url;
    bool active_running;
    bool candidate_addressable;
    bool candidate_ready;
    std::optional<Slot> routed;
    long readyz_requests;  // what the observation asked of app-a, through the ingress or not
  };
  harness::RefusingPort refusing;
  const std::string refused = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/readyz";
  const Row rows[] = {
      // One readiness GET and one identity probe that confirms the candidate.
      {"candidate served", Slot::B, Slot::A, ports_.probe_url(), false, true, true, Slot::A, 2},
      // The candidate is asked first and denied; the active slot is confirmed by the second probe.
      {"active served", Slot::A, Slot::B, ports_.probe_url(), true, false, false, Slot::A, 2},
      // An ingress that cannot be reached confirms nothing, and is no error.
      {"ingress down", Slot::B, Slot::A, refused, false, true, true, std::nullopt, 1},
  };
  for (const Row& row : rows) {
    context_.settings.route_probe_url = row.probe_url;
    const long before = requests_to(Slot::A, "/readyz");
    auto observation = verify_candidate_route(context_, release_, observed(row.active, row.candidate));
    ASSERT_TRUE(observation) << row.name << ": " << observation.error().display();
    EXPECT_EQ(observation->active_running, row.active_running) << row.name;
    EXPECT_EQ(observation->candidate_addressable, row.candidate_addressable) << row.name;
    EXPECT_EQ(observation->candidate_ready, row.candidate_ready) << row.name;
    EXPECT_EQ(observation->routed, row.routed) << row.name;
    EXPECT_EQ(requests_to(Slot::A, "/readyz") - before, row.readyz_requests) << row.name;
  }

  // Another release in the candidate slot: not addressable, so not asked.
  Intent newer = release_;
  newer.revision = "rel-2";
  context_.settings.route_probe_url = refused;
  const long before = requests_to(Slot::A, "/readyz");
  auto observation = verify_candidate_route(context_, newer, observed(Slot::B, Slot::A));
  ASSERT_TRUE(observation);
  EXPECT_FALSE(observation->candidate_addressable);
  EXPECT_FALSE(observation->candidate_ready);
  EXPECT_EQ(requests_to(Slot::A, "/readyz"), before);

  Intent no_app = release_;
  no_app.app.reset();
  auto refused_app = verify_candidate_route(context_, no_app, observed(Slot::B, Slot::A));
  ASSERT_FALSE(refused_app);
  EXPECT_EQ(refused_app.error().message(), "app missing");
}

}  // namespace
}  // namespace tolvane::agent
