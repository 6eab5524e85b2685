#include "activity.hpp"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace tolvane::proxy {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The unit of the watch tests' deadlines: short, so that they pass in milliseconds, and long against the
// few microseconds the watch's own bookkeeping takes.
constexpr Clock::duration kUnit = 50ms;

// Runs `task` on a fresh io_context to its end and returns its result.
template <typename T>
T run(std::function<asio::awaitable<T>()> task) {
  asio::io_context io;
  std::optional<T> result;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result = co_await task(); }, asio::detached);
  io.run();
  return std::move(*result);
}

asio::awaitable<void> sleep_for(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// ---- effective timeouts ----

TEST(EffectiveTimeout, Rule) {
  struct Case {
    std::optional<std::uint64_t> configured;
    ListenerKind kind;
    std::uint16_t port;
    std::optional<std::uint64_t> expected;
  };
  const Case cases[] = {
      {std::nullopt, ListenerKind::Public, 443, 60},
      {std::nullopt, ListenerKind::Public, 80, std::nullopt},
      {std::nullopt, ListenerKind::Public, 8443, std::nullopt},
      {std::nullopt, ListenerKind::Probe, 443, std::nullopt},
      {std::nullopt, ListenerKind::Tunnel, 443, std::nullopt},
      {0, ListenerKind::Public, 443, 0},  // configured 0 is kept, and then applies no limit
      {5, ListenerKind::Public, 80, 5},
      {5, ListenerKind::Probe, 9080, 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(effective_timeout(c.configured, c.kind, c.port), c.expected)
        << listener_kind_name(c.kind) << " " << c.port;
  }
  Tuning t;
  t.read_timeout_seconds = 7;
  EXPECT_EQ(effective_read_timeout(t, ListenerKind::Public, 443), 7u);
  EXPECT_EQ(effective_write_timeout(t, ListenerKind::Public, 443), 60u);
}

TEST(TuningSecond, CountsUnitsAndNeverWraps) {
  const auto now = Clock::now();
  const TuningSecond second;
  const TuningSecond short_unit(50ms);
  EXPECT_EQ(second.unit(), 1s);
  EXPECT_EQ(TuningSecond(0ms).unit(), 1ms);  // a unit never vanishes
  EXPECT_EQ(second.deadline_after(std::nullopt, now), std::nullopt);
  EXPECT_EQ(second.deadline_after(0, now), std::nullopt);
  EXPECT_EQ(second.deadline_after(3, now), now + 3s);
  EXPECT_EQ(short_unit.deadline_after(3, now), now + 150ms);
  EXPECT_EQ(short_unit.timeout(std::uint64_t{4}), 200ms);
  EXPECT_EQ(short_unit.timeout(std::uint64_t{0}), std::nullopt);
  EXPECT_EQ(short_unit.timeout(std::nullopt), std::nullopt);
  EXPECT_EQ(second.deadline_after(UINT64_MAX, now), Clock::time_point::max());
  EXPECT_EQ(second.after(now, std::uint64_t{1} << 62), Clock::time_point::max());
  EXPECT_EQ(second.after(Clock::time_point::max(), 1), Clock::time_point::max());
  EXPECT_EQ(second.of(UINT64_MAX), Clock::duration::max());
  // Milliseconds reach further than the clock's nanoseconds: an upstream connect timeout saturates there.
  EXPECT_EQ(second.of<std::chrono::milliseconds>(UINT64_MAX), std::chrono::milliseconds::max());
  EXPECT_EQ(second.of<std::chrono::milliseconds>(10), 10s);
}

// ---- requests and deadlines ----

TEST(ConnectionWatch, BookkeepingOfRequests) {
  auto watch = ConnectionWatch::create();
  const auto created = watch->last_activity();
  auto a = begin_request(watch);
  auto b = begin_request(watch);
  EXPECT_EQ(a.id(), 1u);
  EXPECT_EQ(b.id(), 2u);
  EXPECT_EQ(watch->in_flight(), 2u);
  EXPECT_EQ(watch->earliest_deadline(), std::nullopt);  // begun, not armed

  arm_write_deadline(a, std::nullopt);
  arm_write_deadline(a, 0s);
  EXPECT_EQ(watch->earliest_deadline(), std::nullopt);

  const auto before = Clock::now();
  arm_write_deadline(b, 30s);
  arm_write_deadline(a, 10s);
  ASSERT_TRUE(watch->earliest_deadline());
  EXPECT_GE(*watch->earliest_deadline(), before + 10s);
  EXPECT_LT(*watch->earliest_deadline(), before + 30s);

  {
    RequestActivity moved = std::move(a);  // the moved-from one releases nothing
  }
  EXPECT_EQ(watch->in_flight(), 1u);
  EXPECT_GE(*watch->earliest_deadline(), before + 30s);  // a's deadline went with it
  EXPECT_EQ(watch->last_activity(), created);            // still one in flight
  std::this_thread::sleep_for(2ms);
  { auto gone = std::move(b); }
  EXPECT_EQ(watch->in_flight(), 0u);
  EXPECT_EQ(watch->earliest_deadline(), std::nullopt);
  EXPECT_GT(watch->last_activity(), created);
}

// The outcome of watching a connection for at most `limit`: the watch's result, or nothing when the limit
// came first.
std::optional<bool> watch_for(const std::shared_ptr<ConnectionWatch>& watch, Clock::duration idle,
                              Clock::duration limit) {
  return run<std::optional<bool>>([&]() -> asio::awaitable<std::optional<bool>> {
    auto outcome = co_await (watch_connection(watch, idle) || sleep_for(limit));
    if (outcome.index() == 0) co_return std::get<0>(outcome);
    co_return std::nullopt;
  });
}

TEST(ConnectionWatch, IdleConnectionEndsWithFalse) {
  auto watch = ConnectionWatch::create();
  const auto start = Clock::now();
  EXPECT_EQ(watch_for(watch, 2 * kUnit, 5s), false);
  EXPECT_GE(Clock::now() - start, 2 * kUnit);
}

TEST(ConnectionWatch, PassedWriteDeadlineEndsWithTrue) {
  auto watch = ConnectionWatch::create();
  const auto start = Clock::now();
  auto activity = begin_request(watch);
  arm_write_deadline(activity, 2 * kUnit);
  EXPECT_EQ(watch_for(watch, 0s, 5s), true);
  EXPECT_GE(Clock::now() - start, 2 * kUnit);
}

TEST(ConnectionWatch, RequestInFlightSuppressesIdleAndIdleCountsFromRelease) {
  auto watch = ConnectionWatch::create();
  std::optional<RequestActivity> waiting = begin_request(watch);  // no head yet: no deadline
  EXPECT_EQ(watch_for(watch, kUnit, 6 * kUnit), std::nullopt);

  // Released while the watcher runs: the idle time starts at the release.
  asio::io_context io;
  std::optional<bool> result;
  Clock::time_point released;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result = co_await watch_connection(watch, 2 * kUnit); },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await sleep_for(3 * kUnit);
        released = Clock::now();
        waiting.reset();
      },
      asio::detached);
  io.run();
  EXPECT_EQ(result, false);
  EXPECT_GE(Clock::now() - released, 2 * kUnit);
}

TEST(ConnectionWatch, DeadlineReleasedInTimeIsNotReported) {
  auto watch = ConnectionWatch::create();
  asio::io_context io;
  std::optional<std::variant<bool, std::monostate>> outcome;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        outcome = co_await (watch_connection(watch, 0s) || sleep_for(24 * kUnit));
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Armed after the watcher started waiting without a deadline: the notification must reach it.
        co_await sleep_for(kUnit);
        {
          auto activity = begin_request(watch);
          arm_write_deadline(activity, 8 * kUnit);
          co_await sleep_for(2 * kUnit);
        }  // released a quarter of the way to its deadline
        {
          auto next = begin_request(watch);
          arm_write_deadline(next, 8 * kUnit);
          co_await sleep_for(2 * kUnit);
        }
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->index(), 1u);  // the watcher neither reported a deadline nor idled (idle off)
}

TEST(ConnectionWatch, WatchFromAnotherThreadWakesOnArm) {
  auto watch = ConnectionWatch::create();
  asio::io_context io;
  std::optional<bool> result;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result = co_await watch_connection(watch, 0s); }, asio::detached);
  std::thread watcher([&] { io.run(); });
  std::this_thread::sleep_for(kUnit);
  auto activity = begin_request(watch);  // from this thread, as an HTTP/2 stream task would
  arm_write_deadline(activity, kUnit);
  watcher.join();
  EXPECT_EQ(result, true);
}

TEST(ConnectionWatch, ManyThreadsChurningRequestsLoseNoWakeup) {
  auto watch = ConnectionWatch::create();
  asio::io_context io;
  // A lost wakeup leaves the watcher asleep until a deadline an hour away: it gives up long before.
  std::optional<bool> result;
  std::atomic<bool> gave_up{false};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto outcome = co_await (watch_connection(watch, 0s) || sleep_for(20s));
        if (outcome.index() == 0)
          result = std::get<0>(outcome);
        else
          gave_up = true;
      },
      asio::detached);
  std::vector<std::thread> runners;
  for (int i = 0; i < 2; ++i)
    runners.emplace_back([&] { io.run(); });
  std::vector<std::thread> streams;
  for (int t = 0; t < 4; ++t) {
    streams.emplace_back([&] {
      // Each released long before its deadline, however slowly the threads run.
      for (int i = 0; i < 2000; ++i) {
        auto activity = begin_request(watch);
        arm_write_deadline(activity, 1h);
      }
    });
  }
  for (auto& t : streams)
    t.join();
  EXPECT_FALSE(result);  // every request was released in time
  auto last = begin_request(watch);
  arm_write_deadline(last, kUnit);
  for (auto& t : runners)
    t.join();
  EXPECT_FALSE(gave_up) << "a wakeup was lost";
  EXPECT_EQ(result, true);
  EXPECT_EQ(watch->in_flight(), 1u);
}

TEST(ConnectionWatch, CancelledWatchEnds) {
  auto watch = ConnectionWatch::create();
  auto activity = begin_request(watch);
  arm_write_deadline(activity, 1h);
  const auto start = Clock::now();
  // Both the no-deadline wait and the deadline wait must give way to a cancellation.
  EXPECT_EQ(watch_for(watch, 0s, 10ms), std::nullopt);
  activity = begin_request(watch);
  { auto drop = std::move(activity); }
  EXPECT_EQ(watch_for(watch, 0s, 10ms), std::nullopt);
  EXPECT_LT(Clock::now() - start, 2s);
}

// ---- with_deadline ----

// A body that produces nothing for an hour: a client that stopped sending.
class StalledBody final : public http::Body {
 public:
  asio::awaitable<http::FrameResult> next_frame() override {
    co_await sleep_for(1h);
    co_return std::optional<http::Frame>{};
  }
  std::optional<std::uint64_t> exact_size() const override { return 42; }
};

TEST(WithDeadline, PassedDeadlineFailsOnFirstReadEvenWithDataReady) {
  auto body = with_deadline(http::full_body("ready"), Clock::now() - 1ms);
  auto frame = run<http::FrameResult>([&] { return body->next_frame(); });
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().kind, http::HttpError::Kind::TimedOut);
  EXPECT_EQ(frame.error().display(), "HTTP body deadline exceeded");
}

TEST(WithDeadline, PassesFramesThroughBeforeTheDeadline) {
  auto inner = http::full_body("hello");
  auto* raw = inner.get();
  EXPECT_EQ(with_deadline(std::move(inner), std::nullopt).get(), raw);  // no deadline: no wrapper

  auto body = with_deadline(http::full_body("hello"), Clock::now() + 1h);
  EXPECT_EQ(body->exact_size(), 5u);
  EXPECT_FALSE(body->is_end_stream());
  auto text =
      run<std::expected<std::string, http::HttpError>>([&] { return http::collect_body(*body, 100); });
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "hello");
  EXPECT_TRUE(body->is_end_stream());
  EXPECT_EQ(body->exact_size(), 0u);
}

TEST(WithDeadline, StalledBodyIsWokenAtTheDeadline) {
  const auto start = Clock::now();
  auto body = with_deadline(std::make_unique<StalledBody>(), start + 2 * kUnit);
  EXPECT_EQ(body->exact_size(), 42u);
  auto frame = run<http::FrameResult>([&] { return body->next_frame(); });
  const auto waited = Clock::now() - start;
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().display(), "HTTP body deadline exceeded");
  EXPECT_GE(waited, 2 * kUnit);
  EXPECT_LT(waited, 30s);
  // Later reads fail the same way, at once.
  auto again = run<http::FrameResult>([&] { return body->next_frame(); });
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, http::HttpError::Kind::TimedOut);
}

}  // namespace
}  // namespace tolvane::proxy
