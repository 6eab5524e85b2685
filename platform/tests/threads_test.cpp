#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <tolvane/platform/threads.hpp>

namespace tolvane::platform {
namespace {

using namespace std::chrono_literals;

// A detached thread that is still ending is waited for; one that does not end within the limit is not.
TEST(AwaitSingleThread, WaitsForTheOtherThreadsToEndWithinTheLimit) {
  std::thread([] { std::this_thread::sleep_for(100ms); }).detach();
  EXPECT_TRUE(await_single_thread(10s));

  std::promise<void> release;
  std::thread held([future = release.get_future()] { future.wait(); });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(await_single_thread(50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
  release.set_value();
  held.join();
  EXPECT_TRUE(await_single_thread(10s));
}

}  // namespace
}  // namespace tolvane::platform
