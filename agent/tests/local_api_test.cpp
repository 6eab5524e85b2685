// serve_local_api's own rules: the migration hold before anything starts, the run task started beside the
// pipe and awaited after it, and the choice of the result when the run task, the server or both fail.
#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include <tolvane/agent/lib/async_runtime.hpp>
#include <tolvane/agent/local_api.hpp>
#include <tolvane/harness/harness.hpp>

namespace tolvane::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class LocalApiBody : public ::testing::Test {
 public:
  void SetUp() override {
    ::setenv("TOLVANE_HOST_ROOT", root_.path().c_str(), 1);
    auto runtime = AsyncRuntime::build({.worker_threads = 2, .max_blocking_threads = 16});
    ASSERT_TRUE(runtime);
    runtime_ = std::move(*runtime);
    config_.credentials = root_.path() / "identity.json";
    config_.database = root_.path() / "state.db";
    config_.state_dir = root_.path() / "state";
    fs::create_directories(config_.state_dir);
    hooks_.migration_hold = root_.path() / "hold";
    hooks_.pass_wait = 20ms;
    hooks_.provision = [this](const Config&) -> RunTaskResult<> {
      ++provisions_;
      return {};
    };
  }
  void TearDown() override {
    runtime_.reset();
    ::unsetenv("TOLVANE_HOST_ROOT");
  }

  // Enrolled with a setup marker that cannot be removed: the run task ends on its own with an error.
  void make_run_task_fail() {
    harness::write_file(config_.credentials, "{}");
    fs::create_directories(config_.state_dir / kSetupMarkerName);
    harness::write_file(config_.state_dir / kSetupMarkerName / "x", "");
  }

  std::future<std::expected<void, ServeError>> serve(const std::string& endpoint, StopFuture stop) {
    return std::async(std::launch::async, [this, endpoint, stop = std::move(stop)]() mutable {
      return serve_local_api(*runtime_, config_, endpoint, std::move(stop), hooks_);
    });
  }

  harness::TempDir root_;
  std::unique_ptr<AsyncRuntime> runtime_;
  Config config_;
  RunTaskHooks hooks_;
  std::atomic<int> provisions_{0};
};

TEST_F(LocalApiBody, TheHoldRefusesBeforeAnythingStarts) {
  harness::write_file(hooks_.migration_hold, "");
  harness::write_file(config_.credentials, "{}");
  harness::write_file(config_.state_dir / kSetupMarkerName, "");
  auto [sender, stop] = make_stop_channel();
  auto served = serve(R"(\\.\pipe\tv-hold)", std::move(stop)).get();
  ASSERT_FALSE(served);
  EXPECT_TRUE(served.error().refusal);
  EXPECT_EQ(served.error().display(), kMigrationHoldMessage);
  EXPECT_FALSE(fs::exists(root_.path() / "pipe"));
  EXPECT_EQ(provisions_, 0);  // no run task was started
}

TEST_F(LocalApiBody, ARunTaskThatEndsOnItsOwnLeavesThePipeServingAndIsTheResultAtTheStop) {
  make_run_task_fail();
  auto [sender, stop] = make_stop_channel();
  auto served = serve(R"(\\.\pipe\tv-alone)", std::move(stop));
  ASSERT_TRUE(harness::wait_until([&] { return provisions_ >= 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(served.wait_for(0ms), std::future_status::timeout);  // still serving
  EXPECT_TRUE(fs::is_socket(root_.path() / "pipe" / "tv-alone"));
  EXPECT_EQ(provisions_, 1);  // the task has ended: no second pass
  sender.send();
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
  auto result = served.get();
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().refusal);
  EXPECT_EQ(result.error().display(), "Directory not empty (os error 39)");
}

TEST_F(LocalApiBody, AServerThatCannotStartStopsAndAwaitsTheRunTaskAndIsTheResult) {
  harness::write_file(config_.credentials, "{}");
  std::atomic<bool> provisioning_done{false};
  harness::write_file(config_.state_dir / kSetupMarkerName, "");
  hooks_.provision = [&](const Config&) -> RunTaskResult<> {
    ++provisions_;
    std::this_thread::sleep_for(200ms);
    provisioning_done = true;
    return std::unexpected(RunTaskError{"not yet"});
  };
  auto [sender, stop] = make_stop_channel();
  auto served = serve("tv-not-a-pipe", std::move(stop));
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
  auto result = served.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "local management I/O: expected an absolute local socket path");
  // A pass that had begun was finished before the body returned; none began after the stop.
  if (provisions_ > 0) {
    EXPECT_TRUE(provisioning_done);
  }
}

TEST_F(LocalApiBody, AStopThatCameBeforeTheBodyLooksEndsItAtOnceWithSuccess) {
  auto [sender, stop] = make_stop_channel();
  sender.send();
  auto served = serve(R"(\\.\pipe\tv-early)", std::move(stop));
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(served.get());
}

}  // namespace
}  // namespace tolvane::agent
