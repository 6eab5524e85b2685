#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <tolvane/agent/lib/stop_signal.hpp>

namespace tolvane::agent {
namespace {

using namespace std::chrono_literals;

TEST(StopSignal, CompletesOnceBySendOrByTheSenderGoingAway) {
  {
    auto [sender, future] = make_stop_channel();
    EXPECT_FALSE(future.completed());
    EXPECT_FALSE(future.wait_for(1ms));
    sender.send();
    sender.send();  // spent: nothing more happens
    EXPECT_TRUE(future.completed());
    EXPECT_TRUE(future.sent());
    future.wait();
  }
  {
    auto [sender, future] = make_stop_channel();
    { StopSender gone = std::move(sender); }
    EXPECT_TRUE(future.completed());
    EXPECT_FALSE(future.sent());
  }
  {
    // Replacing a sender that never fired completes its own future.
    auto [first, first_future] = make_stop_channel();
    auto [second, second_future] = make_stop_channel();
    first = std::move(second);
    EXPECT_TRUE(first_future.completed());
    EXPECT_FALSE(second_future.completed());
  }
}

TEST(StopSignal, CallbackRunsOnceWhetherRegisteredBeforeOrAfterTheStop) {
  {
    // A stop that came first is seen on the first look.
    auto [sender, future] = make_stop_channel();
    sender.send();
    int calls = 0;
    future.on_complete([&] { ++calls; });
    EXPECT_EQ(calls, 1);
  }
  {
    auto [sender, future] = make_stop_channel();
    std::atomic<int> calls = 0;
    future.on_complete([&] { ++calls; });
    EXPECT_EQ(calls, 0);
    std::thread t([s = std::move(sender)]() mutable { s.send(); });
    t.join();
    EXPECT_EQ(calls, 1);
  }
}

TEST(StopSignal, WaitReturnsWhenAnotherThreadStops) {
  auto [sender, future] = make_stop_channel();
  std::thread t([s = std::move(sender)]() mutable {
    std::this_thread::sleep_for(5ms);
    s.send();
  });
  EXPECT_TRUE(future.wait_for(10s));
  t.join();
}

}  // namespace
}  // namespace tolvane::agent
