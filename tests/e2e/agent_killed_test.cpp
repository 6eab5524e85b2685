// The agent service killed with SIGKILL while a release stands in each phase of its rollout, restarted by
// the service manager's failure action as on an appliance: the operation resumes and completes with one slot
// serving, and the ingress answers every request throughout. The old slot serves until the switch and the
// new one after it (or on, when the candidate fails), so no window without a serving slot exists in these
// rollouts: every request must get 200. The accepted phase is left out here: it lasts only until the
// worker's next turn, which raises the rollout's first event without a host call to hold it in.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>

#include <tolvane/harness/background.hpp>
#include <tolvane/harness/harness.hpp>

#include "appliance_fixture.hpp"
#include "proxy_service_fixture.hpp"
#include "rollout_step.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolvane::harness::read_file;
using tolvane::harness::wait_until;

using tolvane::e2e::IngressWatch;

struct ServiceKilled;

// One phase the second release is held in while the agent is killed.
struct Hold {
  std::string phase;
  std::string image;                           // the second release's app image
  std::function<void(ServiceKilled&)> before;  // what holds the release in the phase, before it is sent
  std::function<void(ServiceKilled&)> sent;    // ... once it is sent
  std::string ending = "completed";            // how the release ends
  std::string serving = "app-b";               // the slot serving afterwards
};

std::ostream& operator<<(std::ostream& out, const Hold& hold) {
  return out << hold.phase;
}

struct ServiceKilled : tolvane::e2e::ApplianceTest, ::testing::WithParamInterface<Hold> {
  std::optional<tolvane::harness::BackgroundProgram> held_request;
  int proxy_stopped = 0;

  void SetUp() override {
    ApplianceTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(services.create("TolvaneAgent", "\"" + std::string(TOLVANE_AGENT_BIN) + "\" service \"" +
                                                  config.string() + "\""),
              std::nullopt);
    // As the installer sets it: a service that ends without reporting STOPPED is started again.
    ASSERT_EQ(services.scm({"failure", "TolvaneAgent", "reset=", "0", "actions=", "restart/200"}).exit_code,
              0);
    ASSERT_EQ(services.scm({"start", "TolvaneAgent"}).exit_code, 0);
    ASSERT_TRUE(wait_until([&] { return calls("Resync") >= 1; }, 120s)) << logs();
    send_command("r1", first_release());
    ASSERT_TRUE(reaches("r1", "completed"));
  }
  void TearDown() override {
    if (proxy_stopped != 0) ::kill(proxy_stopped, SIGCONT);
    ApplianceTest::TearDown();
  }
  std::string logs() override {
    std::string text = ApplianceTest::logs();
    if (fs::exists(services.file("TolvaneAgent", ".log")))
      text += "--- service log ---\n" + read_file(services.file("TolvaneAgent", ".log"));
    return text;
  }

  // Waits until r2 stands in `phase` and the agent's step in that phase is seen at work.
  bool held_in(const std::string& phase) {
    if (!reaches("r2", phase)) return false;
    const tolvane::e2e::RolloutStepWatch step({root.path(), state_dir, proxy_dir}, phase,
                                              services.pid("TolvaneAgent"));
    bool held = false;
    std::string now;
    (void)wait_until(
        [&] {
          held = step.under_way();
          now = phase_of("r2");
          return now != phase || held;
        },
        120s);
    if (!held || now != phase)
      ADD_FAILURE() << "r2 stands in \"" << now << "\"; its step in " << phase
                    << (held ? " was seen under way" : " was never seen under way");
    return held && now == phase;
  }
};

TEST_P(ServiceKilled, TheRestartedServiceCompletesTheReleaseWhileTheIngressAnswersThroughout) {
  const Hold& hold = GetParam();
  IngressWatch watch(public_port);
  if (hold.before) hold.before(*this);
  send_command("r2", image_release(hold.image));
  if (hold.sent) hold.sent(*this);
  ASSERT_TRUE(held_in(hold.phase)) << logs();

  const int killed = services.pid("TolvaneAgent");
  ASSERT_GT(killed, 0);
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  // The failure action starts a new process; the proxy is let go only once the old one is gone.
  ASSERT_TRUE(wait_until(
      [&] { return services.pid("TolvaneAgent") != killed && services.state("TolvaneAgent") == "RUNNING"; },
      60s))
      << logs() << "--- service reports ---\n"
      << read_file(services.file("TolvaneAgent", ".status.jsonl")) << "--- processes ---\n"
      << tolvane::harness::run_program({"ps", "-eo", "pid,ppid,stat,etimes,args", "--forest"}, options).out;
  if (proxy_stopped != 0) ::kill(std::exchange(proxy_stopped, 0), SIGCONT);
  // What held the phase has done its part; the restarted service runs at the host's own pace. A held
  // request has outlived the service that was draining it, and is let go now rather than after its 20 s.
  clear_faults();
  if (held_request) {
    auto released = tolvane::harness::run_program(
        {"curl", "-sS", "--max-time", "10", "http://127.0.0.1:" + std::to_string(slot_a) + "/release"},
        options);
    EXPECT_EQ(released.exit_code, 0) << released.err;
  }

  ASSERT_TRUE(reaches("r2", hold.ending));
  const std::string other = hold.serving == "app-a" ? "app-b" : "app-a";
  EXPECT_TRUE(wait_until([&] { return through_ingress() == "200 " + hold.serving; }, 30s));
  watch.stop();
  EXPECT_EQ(serving_slot(), "200 " + hold.serving);
  EXPECT_TRUE(running(hold.serving));
  EXPECT_FALSE(running(other));
  EXPECT_EQ(read_file(state_dir / "wslc" / "boot.json"), "[\"" + hold.serving + "\",\"postgres\"]");
  // Every request was answered: by app-a, and after a switch by app-b, never by app-a again.
  std::vector<std::string> heard{"200 app-a"};
  if (hold.serving == "app-b") heard.push_back("200 app-b");
  EXPECT_EQ(watch.slots(), heard) << ::testing::PrintToString(watch.runs());
  EXPECT_TRUE(wait_until([&] { return unacknowledged_events() == 0; }, 60s));
  if (held_request) {
    EXPECT_EQ(held_request->wait(), 0);
    const std::string answer = read_file(root.path() / "held.out");
    EXPECT_NE(answer.find("\n200 app-a"), std::string::npos) << answer;
  }
}

INSTANTIATE_TEST_SUITE_P(
    EachRolloutPhase, ServiceKilled,
    ::testing::Values(
        Hold{"pulling", "registry.test/shop/web:2",
             [](ServiceKilled& t) {
               t.fault({"--verb", "pull", "--sleep-ms", "6000"});
             },
             nullptr},
        Hold{"starting", "registry.test/shop/web:2",
             [](ServiceKilled& t) {
               t.fault({"--verb", "start", "--name", "app-b", "--sleep-ms", "6000"});
             },
             nullptr},
        // The candidate becomes ready only 8 s after its start.
        Hold{"waiting-ready", "registry.test/shop/web:slow", nullptr, nullptr},
        // The proxy service's controller stopped in its tracks: the switch waits on it. Its
        // workers, which serve the ingress, run on.
        Hold{"switching", "registry.test/shop/web:2", nullptr,
             [](ServiceKilled& t) {
               ASSERT_TRUE(t.reaches("r2", "waiting-ready"));
               t.proxy_stopped = t.services.pid("TolvaneProxy");
               ASSERT_GT(t.proxy_stopped, 0);
               ASSERT_EQ(::kill(t.proxy_stopped, SIGSTOP), 0);
             }},
        // A slow request to app-a keeps its drain from ending.
        Hold{"retiring-old", "registry.test/shop/web:2",
             [](ServiceKilled& t) {
               t.held_request.emplace(
                   std::vector<std::string>{
                       "curl", "-sS", "--max-time", "120", "-H", "Host: shop.example", "-w",
                       "\n%{http_code} %header{x-tolvane-slot}",
                       "http://127.0.0.1:" + std::to_string(t.public_port) + "/hold/20000"},
                   t.root.path() / "held", t.options.env);
             },
             nullptr},
        // A candidate that exits at once is cleaned away; app-a serves on. Its cleaning has
        // no stop to hold (the container is gone already), only the inspect that finds it
        // gone: every inspect of app-b is held, the earlier phases' too.
        Hold{"cleaning-candidate", "registry.test/shop/web:broken",
             [](ServiceKilled& t) {
               t.fault({"--verb", "inspect", "--name", "app-b", "--sleep-ms", "3000", "--persistent"});
             },
             nullptr, "failed", "app-a"}),
    [](const ::testing::TestParamInfo<Hold>& info) {
      std::string name;
      for (char c : info.param.phase)
        if (c != '-') name += c;
      return name;
    });

}  // namespace
