/*
 * Checks the worker runtime and the counting types it is built on. Semaphores hand out permits
 * that return when their owner goes, and the task tracker counts coroutines and tickets in the
 * same scoped way. The runtime tests start from a base snapshot of generation 7, install changed
 * snapshots over it, and compare table and client pointers to tell a kept object from a rebuilt
 * one. The drain tests follow the count of uses per incarnation through guards, fences and new
 * generations. Several tests keep old objects alive on purpose, because the pointer comparisons
 * depend on it.
 */
#include "runtime.hpp"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "error_page.hpp"
#include "fixtures.hpp"

namespace tolvane::proxy {
namespace {

using namespace testing;
namespace asio = boost::asio;

// Throws because gtest's ASSERT macros work only in functions returning void. An exception leaving
// a test body is reported as a failure of that test.
std::shared_ptr<WorkerRuntime> runtime_for(Snapshot snapshot) {
  auto runtime = build_worker_runtime(std::move(snapshot));
  if (!runtime) throw std::runtime_error("runtime: " + runtime.error().display());
  return *runtime;
}

// ---- Semaphore and permits ----

TEST(Semaphore, AcquiresWithoutWaitingAndReturnsOnRelease) {
  Semaphore sem(5);
  EXPECT_EQ(sem.capacity(), 5u);
  auto three = sem.try_acquire(3);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->count(), 3u);
  EXPECT_EQ(sem.available(), 2u);
  // Two are left of five, so a request for three gets nothing rather than a part.
  EXPECT_FALSE(sem.try_acquire(3));  // refused at once, nothing taken
  EXPECT_EQ(sem.available(), 2u);
  {
    // The inner scope ends this permit, which brings the count from 0 back to 2.
    auto two = sem.try_acquire(2);
    ASSERT_TRUE(two);
    EXPECT_EQ(sem.available(), 0u);
    EXPECT_FALSE(sem.try_acquire());
  }
  EXPECT_EQ(sem.available(), 2u);
  // Asking for zero succeeds with a permit that counts nothing, which differs from a refusal.
  auto none = sem.try_acquire(0);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->count(), 0u);
  three.reset();
  EXPECT_EQ(sem.available(), 5u);
}

TEST(Semaphore, HoldsUpToTheLargestQuota) {
  Semaphore full(Semaphore::kMaxPermits);
  EXPECT_EQ(full.available(), (std::uint64_t{1} << 61) - 1);
  auto all = full.try_acquire(Semaphore::kMaxPermits);
  ASSERT_TRUE(all);
  EXPECT_EQ(full.available(), 0u);
  // An early release leaves the permit with a count of 0, so its destructor has nothing to give
  // back a second time.
  all->release();
  EXPECT_EQ(full.available(), Semaphore::kMaxPermits);
  EXPECT_EQ(all->count(), 0u);

  // A larger capacity is cut to kMaxPermits, so a request for UINT64_MAX exceeds what even a full
  // semaphore has.
  Semaphore cut(UINT64_MAX);
  EXPECT_EQ(cut.capacity(), Semaphore::kMaxPermits);
  EXPECT_FALSE(cut.try_acquire(UINT64_MAX));
}

TEST(Semaphore, MergedPermitsReturnTogether) {
  Semaphore sem(10);
  Permit held;  // empty: belongs to no semaphore yet
  for (int i = 0; i < 3; ++i) {
    auto more = sem.try_acquire(2);
    ASSERT_TRUE(more);
    // The first merge ties the empty permit to sem, and later ones add to it: 2, 4, then 6. Each
    // source drops to 0, so the permits have a single owner.
    EXPECT_TRUE(held.merge(std::move(*more)));
    EXPECT_EQ(more->count(), 0u);
  }
  EXPECT_EQ(held.count(), 6u);
  EXPECT_EQ(sem.available(), 4u);

  Semaphore other(4);
  auto foreign = other.try_acquire(1);
  // A refused merge must leave both sides unchanged, since permits moved across would be returned
  // to the wrong semaphore.
  EXPECT_FALSE(held.merge(std::move(*foreign)));  // another quota's permits stay where they are
  EXPECT_EQ(foreign->count(), 1u);
  EXPECT_EQ(held.count(), 6u);

  Permit moved = std::move(held);
  EXPECT_EQ(held.count(), 0u);
  moved = Permit();  // assignment releases what was held
  EXPECT_EQ(sem.available(), 10u);
}

TEST(Semaphore, ConcurrentUseLosesNoPermit) {
  Semaphore sem(64);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        // Requests run from 1 to 7, so the four threads together hold at most 28 of the 64. Every
        // third round sends the permits through a merge, which covers both ways of giving them
        // back.
        auto p = sem.try_acquire(1 + i % 7);
        if (p && i % 3 == 0) {
          Permit merged;
          (void)merged.merge(std::move(*p));
        }
      }
    });
  }
  for (auto& t : threads)
    t.join();
  // Checked after the joins, when no thread can still hold a permit.
  EXPECT_EQ(sem.available(), 64u);
}

// ---- TaskTracker ----

// Waits on `io` for every task of `tracker` to end, then sets `waited`.
void spawn_wait(asio::io_context& io, TaskTracker& tracker, bool& waited) {
  // The lambda itself is passed, not the coroutine it returns, so co_spawn keeps its captures
  // alive while the coroutine runs. The tracker and the flag are held by pointer and must outlive
  // the run of io.
  asio::co_spawn(
      io,
      [tracker = &tracker, waited = &waited]() -> asio::awaitable<void> {
        co_await tracker->wait();
        *waited = true;
      },
      asio::detached);
}

// The bound on requests in progress: what the descriptors leave after the client connections (at most
// half of them) and 64 of the worker's own, two per request; a later request of a connection leaves a
// quarter free.
TEST(RequestBound, FollowsTheDescriptorLimitAndKeepsAQuarterForFirstRequests) {
  struct Case {
    std::uint64_t descriptors, max_connections, bound;
  };
  // For 20000 descriptors: 20000 - 4096 - 64 = 15840, halved to 7920. For 1024, connections are
  // capped at 512, so 448 remain and give 224. For 100 and 64 nothing remains after the
  // subtraction, and the bound stays at 1 instead of wrapping below zero.
  for (const Case& c : {Case{20000, 4096, 7920}, Case{1024, 4096, 224}, Case{400, 4096, 68},
                        Case{524288, 4096, 260064}, Case{100, 4096, 1}, Case{64, 10, 1}}) {
    SCOPED_TRACE(c.descriptors);
    EXPECT_EQ(request_bound(c.descriptors, c.max_connections), c.bound);
  }
  Semaphore sem(8);
  // The second argument is what must stay free. Taking 5 of 8 leaves 3; taking 2 more would leave
  // 1, below 2, and is refused; taking 1 leaves exactly 2 and passes. With nothing to keep free,
  // the last 2 can go.
  auto first = sem.try_acquire_leaving(5, 2);
  ASSERT_TRUE(first);
  EXPECT_FALSE(sem.try_acquire_leaving(2, 2));
  auto second = sem.try_acquire_leaving(1, 2);
  EXPECT_TRUE(second);
  auto last = sem.try_acquire_leaving(2, 0);
  EXPECT_TRUE(last);
  EXPECT_EQ(sem.available(), 0u);
}

TEST(TaskTracker, CountsTasksAndWaitsForAll) {
  asio::io_context io;
  TaskTracker tracker;
  std::vector<int> ended;
  for (int i = 1; i <= 3; ++i) {
    // The number and vector are parameters, not captures: the temporary lambda dies after this
    // statement, while the coroutine frame keeps its parameters. The vector is a reference and
    // must outlive io.run().
    tracker.spawn(io.get_executor(), [](int n, std::vector<int>& out) -> asio::awaitable<void> {
      // Delays of 20, 40 and 60 ms make the order of ending predictable.
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(20 * n));
      co_await timer.async_wait(asio::use_awaitable);
      out.push_back(n);
    }(i, ended));
  }
  // Tasks count from the spawn on, before the context has run any of them.
  EXPECT_EQ(tracker.size(), 3u);
  bool waited = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await tracker.wait();
        waited = true;
        EXPECT_EQ(ended.size(), 3u);  // all three had ended when the wait completed
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(waited);
  EXPECT_EQ(tracker.size(), 0u);
  EXPECT_EQ(ended, (std::vector<int>{1, 2, 3}));
}

// Covers two ways for a task to end without returning: an exception, and its frame being destroyed
// while suspended. The tracker is declared outside the context's scope because the dying frames
// still report to it.
TEST(TaskTracker, TaskThatThrowsOrIsNeverRunStillEnds) {
  TaskTracker tracker;
  {
    asio::io_context io;
    tracker.spawn(io.get_executor(), []() -> asio::awaitable<void> {
      throw std::runtime_error("task failed");
      // Unreachable, but it makes the lambda a coroutine, so the throw happens when the task runs
      // and not when it is called.
      co_return;
    }());
    tracker.spawn(io.get_executor(), []() -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await timer.async_wait(asio::use_awaitable);
    }());
    // Long enough for the failing task to finish, and far too short for the one-hour timer.
    io.run_for(std::chrono::milliseconds(50));
    EXPECT_EQ(tracker.size(), 1u);  // the failed one ended, the waiting one runs
  }
  EXPECT_EQ(tracker.size(), 0u);  // destroyed with its context
  asio::io_context io;
  bool waited = false;
  spawn_wait(io, tracker, waited);
  io.run();
  EXPECT_TRUE(waited);  // nothing running: completes at once
}

// A ticket counts as a running task wherever it is moved, and the wait for all tasks ends only once the
// last ticket is gone.
TEST(TaskTracker, ATicketCountsAsARunningTaskUntilItIsGone) {
  asio::io_context io;
  TaskTracker tracker;
  // The optional lets the test destroy the moved-from ticket at a chosen moment and see that the
  // count stays at 1.
  std::optional<TaskTracker::Ticket> held(tracker.ticket());
  EXPECT_EQ(tracker.size(), 1u);
  bool waited = false;
  spawn_wait(io, tracker, waited);
  // poll() runs what is ready and returns, so the waiter gets to its wait without blocking the
  // test.
  io.poll();
  EXPECT_FALSE(waited);
  TaskTracker::Ticket moved = std::move(*held);
  held.reset();
  EXPECT_EQ(tracker.size(), 1u);  // a moved-from ticket counts nothing
  io.poll();
  EXPECT_FALSE(waited);
  // Assigning an empty ticket ends the last counted one, and the run of io below can then finish
  // the wait.
  moved = TaskTracker::Ticket();
  EXPECT_EQ(tracker.size(), 0u);
  io.run();
  EXPECT_TRUE(waited);
}

// ---- route generations ----

struct InstallCase {
  const char* name;
  // Applied to a fresh copy of the base snapshot, so a case states only what differs from the
  // table being served.
  std::function<void(Snapshot&)> change;
  std::string_view error;          // empty: installed
  std::uint64_t generation_after;  // the generation served afterwards
};

TEST(RouteGenerations, InstallRules) {
  const std::vector<InstallCase> cases = {
      {"older generation", [](Snapshot& s) { s.generation = 5; }, messages::kStaleGeneration, 7},
      {"same generation, other target",
       [](Snapshot& s) { s.http[0].target.address = addr("127.0.0.1:3001"); },
       messages::kGenerationContentDiffers, 7},
      {"same generation, other tuning", [](Snapshot& s) { s.tuning.idle_timeout_seconds = 5; },
       messages::kGenerationContentDiffers, 7},
      {"newer with other max_connections",
       [](Snapshot& s) {
         s.generation = 8;
         s.tuning.max_connections = 10;
       },
       messages::kLimitsRequireReplacement, 7},
      {"newer with other max_spool_bytes",
       [](Snapshot& s) {
         s.generation = 8;
         s.tuning.max_spool_bytes = 10;
       },
       messages::kLimitsRequireReplacement, 7},
      {"newer with an expired certificate",
       [](Snapshot& s) {
         s.generation = 8;
         LeafSpec leaf;
         leaf.dns_names = {"*.example.com"};
         // The validity window ran from ten days ago to one day ago. The key is replaced along
         // with the certificate so that the pair still matches and only the dates are wrong.
         leaf.not_before = unix_now() - 10 * 86400;
         leaf.not_after = unix_now() - 86400;
         auto issued = test_ca().issue(leaf);
         s.certificates[0].cert_pem = issued.chain_pem;
         s.certificates[0].key_pem = issued.key.pkcs8_pem();
       },
       messages::kCertificateNotCurrent, 7},
      {"newer and invalid", [](Snapshot& s) { s.generation = 8, s.tuning.max_connections = 0; },
       messages::kInvalidLimits, 7},
      {"newer with only the idle timeout changed",
       [](Snapshot& s) {
         s.generation = 8;
         s.tuning.idle_timeout_seconds = 5;
       },
       "", 8},
      {"much newer, new routes",
       [](Snapshot& s) {
         // Generations need only grow: going from 7 straight to 1000 is accepted.
         s.generation = 1000;
         s.http.push_back(http_route("other.example.com", "/", 443, true));
       },
       "", 1000},
  };
  for (const auto& c : cases) {
    // A new runtime for each case keeps an installed generation from affecting the cases after it.
    auto runtime = runtime_for(base_snapshot());
    const auto before = runtime->routes();
    Snapshot next = base_snapshot();
    c.change(next);
    auto result = runtime->apply_route_generation(next);
    if (c.error.empty()) {
      // gtest evaluates the streamed message only on failure, so error() is not called on a
      // successful result.
      EXPECT_TRUE(result) << c.name << ": " << result.error().display();
      // Compares pointers. Holding the old table in before keeps its address from being reused, so
      // a difference really means a new table.
      EXPECT_NE(runtime->routes(), before) << c.name;
      EXPECT_EQ(runtime->routes()->snapshot(), next) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().display(), c.error) << c.name;
      EXPECT_EQ(result.error().kind, ProxyError::Kind::InvalidInput) << c.name;
      EXPECT_EQ(runtime->routes(), before) << c.name;  // the same table, not an equal copy
    }
    EXPECT_EQ(runtime->current_generation(), c.generation_after) << c.name;
  }
}

TEST(RouteGenerations, SameContentIsANoOpAndOldTablesLiveOn) {
  auto runtime = runtime_for(base_snapshot());
  const auto first = runtime->routes();
  // The same generation is accepted here because the content is equal too; a difference in content
  // is refused in the rules above.
  ASSERT_TRUE(runtime->apply_route_generation(base_snapshot()));
  EXPECT_EQ(runtime->routes(), first);  // not swapped

  Snapshot next = base_snapshot();
  next.generation = 8;
  next.http[0].path_prefix = "/shop";
  ASSERT_TRUE(runtime->apply_route_generation(next));
  // A task that took the old table still serves from it, whole.
  EXPECT_EQ(first->snapshot(), base_snapshot());
  EXPECT_EQ(runtime->routes()->snapshot().http[0].path_prefix, "/shop");
}

TEST(RouteGenerations, BuildRefusesAnInvalidBootstrap) {
  Snapshot s = base_snapshot();
  s.tuning.max_connections = 0;
  auto runtime = build_worker_runtime(s);
  ASSERT_FALSE(runtime);
  EXPECT_EQ(runtime.error().display(), messages::kInvalidLimits);
}

// Readers load the table while the main thread installs generations 8 to 29. Port and generation
// change together, so a reader that saw half of an install would find a pair that does not match.
TEST(RouteGenerations, ConcurrentReadersAlwaysSeeWholeTables) {
  auto runtime = runtime_for(base_snapshot());
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // The table is taken once per round and both values are read from it. Two calls to
        // routes() could return different generations and report a false mismatch.
        auto table = runtime->routes();
        // Every installed generation n routes to port 3000 + n % 100.
        const auto& s = table->snapshot();
        // Generation 7 is the base snapshot, which is not built by the port rule, so it is left
        // out.
        if (s.generation > 7 && s.http[0].target.address.port() != 3000 + s.generation % 100) ++torn;
      }
    });
  }
  for (std::uint64_t g = 8; g < 30; ++g) {
    Snapshot next = base_snapshot();
    next.generation = g;
    // Generation 8 gets port 3008, and generation 29 gets port 3029.
    next.http[0].target.address = addr(("127.0.0.1:" + std::to_string(3000 + g % 100)).c_str());
    ASSERT_TRUE(runtime->apply_route_generation(next));
  }
  stop = true;
  for (auto& t : readers)
    t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(runtime->current_generation(), 29u);
}

// ---- status ----

TEST(RuntimeStatus, ConnectionsAndCertificates) {
  // A limit of 3 lets the test use up the quota with a few permits.
  Snapshot s = base_snapshot();
  s.tuning.max_connections = 3;
  auto runtime = runtime_for(s);
  EXPECT_EQ(runtime->active_connection_count(), 0u);
  std::vector<Permit> open;
  for (int i = 0; i < 3; ++i)
    open.push_back(*runtime->connection_permits().try_acquire());
  EXPECT_EQ(runtime->active_connection_count(), 3u);
  EXPECT_FALSE(runtime->connection_permits().try_acquire());
  // Destroying one permit is all it takes to end a connection in the count; there is no separate
  // call for it.
  open.pop_back();
  EXPECT_EQ(runtime->active_connection_count(), 2u);
  EXPECT_EQ(runtime->spool_permits().capacity(), s.tuning.max_spool_bytes);

  const auto statuses = runtime->certificate_statuses();
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].hostname, "*.example.com");
  EXPECT_TRUE(statuses[0].valid);
}

// ---- drain accounting ----

TEST(Drain, FenceRefusesNewUsesWhileCountedOnesFinish) {
  auto runtime = runtime_for(base_snapshot());
  auto first = runtime->acquire_upstream("X");
  auto second = runtime->acquire_upstream("X");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(runtime->drain_statuses(), (std::map<std::string, std::uint64_t>{{"X", 2}}));

  // The number is the count of uses still in progress at the time of the fence, here the two
  // guards.
  EXPECT_EQ(runtime->fence_incarnation("X"), (DrainStatus{"X", true, 2}));
  EXPECT_FALSE(runtime->acquire_upstream("X"));
  first.reset();
  EXPECT_EQ(runtime->drain_statuses(), (std::map<std::string, std::uint64_t>{{"X", 1}}));
  second.reset();
  EXPECT_TRUE(runtime->drain_statuses().empty());
  // The fence stays after the last use has ended: fencing again reports 0, and new uses are still
  // refused.
  EXPECT_EQ(runtime->fence_incarnation("X"), (DrainStatus{"X", true, 0}));
  EXPECT_FALSE(runtime->acquire_upstream("X"));

  // A name can be fenced before its first use, and that use is then refused as well.
  EXPECT_EQ(runtime->fence_incarnation("never-used"), (DrainStatus{"never-used", true, 0}));
  EXPECT_FALSE(runtime->acquire_upstream("never-used"));
  EXPECT_TRUE(runtime->acquire_upstream("Y"));  // others are unaffected
}

TEST(Drain, GuardCopiesCountAndReleasesNeverUnderflow) {
  auto runtime = runtime_for(base_snapshot());
  auto guard = runtime->acquire_upstream("X");
  ASSERT_TRUE(guard);
  EXPECT_EQ(guard->incarnation(), "X");
  runtime->fence_incarnation("X");
  {
    // Inside this block the count goes from 1 to 2 with the copy, stays at 2 through the move, and
    // reaches 3 with the next copy. The end of the block brings it back to 1, because the
    // moved-from guard releases nothing.
    UpstreamGuard copy = *guard;  // counted although X is fenced now
    EXPECT_EQ(runtime->drain_statuses().at("X"), 2u);
    UpstreamGuard moved = std::move(copy);  // a move counts nothing new
    EXPECT_EQ(runtime->drain_statuses().at("X"), 2u);
    UpstreamGuard assigned = *guard;
    EXPECT_EQ(runtime->drain_statuses().at("X"), 3u);
    assigned = moved;  // releases its own use, counts the copied one
    EXPECT_EQ(runtime->drain_statuses().at("X"), 3u);
  }
  EXPECT_EQ(runtime->drain_statuses().at("X"), 1u);
  auto y = runtime->acquire_upstream("Y");
  *guard = *y;  // now a use of Y: X's use is released
  // Both guards now count on Y, and X disappears from the map instead of staying at 0.
  EXPECT_EQ(runtime->drain_statuses(), (std::map<std::string, std::uint64_t>{{"Y", 2}}));
  guard.reset();
  y.reset();
  EXPECT_TRUE(runtime->drain_statuses().empty());
}

// A new route generation forgets incarnations with no use in progress, never the count of one in use:
// its guards, their copies and a new use all count on the same uses.
TEST(Drain, UsesInProgressSurviveANewRouteGeneration) {
  auto runtime = runtime_for(base_snapshot());
  auto kept = runtime->acquire_upstream("X");
  // The guard for Y is a temporary that ends with this statement, so Y has no use in progress when
  // the new generation arrives, while X has one.
  ASSERT_TRUE(kept && runtime->acquire_upstream("Y"));
  Snapshot next = base_snapshot();
  next.generation += 1;
  ASSERT_TRUE(runtime->apply_route_generation(next));
  EXPECT_EQ(runtime->drain_statuses(), (std::map<std::string, std::uint64_t>{{"X", 1}}));
  UpstreamGuard copy = *kept;
  auto again = runtime->acquire_upstream("X");
  EXPECT_EQ(runtime->drain_statuses(), (std::map<std::string, std::uint64_t>{{"X", 3}}));
  // The original guard, its copy and the new use make three on one count. A count restarted by the
  // install would show fewer here and could report X as drained too early.
  EXPECT_EQ(runtime->fence_incarnation("X"), (DrainStatus{"X", true, 3}));
  kept.reset();
  again.reset();
  // Only the copy is left, and it alone keeps X in the map.
  EXPECT_EQ(runtime->drain_statuses(), (std::map<std::string, std::uint64_t>{{"X", 1}}));
  auto y = runtime->acquire_upstream("Y");
  EXPECT_EQ(runtime->drain_statuses(), (std::map<std::string, std::uint64_t>{{"X", 1}, {"Y", 1}}));
}

TEST(Drain, GuardsOutliveTheRuntime) {
  std::optional<UpstreamGuard> guard;
  {
    auto runtime = runtime_for(base_snapshot());
    // The runtime goes at the end of this block while the guard still holds a use, so the release
    // below must find its counter alive.
    guard = runtime->acquire_upstream("X");
  }
  guard.reset();  // the drain state is shared, not owned by the runtime alone
  SUCCEED();
}

// ---- per-upstream clients ----

Snapshot with_targets(std::uint64_t generation, const std::string& http_incarnation,
                      const std::string& tcp_incarnation, std::uint64_t connect_timeout) {
  Snapshot s = base_snapshot();
  s.generation = generation;
  // Every HTTP route gets the same incarnation, so changing this one name takes the old one out of
  // HTTP routing altogether.
  for (auto& route : s.http)
    route.target.incarnation = http_incarnation;
  s.probe->target.incarnation = "probe-1";
  // Replaces the whole list, leaving a single TCP route whose incarnation the caller picks.
  s.tcp = {tcp_route("db.example.net", 443, true)};
  s.tcp[0].target.incarnation = tcp_incarnation;
  s.tuning.connect_timeout_seconds = connect_timeout;
  return s;
}

TEST(UpstreamClients, KeptWhileRoutedOverHttpDroppedOtherwise) {
  auto runtime = runtime_for(with_targets(7, "Y", "T", 10));
  auto client = runtime->upstream_client("Y", 10);
  ASSERT_TRUE(client);
  // The timeout matters only when a client is built; a later request with 99 does not alter the
  // stored client.
  EXPECT_EQ(runtime->upstream_client("Y", 99), client);  // the stored one, whatever the timeout asked
  EXPECT_EQ(client->settings().connect_timeout, std::chrono::seconds(10));
  auto probe = runtime->upstream_client("probe-1", 10);
  auto tcp_only = runtime->upstream_client("T", 10);

  // Still routed over HTTP: kept with its connect timeout, though the tuning changed.
  ASSERT_TRUE(runtime->apply_route_generation(with_targets(8, "Y", "T", 20)));
  EXPECT_EQ(runtime->upstream_client("Y", 20), client);
  EXPECT_EQ(runtime->upstream_client("Y", 20)->settings().connect_timeout, std::chrono::seconds(10));
  EXPECT_EQ(runtime->upstream_client("probe-1", 20), probe);  // the probe target keeps its client too
  // tcp_only still holds the old client, so its address cannot be reused and the inequality proves
  // a rebuild.
  EXPECT_NE(runtime->upstream_client("T", 20), tcp_only);     // a TCP target keeps none

  // Only a TCP route names Y now: its HTTP client goes.
  ASSERT_TRUE(runtime->apply_route_generation(with_targets(9, "Z", "Y", 30)));
  // The timeout of 30 shows that this client was built now and not taken from before.
  auto rebuilt = runtime->upstream_client("Y", 30);
  EXPECT_NE(rebuilt, client);
  EXPECT_EQ(rebuilt->settings().connect_timeout, std::chrono::seconds(30));

  // A refused install changes no client.
  auto z = runtime->upstream_client("Z", 30);
  // Generation 5 is older than 9 and is refused. Z must keep its client although the refused
  // snapshot routes to Q instead.
  EXPECT_FALSE(runtime->apply_route_generation(with_targets(5, "Q", "T", 30)));
  EXPECT_EQ(runtime->upstream_client("Z", 30), z);
}

TEST(UpstreamClients, FenceDropsTheClientAndHugeTimeoutsSaturate) {
  auto runtime = runtime_for(with_targets(7, "Y", "T", 10));
  auto client = runtime->upstream_client("Y", 10);
  // The fence removes the stored client, so the next request builds another even though the routes
  // still name Y.
  runtime->fence_incarnation("Y");
  EXPECT_NE(runtime->upstream_client("Y", 10), client);

  // UINT64_MAX seconds does not fit a signed 64-bit count, and a plain cast would give -1. The
  // check demands a timeout beyond a thousand years instead of a negative or wrapped one.
  auto huge = runtime->upstream_client("H", UINT64_MAX);
  EXPECT_GT(huge->settings().connect_timeout, std::chrono::hours(24 * 365 * 1000));
}

// ---- error page ----

TEST(RuntimeErrorPage, RenderedOnceFromTheThemeFile) {
  // No theme file under this PROGRAMDATA: the built-in theme.
  ::setenv("PROGRAMDATA", "/nonexistent-tolvane-test", 1);
  // The variable is set only while the runtime is being built, then removed so that later tests do
  // not inherit it.
  auto runtime = runtime_for(base_snapshot());
  ::unsetenv("PROGRAMDATA");
  ASSERT_TRUE(runtime->error_page());
  EXPECT_EQ(*runtime->error_page(), render_error_page_with(theme::default_theme()));
  // Equal pointers show that both calls return the same stored page and do not render it again.
  EXPECT_EQ(runtime->error_page().get(), runtime->error_page().get());
}

}  // namespace
}  // namespace tolvane::proxy
