// A closed task tracker: work handed on by a task that still runs is counted, and once the last tracked
// task has ended nothing is tracked any more, so a wait that has ended stays ended.
#include <chrono>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "runtime.hpp"

namespace tolvane::proxy {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> sleep_then(std::chrono::milliseconds delay, std::vector<int>& ended, int n) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  ended.push_back(n);
}

TEST(TaskTrackerClose, CountsHandedOnWorkUntilTheLastTaskEndsThenNothing) {
  asio::io_context io;
  TaskTracker tracker;
  std::vector<int> ended;
  // A running task that, after the close, hands part of its work to a task of its own.
  ASSERT_TRUE(
      tracker.spawn(io.get_executor(), [](TaskTracker& t, std::vector<int>& out) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
        co_await timer.async_wait(asio::use_awaitable);
        EXPECT_TRUE(t.closed());
        EXPECT_TRUE(
            t.spawn(co_await asio::this_coro::executor, sleep_then(std::chrono::milliseconds(30), out, 2)));
        out.push_back(1);
      }(tracker, ended)));
  tracker.close();
  EXPECT_EQ(tracker.size(), 1u);

  bool waited = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await tracker.wait();
        waited = true;
        EXPECT_EQ(ended, (std::vector<int>{1, 2}));  // the handed-on task was waited for too
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(waited);

  // Closed and empty: nothing starts or counts again.
  std::vector<int> late;
  EXPECT_FALSE(tracker.spawn(io.get_executor(), sleep_then(std::chrono::milliseconds(1), late, 3)));
  {
    TaskTracker::Ticket ticket = tracker.ticket();
    EXPECT_EQ(tracker.size(), 0u);
  }
  io.restart();
  io.run();
  EXPECT_TRUE(late.empty());
  EXPECT_EQ(tracker.size(), 0u);
}

TEST(TaskTrackerClose, AnOpenTrackerCountsTicketsFromNothing) {
  TaskTracker tracker;
  EXPECT_FALSE(tracker.closed());
  {
    TaskTracker::Ticket ticket = tracker.ticket();
    EXPECT_EQ(tracker.size(), 1u);
    tracker.close();
    TaskTracker::Ticket second = tracker.ticket();  // another task still runs: counted
    EXPECT_EQ(tracker.size(), 2u);
  }
  EXPECT_EQ(tracker.size(), 0u);
  TaskTracker::Ticket after = tracker.ticket();
  EXPECT_EQ(tracker.size(), 0u);
}

}  // namespace
}  // namespace tolvane::proxy
