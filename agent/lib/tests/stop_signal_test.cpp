#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

// Taking the callback back while it runs on the stopping thread waits for it: its registrant may destroy
// what the callback touches as soon as the call returns.
TEST(StopSignal, TakingTheCallbackBackWaitsForARunningOne) {
  auto [sender, future] = make_stop_channel();
  std::mutex mutex;
  std::vector<std::string> order;
  auto note = [&](std::string what) {
    std::lock_guard lock(mutex);
    order.push_back(std::move(what));
  };
  std::promise<void> entered;
  std::promise<void> release;
  future.on_complete([&, gate = release.get_future().share()] {
    entered.set_value();
    gate.wait();
    note("callback ended");
  });
  std::thread stopper([s = std::move(sender)]() mutable { s.send(); });
  entered.get_future().wait();
  std::thread taker([&] {
    future.on_complete({});
    note("taken back");
  });
  std::this_thread::sleep_for(20ms);  // room for a wrong early return to show
  release.set_value();
  taker.join();
  stopper.join();
  EXPECT_EQ(order, (std::vector<std::string>{"callback ended", "taken back"}));
}

TEST(StopSignal, ACallbackMayReplaceItsOwnRegistration) {
  auto [sender, future] = make_stop_channel();
  int calls = 0;
  future.on_complete([&] {
    ++calls;
    future.on_complete({});  // on the running thread: no wait on itself
  });
  sender.send();
  EXPECT_EQ(calls, 1);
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
