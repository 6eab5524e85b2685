#pragma once
// An appliance about to have its ingress upgraded: the first release rolled out by `tolvane-agent run` (a
// real store, sealed intent and journal, a live app in the wslc stand-in), the agent then stopped, and the
// upgrade's directory with a preparation whose candidate directory holds the candidate configuration.
// Each upgrade step runs in its own process (tolvane-test-upgrade-step), as the coordinator runs it.
#include <csignal>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <tolvane/agent/proxy_upgrade/records.hpp>
#include <tolvane/harness/background.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/harness/stand_in.hpp>
#include <tolvane/json/json.hpp>

#include "appliance_fixture.hpp"

namespace tolvane::e2e {

struct UpgradeTest : ApplianceTest {
  std::filesystem::path upgrade_dir = root.path() / "agent" / "proxy-upgrade";
  std::filesystem::path candidate_dir = upgrade_dir / "candidate";
  std::filesystem::path candidate_config = candidate_dir / "tolvane-agent.json";
  std::filesystem::path manifest = upgrade_dir / "preparation.json";
  std::filesystem::path definitions = state_dir / "wslc" / "definitions";

  // Rolls the first release out with `run` and stops the agent; then writes the candidate configuration
  // (the agent's own, with its route intent in the candidate directory) and the preparation.
  void roll_out_first_release(bool second_port = false) {
    {
      harness::BackgroundProgram run(std::vector<std::string>{TOLVANE_AGENT_BIN, "run", config.string()},
                                     root.path() / "run-1", options.env);
      ASSERT_TRUE(harness::wait_until([&] { return calls("Resync") > 0; }, std::chrono::seconds(120)))
          << logs();
      send_command("r1", second_port ? release_with_second_port() : first_release());
      const bool completed = reaches("r1", "completed");
      run.signal(SIGINT);
      (void)run.wait();
      ASSERT_TRUE(completed);
    }
    std::filesystem::create_directories(candidate_dir);
    std::filesystem::create_directories(upgrade_dir / "previous");
    auto value = json::parse(harness::read_file(config));
    ASSERT_TRUE(value);
    (*value)["route_path"] = json::Value((candidate_dir / "routes.json").string());
    harness::write_file(candidate_config, json::write_json_value(*value));
    harness::write_file(upgrade_dir / "previous" / "agent.json", harness::read_file(config));
    agent::Preparation preparation;
    preparation.source_config = config;
    preparation.previous_config = upgrade_dir / "previous" / "agent.json";
    preparation.candidate_config = candidate_config;
    preparation.proxy_state_dir = proxy_dir;
    preparation.platform_helper = "powershell.exe";
    auto encoded = agent::encode_preparation(preparation);
    ASSERT_TRUE(encoded);
    harness::write_file(manifest, *encoded);
  }

  // A second app port beside the readiness port: the port a legacy installation published on every
  // address, which makes the cold case.
  std::string release_with_second_port() const {
    std::string release = first_release();
    const std::string port = "ports { container_port: 8080 protocol: 1 }";
    release.replace(release.find(port), port.size(), port + " ports { container_port: 8081 protocol: 1 }");
    return release;
  }

  // Makes the live app publish its second port on every address only, as a legacy installation did.
  void publish_live_app_publicly() {
    const auto path = definitions / "app-a.json";
    auto definition = json::parse(harness::read_file(path));
    ASSERT_TRUE(definition);
    auto* options_array = definition->find("options")->as_array();
    bool changed = false;
    for (std::size_t i = 0; i + 1 < options_array->size(); ++i) {
      const std::string* flag = (*options_array)[i].as_string();
      const std::string* spec = (*options_array)[i + 1].as_string();
      if (flag && spec && *flag == "--publish" && spec->ends_with(":8081")) {
        (*options_array)[i + 1] = json::Value("0.0.0.0:" + std::to_string(harness::free_port()) + ":8081");
        changed = true;
      }
    }
    ASSERT_TRUE(changed) << harness::read_file(path);
    harness::write_file(path, json::write_json_value(*definition));
    ASSERT_EQ(harness::run_program({kWslcBin, "stop", "app-a"}, options).exit_code, 0);
    // The step program recreates it from the changed definition as the agent would.
    auto started = step("start-unit:app-a");
    ASSERT_EQ(started.exit_code, 0) << started.err;
  }

  harness::ProgramResult step(std::string_view name) {
    return harness::run_program({TOLVANE_TEST_UPGRADE_STEP_BIN, manifest.string(), std::string(name)},
                                options);
  }

  // The candidate directory's files and their bytes.
  std::map<std::string, std::string> candidate_files() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(candidate_dir))
      files.emplace(entry.path().filename().string(), harness::read_file(entry.path()));
    return files;
  }
  std::set<std::string> names(const std::map<std::string, std::string>& files) const {
    std::set<std::string> result;
    for (const auto& [name, bytes] : files)
      result.insert(name);
    return result;
  }
};

}  // namespace tolvane::e2e
