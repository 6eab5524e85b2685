// The agent as it runs on an appliance, with nothing stood in for its own parts: `tolvane-agent run` and
// the TolvaneAgent service take releases from the control-plane simulator, carry them out against the wslc
// stand-in and the real proxy service, answer the commands, and have their events acknowledged.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>

#include <tolvane/harness/background.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/json/json.hpp>

#include "appliance_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolvane::harness::BackgroundProgram;
using tolvane::harness::read_file;
using tolvane::harness::wait_until;

struct AgentRelease : tolvane::e2e::ApplianceTest {
  std::optional<BackgroundProgram> run;
  int runs = 0;

  void TearDown() override {
    if (run) {
      run->signal(SIGINT);
      (void)run->wait();
    }
    ApplianceTest::TearDown();
  }

  void start_run() {
    run.emplace(std::vector<std::string>{TOLVANE_AGENT_BIN, "run", config.string()},
                root.path() / ("run-" + std::to_string(++runs)), options.env);
  }
  std::string logs() override {
    std::string text = ApplianceTest::logs();
    const fs::path err = root.path() / ("run-" + std::to_string(runs) + ".err");
    if (fs::exists(err)) text += "--- run " + std::to_string(runs) + " ---\n" + read_file(err);
    return text;
  }

  // Waits for a session begun after `sessions` earlier ones (each begins with Resync): a message sent now
  // waits in the simulator's outbox for that session's command stream, not for a dead one.
  void await_session(std::size_t sessions) {
    ASSERT_TRUE(wait_until([&] { return calls("Resync") > sessions; }, 120s)) << logs();
  }

  // How many event batches carried the event of this id.
  std::size_t pushes_of(const std::string& event) {
    std::size_t n = 0;
    for (const auto& [at, text] : received("PushEvents"))
      n += text.find("id: \"" + event + "\"") != std::string::npos;
    return n;
  }

  // The operation id the answer names, from `operation_id: "N"` in its text.
  static std::string operation_id_in(const std::string& answer) {
    const std::string key = "operation_id: \"";
    const auto at = answer.find(key);
    if (at == std::string::npos) return {};
    const auto end = answer.find('"', at + key.size());
    return answer.substr(at + key.size(), end - at - key.size());
  }
};

// A release from the control plane carried out by `run`: it completes, `status` says so, the command is
// answered with its operation and the operation's event is acknowledged. Then the run is killed in the
// middle of the next release, and the next run completes it under the same operation.
TEST_F(AgentRelease, ARunCompletesAReleaseAndOneKilledInTheNextIsFollowedByOneThatCompletesIt) {
  start_run();
  await_session(0);
  send_command("r1", first_release());
  ASSERT_TRUE(reaches("r1", "completed"));
  EXPECT_EQ(serving_slot(), "200 app-a");
  auto status = agent({"status", config.string()});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  auto summary = *tolvane::json::parse(status.out);
  EXPECT_EQ(summary.find("last_completed")->find("operation_id")->as_i64(), operation_of("r1"));
  EXPECT_TRUE(summary.find("pending")->is_null());
  auto answers = command_results("r1");
  ASSERT_FALSE(answers.empty()) << logs();
  EXPECT_NE(answers.front().find("accepted: true"), std::string::npos) << answers.front();
  EXPECT_EQ(operation_id_in(answers.front()), std::to_string(operation_of("r1"))) << answers.front();
  EXPECT_TRUE(wait_until([&] { return unacknowledged_events() == 0 && cursor() > 0; }, 60s))
      << unacknowledged_events() << " events unacknowledged, cursor " << cursor();

  // The candidate's start is held; the agent is killed in the middle of it.
  fault({"--verb", "start", "--name", "app-b", "--sleep-ms", "6000"});
  send_command("r2", image_release("registry.test/shop/web:2"));
  ASSERT_TRUE(reaches("r2", "starting"));
  const std::int64_t operation = operation_of("r2");
  (void)run->kill_and_wait();
  run.reset();
  EXPECT_EQ(serving_slot(), "200 app-a");

  // The control plane, having seen the session end, sends the command again to the next session.
  const std::size_t sessions = calls("Resync");
  start_run();
  await_session(sessions);
  send_command("r2", image_release("registry.test/shop/web:2"));
  ASSERT_TRUE(reaches("r2", "completed"));
  EXPECT_EQ(serving_slot(), "200 app-b");
  EXPECT_FALSE(running("app-a"));
  EXPECT_EQ(operation_of("r2"), operation);

  ASSERT_TRUE(wait_until([&] { return command_results("r2").size() >= 2; }, 60s)) << logs();
  for (const auto& answer : command_results("r2")) {
    EXPECT_NE(answer.find("accepted: true"), std::string::npos) << answer;
    EXPECT_EQ(operation_id_in(answer), std::to_string(operation)) << answer;
  }
  EXPECT_TRUE(wait_until([&] { return unacknowledged_events() == 0; }, 60s));

  run->signal(SIGINT);
  EXPECT_EQ(run->wait(), 0) << logs();
  run.reset();
}

TEST_F(AgentRelease, TheAgentServiceCarriesAReleaseOutAndStopsCleanly) {
  ASSERT_EQ(services.create("TolvaneAgent",
                            "\"" + std::string(TOLVANE_AGENT_BIN) + "\" service \"" + config.string() + "\""),
            std::nullopt);
  ASSERT_EQ(services.scm({"start", "TolvaneAgent"}).exit_code, 0);
  await_session(0);
  send_command("r1", first_release());
  ASSERT_TRUE(reaches("r1", "completed"));
  EXPECT_EQ(serving_slot(), "200 app-a");
  EXPECT_TRUE(wait_until([&] { return unacknowledged_events() == 0; }, 60s));

  ASSERT_EQ(services.scm({"stop", "TolvaneAgent"}).exit_code, 0);
  ASSERT_TRUE(wait_until([&] { return services.state("TolvaneAgent") == "STOPPED"; }, 60s))
      << read_file(services.file("TolvaneAgent", ".log"));
  const auto reports = services.reports("TolvaneAgent");
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(*reports.back().find("state")->as_string(), "STOPPED");
  EXPECT_EQ(reports.back().find("win32_exit_code")->as_u64(), std::optional<std::uint64_t>(0));
  // The proxy keeps serving the installed release without the agent.
  EXPECT_EQ(serving_slot(), "200 app-a");
}

// A control plane that refuses sessions for a while and then ends each command stream right after the
// release it sends: the agent retries with a growing back-off, carries the release out all the same, and
// once a session stays open answers the command again and pushes the unacknowledged event again.
TEST_F(AgentRelease, AControlPlaneThatRefusesAndDropsLosesNoCommandAndGetsItsEventAgain) {
  script(R"({"resync": {"mode": "status", "code": 14, "message": "control plane busy"}})");
  start_run();
  ASSERT_TRUE(wait_until([&] { return calls("Resync") >= 3; }, 120s)) << logs();
  // Sessions spaced by the back-off: a sleep of 0.5 to 1 s, then one of 1 to 2 s (the upper half of each
  // delay is random, so the two gaps may come out nearly equal: each is held to its own delay's floor).
  const std::vector<std::int64_t> at = call_times("Resync");
  ASSERT_GE(at.size(), 3u);
  EXPECT_GE(at[1] - at[0], 450) << "first gap " << at[1] - at[0] << " ms";
  EXPECT_GE(at[2] - at[1], 950) << "second gap " << at[2] - at[1] << " ms";
  EXPECT_NE(logs().find(tolvane::e2e::kSessionRetryLine), std::string::npos) << logs();

  // Now each command stream ends right after the release, which is sent once the agent's first report is
  // in, and no event is ever acknowledged.
  const std::string release = "correlation_id: \"corr-r1\" command { id: \"r1\" " + first_release() + " }";
  script(R"({"command_channel": {"after_upstream": [[1, )" +
         tolvane::json::write_json_value(tolvane::json::Value(release)) +
         R"(]], "end": "status", "code": 14, "message": "stream reset"}, "push_events": {"mode": "never"}})");
  ASSERT_TRUE(reaches("r1", "completed"));
  ASSERT_TRUE(wait_until([&] { return calls("PushEvents") >= 1; }, 120s)) << logs();
  EXPECT_EQ(cursor(), 0);

  // A session that stays open: the answer the cut streams never carried, the same event again, and its
  // acknowledgement.
  script(R"({"push_events": {"mode": "echo"}})");
  ASSERT_TRUE(wait_until([&] { return unacknowledged_events() == 0 && cursor() > 0; }, 180s)) << logs();
  const auto answers = command_results("r1");
  ASSERT_FALSE(answers.empty()) << logs();
  for (const auto& answer : answers)
    EXPECT_EQ(operation_id_in(answer), std::to_string(operation_of("r1"))) << answer;
  EXPECT_GE(pushes_of("tolvane2:cluster-sim-1:node-sim-1:shop-1:" + std::to_string(cursor())), 2u);
  EXPECT_EQ(serving_slot(), "200 app-a");
}

}  // namespace
