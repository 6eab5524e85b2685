/*
 * Gives each test a temporary host root and a scripted server that is not yet running; a test
 * registers its answers, calls start, and can then inspect the recorded calls. The host root is
 * set before the server is built and unset only after it is destroyed.
 */
#pragma once
// A scripted agent on a real pipe under a test host root, for the fetch and submission cases.
#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <tolvane/harness/harness.hpp>
#include <tolvane/local-api/messages.hpp>
#include <tolvane/local-api/testing/scripted_server.hpp>

namespace tolvane::console::testing {

namespace la = local_api;

class ConsoleServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TOLVANE_HOST_ROOT", root_.path().c_str(), 1);
    server_ = std::make_unique<la::testing::ScriptedServer>(endpoint_);
  }
  void TearDown() override {
    server_.reset();
    ::unsetenv("TOLVANE_HOST_ROOT");
  }
  // The assertion leaves only this helper, so the test body carries on after a failed start.
  void start(la::ServerOptions options = {}) { ASSERT_EQ(server_->start(options), ""); }
  static la::Reply document(std::string json) { return la::encode(la::Document{std::move(json)}); }
  static la::Reply hello(std::string version) { return la::encode(la::HelloReply{std::move(version), {}}); }

  harness::TempDir root_;
  std::string endpoint_ = R"(\\.\pipe\tv-console)";
  std::unique_ptr<la::testing::ScriptedServer> server_;
};

}  // namespace tolvane::console::testing
