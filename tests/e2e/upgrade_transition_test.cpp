// The ingress transition of an upgrade against a rolled-out appliance: which files each run leaves in
// the candidate directory, cold and not cold, the cold recreation and its undoing, and the refusals that
// keep the candidate from starting for anything but the deployment it was planned for.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "upgrade_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using tolvane::harness::read_file;
using Files = std::set<std::string>;

struct IngressTransition : tolvane::e2e::UpgradeTest {};

// The step's last line (its progress lines come before it).
bool ends_with_error(const std::string& err, const std::string& text) {
  return err.ends_with("\n" + text + "\n") || err == text + "\n";
}

// Whether a `wslc stop app-a` of this test's host is still running.
bool held_stop_alive(const fs::path& host_root) {
  const std::string ours = "TOLVANE_HOST_ROOT=" + host_root.string() + std::string(1, '\0');
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string cmdline, environ;
    try {
      cmdline = read_file(entry.path() / "cmdline");
      environ = read_file(entry.path() / "environ");
    } catch (...) {
      continue;
    }
    if (cmdline.find(std::string("stop\0app-a", 10)) != std::string::npos &&
        cmdline.find("wslc") != std::string::npos && environ.find(ours) != std::string::npos)
      return true;
  }
  return false;
}

bool compact_object(const std::string& text) {
  auto value = tolvane::json::parse(text);
  return value && value->as_object() != nullptr && tolvane::json::write_compact(*value) == text;
}

// Not cold: the live app publishes its port on 127.0.0.1, so it stays as it is; the candidate's plan and
// the pins are written at once, and again after the candidate start.
TEST_F(IngressTransition, NotColdWritesThePlanAndThePinsAtOnce) {
  roll_out_first_release();
  if (HasFatalFailure()) return;
  const Files expected = {"tolvane-agent.json", "cold-needed.json", "backend-pins.json", "routes.json",
                          "staged-deployment.json"};
  for (const char* run : {"transition", "transition-after-start"}) {
    SCOPED_TRACE(run);
    auto result = step(run);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    auto files = candidate_files();
    EXPECT_EQ(names(files), expected);
    EXPECT_EQ(files["cold-needed.json"], "false");
    EXPECT_EQ(files["backend-pins.json"], "{}");
    EXPECT_TRUE(compact_object(files["staged-deployment.json"])) << files["staged-deployment.json"];
    EXPECT_EQ(files["staged-deployment.json"].rfind(R"({"descriptor":")", 0), 0u);
    EXPECT_NE(files["routes.json"].find("\"slot\": \"app-a\""), std::string::npos) << files["routes.json"];
  }
}

// Cold: the plan waits for the candidate, the previous definition is saved, the recreation publishes the
// app privately, and the old restore puts the previous definition back byte for byte.
TEST_F(IngressTransition, ColdRecreationAndItsUndoing) {
  roll_out_first_release(true);
  if (HasFatalFailure()) return;
  publish_live_app_publicly();
  if (HasFatalFailure()) return;
  const std::string previous_definition = read_file(definitions / "app-a.json");

  auto prepared = step("transition");
  ASSERT_EQ(prepared.exit_code, 0) << prepared.err;
  auto files = candidate_files();
  EXPECT_EQ(names(files), (Files{"tolvane-agent.json", "cold-needed.json", "previous-app-definition.json",
                                 "app-definition-path.json", "app-name.json", "candidate-app-definition.json",
                                 "planned-snapshot.json", "staged-deployment.json"}));
  EXPECT_EQ(files["cold-needed.json"], "true");
  EXPECT_EQ(files["previous-app-definition.json"], previous_definition);
  EXPECT_EQ(files["app-name.json"], "\"app-a\"");
  EXPECT_EQ(files["app-definition-path.json"],
            tolvane::json::string_text((definitions / "app-a.json").string()));
  EXPECT_NE(files["candidate-app-definition.json"].find("127.0.0.1::8081"), std::string::npos);
  const std::string staged = files["staged-deployment.json"];

  auto recreated = step("cold-candidate");
  ASSERT_EQ(recreated.exit_code, 0) << recreated.err;
  EXPECT_EQ(read_file(candidate_dir / "cold-recreation.json"), R"({"version":1})");
  EXPECT_EQ(read_file(definitions / "app-a.json"), files["candidate-app-definition.json"]);
  EXPECT_TRUE(running("app-a"));

  auto after = step("transition-after-start");
  ASSERT_EQ(after.exit_code, 0) << after.err;
  auto later = candidate_files();
  EXPECT_TRUE(later.contains("backend-pins.json"));
  EXPECT_TRUE(later.contains("routes.json"));
  EXPECT_EQ(later["staged-deployment.json"], staged);
  EXPECT_EQ(later["planned-snapshot.json"], files["planned-snapshot.json"]);
  // The saved definition is the one from before the attempt, however often the transition runs.
  EXPECT_EQ(later["previous-app-definition.json"], previous_definition);

  auto restored = step("cold-previous");
  ASSERT_EQ(restored.exit_code, 0) << restored.err;
  EXPECT_EQ(read_file(definitions / "app-a.json"), previous_definition);
  EXPECT_FALSE(fs::exists(candidate_dir / "cold-recreation.json"));
  EXPECT_TRUE(running("app-a"));
}

// The refusals, each on the appliance as rolled out.
TEST_F(IngressTransition, Refusals) {
  roll_out_first_release(true);
  if (HasFatalFailure()) return;

  // A staged deployment whose journal digest differs stops candidate-start before wslc is called.
  ASSERT_EQ(step("transition").exit_code, 0);
  auto staged = tolvane::json::parse(read_file(candidate_dir / "staged-deployment.json"));
  ASSERT_TRUE(staged);
  (*staged)["journal"] = tolvane::json::Value(std::string(64, '0'));
  tolvane::harness::write_file(candidate_dir / "staged-deployment.json",
                               tolvane::json::write_compact(*staged));
  const auto wslc_before = tolvane::harness::wslc_calls(root.path()).size();
  auto changed = step("candidate-start");
  EXPECT_EQ(changed.exit_code, 1);
  EXPECT_TRUE(ends_with_error(changed.err, "application changed during ingress preparation")) << changed.err;
  EXPECT_EQ(tolvane::harness::wslc_calls(root.path()).size(), wslc_before);

  // The cold case with the image not present locally fails after the saved files are written.
  publish_live_app_publicly();
  if (HasFatalFailure()) return;
  for (const auto& entry : fs::directory_iterator(candidate_dir))
    if (entry.path().filename() != "tolvane-agent.json") fs::remove(entry.path());
  fault({"--verb", "image inspect", "--exit-code", "1", "--persistent"});
  auto unstaged = step("transition");
  EXPECT_TRUE(ends_with_error(unstaged.err, "application image must be staged before ingress stop"))
      << unstaged.err;
  EXPECT_TRUE(fs::exists(candidate_dir / "previous-app-definition.json"));
  EXPECT_FALSE(fs::exists(candidate_dir / "planned-snapshot.json"));
  clear_faults();

  // A live container that is absent.
  ASSERT_EQ(tolvane::harness::run_program({tolvane::e2e::kWslcBin, "stop", "app-a"}, options).exit_code, 0);
  ASSERT_EQ(tolvane::harness::run_program({tolvane::e2e::kWslcBin, "remove", "app-a"}, options).exit_code, 0);
  auto absent = step("transition");
  EXPECT_TRUE(ends_with_error(absent.err, "active application missing")) << absent.err;
}

// A step killed inside the cold recreation (its wslc stop held): the old restore that follows puts the
// previous definition back byte for byte and the app runs again.
TEST_F(IngressTransition, KilledInsideTheColdRecreationIsRestored) {
  roll_out_first_release(true);
  if (HasFatalFailure()) return;
  publish_live_app_publicly();
  if (HasFatalFailure()) return;
  const std::string previous_definition = read_file(definitions / "app-a.json");
  auto prepared = step("transition");
  ASSERT_EQ(prepared.exit_code, 0) << prepared.err;

  fault({"--verb", "stop", "--name", "app-a", "--sleep-ms", "1500"});
  const auto calls_before = tolvane::harness::wslc_calls(root.path()).size();
  tolvane::harness::BackgroundProgram recreation(
      std::vector<std::string>{TOLVANE_TEST_UPGRADE_STEP_BIN, manifest.string(), "cold-candidate"},
      root.path() / "cold-candidate", options.env);
  // The marker comes before the container is touched; then the held stop is under way.
  ASSERT_TRUE(tolvane::harness::wait_until([&] {
    return fs::exists(candidate_dir / "cold-recreation.json") &&
           tolvane::harness::wslc_calls(root.path()).size() > calls_before;
  }));
  recreation.kill_and_wait();
  clear_faults();
  // The held wslc stop outlives the killed step; the restore comes after it, as a recovery after a
  // crash would.
  ASSERT_TRUE(tolvane::harness::wait_until([&] { return !held_stop_alive(root.path()); }));

  auto restored = step("cold-previous");
  ASSERT_EQ(restored.exit_code, 0) << restored.err;
  EXPECT_EQ(read_file(definitions / "app-a.json"), previous_definition);
  EXPECT_FALSE(fs::exists(candidate_dir / "cold-recreation.json"));
  EXPECT_TRUE(running("app-a"));
}

}  // namespace
