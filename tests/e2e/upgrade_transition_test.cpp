// The ingress transition of an upgrade against a rolled-out appliance: which files each run leaves in
// the candidate directory, cold and not cold, the cold recreation and its undoing, and the refusals that
// keep the candidate from starting for anything but the deployment it was planned for.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tolvane/store/queue.hpp>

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

// Whether a `wslc VERB app-a` of this test's host is still running.
bool held_call_alive(const fs::path& host_root, const std::string& verb) {
  const std::string ours = "TOLVANE_HOST_ROOT=" + host_root.string() + std::string(1, '\0');
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string cmdline, environ;
    try {
      cmdline = read_file(entry.path() / "cmdline");
      environ = read_file(entry.path() / "environ");
    } catch (...) {
      continue;
    }
    if (cmdline.find(verb + std::string(1, '\0') + "app-a") != std::string::npos &&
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

  // An unfinished operation: the transition refuses even though the last completed deployment is fine,
  // and candidate-start refuses before wslc is called.
  {
    auto store = tolvane::store::open_store(database, tolvane::store::kDefaultCapacity);
    ASSERT_TRUE(store);
    tolvane::store::AdmissionRequest request;
    request.appliance = "shop-1";
    request.command = "r-unfinished";
    request.correlation = "corr-r-unfinished";
    request.identity = tolvane::store::Bytes(32, 7);
    request.descriptor = tolvane::store::Bytes{1, 2, 3};
    auto admitted = tolvane::store::accept_operation(*store, request);
    ASSERT_TRUE(admitted) << admitted.error().display();
    auto in_flight = step("transition");
    EXPECT_TRUE(ends_with_error(in_flight.err, "application rollout must finish before ingress transition"))
        << in_flight.err;
    const auto wslc_at = tolvane::harness::wslc_calls(root.path()).size();
    auto starting = step("candidate-start");
    EXPECT_TRUE(ends_with_error(starting.err, "application changed during ingress preparation"))
        << starting.err;
    EXPECT_EQ(tolvane::harness::wslc_calls(root.path()).size(), wslc_at);
    ASSERT_TRUE(
        tolvane::store::finish_operation(*store, admitted->operation, false, tolvane::store::bytes_of("{}")));
  }

  // The live container's release label missing or another release's: the same refusal.
  const std::string definition = read_file(definitions / "app-a.json");
  for (const char* label : {"", "tolvane.release=registry.test/shop/web:0"}) {
    SCOPED_TRACE(std::string("label: ") + label);
    auto changed_definition = tolvane::json::parse(definition);
    ASSERT_TRUE(changed_definition);
    auto& options_array = *changed_definition->find("options")->as_array();
    bool found = false;
    for (std::size_t i = 0; i + 1 < options_array.size(); ++i) {
      const std::string* flag = options_array[i].as_string();
      const std::string* value = options_array[i + 1].as_string();
      if (!flag || !value || *flag != "--label" || !value->starts_with("tolvane.release=")) continue;
      found = true;
      if (*label == '\0')
        options_array.erase(options_array.begin() + static_cast<std::ptrdiff_t>(i),
                            options_array.begin() + static_cast<std::ptrdiff_t>(i) + 2);
      else
        options_array[i + 1] = tolvane::json::Value(std::string(label));
      break;
    }
    ASSERT_TRUE(found) << definition;
    tolvane::harness::write_file(definitions / "app-a.json",
                                 tolvane::json::write_json_value(*changed_definition));
    ASSERT_EQ(tolvane::harness::run_program({tolvane::e2e::kWslcBin, "stop", "app-a"}, options).exit_code, 0);
    ASSERT_EQ(step("start-unit:app-a").exit_code, 0);
    auto differs = step("transition");
    EXPECT_TRUE(ends_with_error(differs.err, "application incarnation differs from authoritative deployment"))
        << differs.err;
  }
  tolvane::harness::write_file(definitions / "app-a.json", definition);
  ASSERT_EQ(tolvane::harness::run_program({tolvane::e2e::kWslcBin, "stop", "app-a"}, options).exit_code, 0);
  ASSERT_EQ(step("start-unit:app-a").exit_code, 0);

  // An upstream of the plan that answers nothing (the runtime reports a port the app does not listen on):
  // the transition ends before any pin or snapshot is written.
  {
    for (const auto& entry : fs::directory_iterator(candidate_dir))
      if (entry.path().filename() != "tolvane-agent.json") fs::remove(entry.path());
    const fs::path state_file = root.path() / "wslc" / "state.json";
    const std::string saved = read_file(state_file);
    auto state = tolvane::json::parse(saved);
    ASSERT_TRUE(state);
    auto* publish = state->find("containers")->find("app-a")->find("publish")->as_array();
    for (auto& binding : *publish)
      if (binding.find("container_port")->as_u64() == std::optional<std::uint64_t>(8080))
        binding.as_object()->insert_or_assign(
            "host_port", tolvane::json::Value(static_cast<std::uint64_t>(tolvane::harness::free_port())));
    tolvane::harness::write_file(state_file, tolvane::json::write_json_value(*state));
    auto unreachable = step("transition");
    tolvane::harness::write_file(state_file, saved);
    EXPECT_EQ(unreachable.exit_code, 1);
    EXPECT_NE(unreachable.err.find("upstream unreachable"), std::string::npos) << unreachable.err;
    EXPECT_FALSE(fs::exists(candidate_dir / "backend-pins.json"));
    EXPECT_FALSE(fs::exists(candidate_dir / "routes.json"));
    EXPECT_FALSE(fs::exists(candidate_dir / "planned-snapshot.json"));
    EXPECT_FALSE(fs::exists(candidate_dir / "staged-deployment.json"));
  }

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
  ASSERT_TRUE(tolvane::harness::wait_until([&] { return !held_call_alive(root.path(), "stop"); }));

  auto restored = step("cold-previous");
  ASSERT_EQ(restored.exit_code, 0) << restored.err;
  EXPECT_EQ(read_file(definitions / "app-a.json"), previous_definition);
  EXPECT_FALSE(fs::exists(candidate_dir / "cold-recreation.json"));
  EXPECT_TRUE(running("app-a"));
}

// A legacy installation upgraded step by step as the coordinator drives it, through the recovery script's
// stand-in, the wslc stand-in and the real proxy service; then undone by the recovery's two steps.
struct CandidatePreparation : tolvane::e2e::UpgradeTest {
  void upgrade_and_undo(bool cold) {
    roll_out_first_release(cold);
    if (HasFatalFailure()) return;
    if (cold) publish_live_app_publicly();
    if (HasFatalFailure()) return;
    const std::string previous_definition = read_file(definitions / "app-a.json");
    const std::string legacy_config_bytes = [&] {
      make_legacy_installation();
      return read_file(config);
    }();
    if (HasFatalFailure()) return;
    const fs::path candidate_config = captured_preparation.candidate_config;
    ASSERT_EQ(candidate_config, candidate_dir / "agent.json");
    ASSERT_EQ(captured_preparation.platform_helper, powershell());

    // prepare: the legacy configuration converted with its tuning, the pending marker named, the limits
    // renamed, and the plan for the live deployment; the legacy ingress still serves.
    auto prepared = step("prepare");
    ASSERT_EQ(prepared.exit_code, 0) << prepared.err;
    auto candidate = tolvane::json::parse(read_file(candidate_config));
    ASSERT_TRUE(candidate);
    EXPECT_EQ(candidate->find("traefik"), nullptr);
    EXPECT_EQ(*candidate->find("proxy_upgrade_pending")->as_string(), (upgrade_dir / "pending").string());
    EXPECT_EQ(*candidate->find("route_path")->as_string(),
              (state_dir / "shared-proxy" / "routes.json").string());
    EXPECT_EQ(candidate->find("ingress")->find("tuning")->find("request_buffer_bytes")->as_u64(),
              std::optional<std::uint64_t>(2097152));
    EXPECT_EQ(read_file(candidate_dir / "limits.json"), "{\n  \"app_mib\": 256,\n  \"proxy_mib\": 128\n}");
    Files expected = {"agent.json",  "tolvane-agent.exe", "windows-proxy-upgrade.ps1",
                      "limits.json", "cold-needed.json",  "staged-deployment.json"};
    if (cold)
      expected.insert({"previous-app-definition.json", "app-definition-path.json", "app-name.json",
                       "candidate-app-definition.json", "planned-snapshot.json"});
    else
      expected.insert("backend-pins.json");
    EXPECT_EQ(names(candidate_files()), expected);
    EXPECT_EQ(read_file(candidate_dir / "cold-needed.json"), cold ? "true" : "false");
    EXPECT_EQ(fs::exists(state_dir / "shared-proxy" / "routes.json"), !cold);
    EXPECT_EQ(through_ingress("/readyz"), "200 ");

    // The old side stops, the candidate starts (the app recreated first in the cold case) and verifies.
    auto stopped = step("old-stop");
    ASSERT_EQ(stopped.exit_code, 0) << stopped.err;
    // Not for another deployment than the one prepared: refused before the stand-in or wslc is called.
    const std::string staged_bytes = read_file(candidate_dir / "staged-deployment.json");
    auto staged = tolvane::json::parse(staged_bytes);
    ASSERT_TRUE(staged);
    (*staged)["journal"] = tolvane::json::Value(std::string(64, 'f'));
    tolvane::harness::write_file(candidate_dir / "staged-deployment.json",
                                 tolvane::json::write_compact(*staged));
    const auto wslc_before = tolvane::harness::wslc_calls(root.path()).size();
    // The recovery script's runs (the configuration loader's own host-memory query is not one).
    auto script_runs = [&] {
      std::size_t runs = 0;
      for (const auto& line : tolvane::harness::stand_in_call_lines(root.path(), "powershell/calls.jsonl"))
        runs += line.starts_with(R"({"script":"recovery-)") ? 1 : 0;
      return runs;
    };
    const auto script_runs_before = script_runs();
    auto changed = step("candidate-start");
    EXPECT_TRUE(ends_with_error(changed.err, "application changed during ingress preparation"))
        << changed.err;
    EXPECT_EQ(tolvane::harness::wslc_calls(root.path()).size(), wslc_before);
    EXPECT_EQ(script_runs(), script_runs_before);
    tolvane::harness::write_file(candidate_dir / "staged-deployment.json", staged_bytes);
    auto started = step("candidate-start");
    ASSERT_EQ(started.exit_code, 0) << started.err;
    EXPECT_EQ(services.state("TolvaneProxy"), "RUNNING");
    EXPECT_EQ(fs::exists(candidate_dir / "cold-recreation.json"), cold);
    if (cold) {
      EXPECT_EQ(read_file(definitions / "app-a.json"),
                read_file(candidate_dir / "candidate-app-definition.json"));
    }
    EXPECT_TRUE(fs::exists(candidate_dir / "backend-pins.json"));
    EXPECT_TRUE(fs::exists(state_dir / "shared-proxy" / "routes.json"));
    auto verified = step("verify");
    ASSERT_EQ(verified.exit_code, 0) << verified.err << services.log("TolvaneProxy");
    // Each step said where it was.
    EXPECT_NE(verified.err.find("ingress upgrade step verify: private application ready after"),
              std::string::npos)
        << verified.err;
    // Through the candidate's listeners: the public one and the private readiness one name the live slot.
    EXPECT_EQ(serving_slot(), "200 app-a");
    auto probe = tolvane::harness::run_program(
        {"curl", "-sS", "--max-time", "10", "-o", "/dev/null", "-w", "%{http_code} %header{x-tolvane-slot}",
         "http://127.0.0.1:" + std::to_string(probe_port) + "/readyz"},
        options);
    EXPECT_EQ(probe.out, "200 app-a") << probe.err;

    // The recovery: the candidate stopped, the old side restored with the previous definition byte for byte.
    auto candidate_stopped = step("candidate-stop");
    ASSERT_EQ(candidate_stopped.exit_code, 0) << candidate_stopped.err;
    auto restored = step("old-restore");
    ASSERT_EQ(restored.exit_code, 0) << restored.err;
    EXPECT_EQ(read_file(definitions / "app-a.json"), previous_definition);
    EXPECT_FALSE(fs::exists(candidate_dir / "cold-recreation.json"));
    EXPECT_EQ(read_file(config), legacy_config_bytes);
    EXPECT_TRUE(tolvane::harness::wait_until([&] { return app_answers(); }));
    EXPECT_TRUE(tolvane::harness::wait_until([&] { return through_ingress("/readyz") == "200 "; }))
        << through_ingress("/readyz");
  }
};

TEST_F(CandidatePreparation, LegacyInstallationUpgradedAndRestored) {
  upgrade_and_undo(false);
}

TEST_F(CandidatePreparation, LegacyInstallationUpgradedColdAndRestored) {
  upgrade_and_undo(true);
}

// candidate-start killed with -9 inside the cold recreation (its wslc stop held), then the recovery's
// candidate-stop and old-restore, the latter itself killed inside its own held stop once and run again:
// the previous definition is back byte for byte and the app answers.
TEST_F(CandidatePreparation, CandidateStartKilledInsideTheColdRecreationIsRestored) {
  roll_out_first_release(true);
  if (HasFatalFailure()) return;
  publish_live_app_publicly();
  if (HasFatalFailure()) return;
  const std::string previous_definition = read_file(definitions / "app-a.json");
  make_legacy_installation();
  if (HasFatalFailure()) return;
  ASSERT_EQ(step("prepare").exit_code, 0);
  ASSERT_EQ(step("old-stop").exit_code, 0);

  // The step killed while its `wslc VERB app-a` is held.
  auto killed_inside = [&](const std::string& name, const std::string& verb) {
    fault({"--verb", verb, "--name", "app-a", "--sleep-ms", "1500"});
    const auto calls_before = tolvane::harness::wslc_calls(root.path()).size();
    tolvane::harness::BackgroundProgram running_step(
        std::vector<std::string>{TOLVANE_TEST_UPGRADE_STEP_BIN, manifest.string(), name}, root.path() / name,
        options.env);
    ASSERT_TRUE(tolvane::harness::wait_until([&] {
      const auto calls = tolvane::harness::wslc_calls(root.path());
      for (std::size_t i = calls_before; i < calls.size(); ++i)
        if (std::ranges::find(calls[i], verb) != calls[i].end() &&
            std::ranges::find(calls[i], "app-a") != calls[i].end())
          return true;
      return false;
    })) << name;
    EXPECT_TRUE(fs::exists(candidate_dir / "cold-recreation.json"));
    running_step.kill_and_wait();
    clear_faults();
    ASSERT_TRUE(tolvane::harness::wait_until([&] { return !held_call_alive(root.path(), verb); }));
  };
  killed_inside("candidate-start", "stop");
  if (HasFatalFailure()) return;
  // The candidate never started.
  EXPECT_NE(services.state("TolvaneProxy"), "RUNNING");

  ASSERT_EQ(step("candidate-stop").exit_code, 0);
  // The container was stopped by then, so the restore's own recreation is held at its start.
  killed_inside("old-restore", "start");
  if (HasFatalFailure()) return;
  auto restored = step("old-restore");
  ASSERT_EQ(restored.exit_code, 0) << restored.err;
  EXPECT_EQ(read_file(definitions / "app-a.json"), previous_definition);
  EXPECT_FALSE(fs::exists(candidate_dir / "cold-recreation.json"));
  EXPECT_TRUE(tolvane::harness::wait_until([&] { return app_answers(); }));
  EXPECT_TRUE(tolvane::harness::wait_until([&] { return through_ingress("/readyz") == "200 "; }));
}

}  // namespace
