// Three releases on an empty host, their actions run in the order the operation step runs them (the journal
// moved on by the test): real PostgreSQL and Valkey, the ingress of the proxy service, and the test
// application in both slots. The second release switches while a request to the first is held, which is
// answered before the first slot stops; the third leaves Valkey out and retires it.
#include <string>

#include <gtest/gtest.h>

#include <tolvane/agent/runtime/apply.hpp>
#include <tolvane/agent/runtime/release_units.hpp>
#include <tolvane/harness/harness.hpp>

#include "proxy_service_fixture.hpp"

namespace tolvane::agent {
namespace {

using namespace std::chrono_literals;
using appliance::Phase;
using appliance::Slot;

class ThreeReleases : public testing::ServedHost {
 protected:
  // What a program run inside the unit's container prints, when it succeeds.
  std::string inside(std::string_view unit, const std::vector<std::string>& argv) const {
    auto output = host::exec_in_container(*context_.wslc, unit, argv, 10s);
    return output && output->success ? output->stdout_bytes : "failed";
  }
};

TEST_F(ThreeReleases, FirstSecondAndAThirdWithoutValkey) {
  // First: app-a on an empty host, with its databases.
  const Intent first = routed_release("rel-1", true);
  ASSERT_TRUE(roll_in(first, Slot::B, Slot::A, true));
  ASSERT_TRUE(
      run_until_done(RolloutAction::RetireOld, first, journal(Slot::B, Slot::A, true, Phase::RetiringOld)));
  EXPECT_EQ(testing::curl_slot(ports_.public_url()), "200 app-a");
  // The rollout starts the databases and waits for neither: a fresh cluster's initdb may still be running.
  std::string said;
  EXPECT_TRUE(harness::wait_until(
      [&] {
        return (said = inside("postgres", {"psql", "-tA", "-c", "SELECT 1"})) == "1\n";
      },
      60s))
      << said;
  EXPECT_TRUE(harness::wait_until([&] { return inside("redis", {"valkey-cli", "ping"}) == "PONG\n"; }, 60s));
  EXPECT_EQ(harness::read_file(wslc_dir() / "boot.json"), R"(["app-a","postgres","redis"])");

  // Second: app-b, switched to while a request to app-a is held.
  testing::HeldRequest held(ports_.public_port, 60000, root_.path() / "held");
  ASSERT_TRUE(harness::wait_until([&] { return requests_to(Slot::A, "/hold/60000") == 1; }));
  const Intent second = routed_release("rel-2", true);
  ASSERT_TRUE(roll_in(second, Slot::A, Slot::B, false));
  EXPECT_EQ(testing::curl_slot(ports_.public_url()), "200 app-b");
  const auto retiring = journal(Slot::A, Slot::B, false, Phase::RetiringOld);
  EXPECT_EQ(apply_runtime_actions(context_, RolloutAction::RetireOld, second, retiring),
            ActionResult::NotYet);
  EXPECT_TRUE(running(Slot::A));
  // The held request is answered by app-a, which still runs; only then does the retirement stop it.
  release_held_requests(Slot::A);
  auto [code, answer] = held.finish();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(answer, "app-a rel-1\n\n200 app-a");
  EXPECT_TRUE(running(Slot::A));
  ASSERT_TRUE(run_until_done(RolloutAction::RetireOld, second, retiring));
  EXPECT_FALSE(running(Slot::A));
  EXPECT_TRUE(running(Slot::B));

  // Third: back into app-a, without Valkey.
  const Intent third = routed_release("rel-3", false);
  ASSERT_TRUE(roll_in(third, Slot::B, Slot::A, false));
  EXPECT_EQ(testing::curl_slot(ports_.public_url()), "200 app-a");
  ::testing::internal::CaptureStderr();
  const bool retired =
      run_until_done(RolloutAction::RetireOld, third, journal(Slot::B, Slot::A, false, Phase::RetiringOld));
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(retired);
  EXPECT_NE(log.find("retired Valkey container; its data volume was kept"), std::string::npos) << log;
  auto redis = host::definition_exists(*context_.wslc, "redis");
  ASSERT_TRUE(redis);
  EXPECT_FALSE(*redis);
  auto inspected = host::inspect_container(*context_.wslc, "redis");
  ASSERT_TRUE(inspected);
  EXPECT_FALSE(*inspected);
  auto volume = host::inspect_volume(*context_.wslc, "redis");
  ASSERT_TRUE(volume);
  EXPECT_TRUE(*volume) << "the Valkey data volume is kept";
  const std::string record = harness::read_file(state_dir_ / "infrastructure.json");
  EXPECT_EQ(record.find("valkey"), std::string::npos) << record;
  EXPECT_NE(record.find("\"postgres\""), std::string::npos) << record;
  EXPECT_EQ(harness::read_file(wslc_dir() / "boot.json"), R"(["app-a","postgres"])");
  EXPECT_FALSE(running(Slot::B));
  EXPECT_EQ(testing::curl_slot(ports_.public_url()), "200 app-a");

  // Fourth: Valkey back, its start once cut off after Valkey's unit was defined (as a killed agent leaves
  // it). The next start brings Valkey up instead of taking the definition for a running cache.
  const Intent fourth = routed_release("rel-4", true);
  ASSERT_TRUE(install_persistent_unit(context_, fourth, "valkey"));
  ASSERT_TRUE(roll_in(fourth, Slot::A, Slot::B, false));
  EXPECT_TRUE(harness::wait_until([&] { return inside("redis", {"valkey-cli", "ping"}) == "PONG\n"; }, 60s));
}

}  // namespace
}  // namespace tolvane::agent
