#pragma once
// The fixture of the end-to-end tests that run the agent on a configuration of their own: `init-config`
// writes the template, whose paths (the Windows host's) then move under the test's own directory.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <tolvane/harness/harness.hpp>
#include <tolvane/json/json.hpp>

namespace tolvane::e2e {

struct AgentConfigTest : ::testing::Test {
  harness::TempDir root;
  harness::RunOptions options;
  std::filesystem::path config = root.path() / "agent.json";
  std::filesystem::path database = root.path() / "agent" / "state.db";

  void SetUp() override {
    options.env["PATH"] = std::string(TOLVANE_SIM_BIN_DIR) + ":" + std::getenv("PATH");
    options.env["TOLVANE_HOST_ROOT"] = root.path().string();
    auto init = harness::run_program({TOLVANE_AGENT_BIN, "init-config", config.string()}, options);
    ASSERT_EQ(init.exit_code, 0) << init.err;
    auto v = *json::parse(harness::read_file(config));
    adjust_config(v);
    v["credentials"] = (root.path() / "agent/identity.json").string();
    v["database"] = database.string();
    v["state_dir"] = (root.path() / "agent/state").string();
    v["proxy_state_dir"] = (root.path() / "proxy").string();
    v["route_path"] = (root.path() / "agent/state/proxy/dynamic/appliance.yaml").string();
    harness::write_file(config, json::write_json_value(v));
    // The directory exists as on an installed appliance; the database file itself does not yet.
    std::filesystem::create_directories(database.parent_path());
  }

  // What a test sets in the template besides the paths.
  virtual void adjust_config(json::Value& /*config*/) {}
};

}  // namespace tolvane::e2e
