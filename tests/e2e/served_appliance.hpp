#pragma once
// An appliance whose agent runs as `tolvane-agent serve CONFIG PIPE`: the agent and its local API, stopped
// as an operator stops it (SIGINT) when the test ends, with the agent's standard error in the logs.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>

#include <tolvane/harness/background.hpp>
#include <tolvane/harness/harness.hpp>

#include "appliance_fixture.hpp"

namespace tolvane::e2e {

struct ServedAppliance : ApplianceTest {
  // The pipe's name: `\\.\pipe\NAME`, a socket in the test's own pipe directory.
  explicit ServedAppliance(std::string name)
      : pipe(R"(\\.\pipe\)" + name), socket(root.path() / "pipe" / std::move(name)) {}

  std::string pipe;
  std::filesystem::path socket;
  std::unique_ptr<harness::BackgroundProgram> served;

  void TearDown() override {
    if (served) {
      served->signal(SIGINT);
      (void)served->wait();
      served.reset();
    }
    ApplianceTest::TearDown();
  }
  std::string logs() override {
    std::string text = ApplianceTest::logs();
    if (std::filesystem::exists(root.path() / "serve.err"))
      text += "--- serve ---\n" + harness::read_file(root.path() / "serve.err");
    return text;
  }

  // Starts the agent and waits for its pipe; with `until_session`, for its first session with the control
  // plane too.
  void serve(bool until_session = true) {
    served = std::make_unique<harness::BackgroundProgram>(
        std::vector<std::string>{TOLVANE_AGENT_BIN, "serve", config.string(), pipe}, root.path() / "serve",
        options.env);
    ASSERT_TRUE(
        harness::wait_until([&] { return harness::unix_socket_listening(socket); }, std::chrono::seconds(30)))
        << logs();
    if (!until_session) return;
    ASSERT_TRUE(harness::wait_until([&] { return calls("Resync") > 0; }, std::chrono::seconds(120)))
        << logs();
  }
};

}  // namespace tolvane::e2e
