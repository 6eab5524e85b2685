#pragma once
// A host root of the test's own and an in-process control-plane simulator.
#include <cstdlib>
#include <memory>

#include <control_plane.hpp>
#include <gtest/gtest.h>

#include <tolvane/harness/harness.hpp>

namespace tolvane::zor_client::testing {

namespace sim = tolvane::sim::control_plane;

class SimulatorTest : public ::testing::Test {
 public:
  void SetUp() override {
    ::setenv("TOLVANE_HOST_ROOT", root.path().c_str(), 1);
    auto started = sim::Simulator::start(options());
    ASSERT_TRUE(started.has_value()) << started.error();
    simulator = std::move(*started);
  }
  void TearDown() override { ::unsetenv("TOLVANE_HOST_ROOT"); }

  virtual sim::Options options() { return {}; }

  // Makes `pem` the host's trusted roots.
  void trust_roots(const std::string& pem) {
    std::filesystem::create_directories(root.path() / "trust");
    harness::write_file(root.path() / "trust/roots.pem", pem);
  }

  harness::TempDir root;
  std::unique_ptr<sim::Simulator> simulator;
};

}  // namespace tolvane::zor_client::testing
