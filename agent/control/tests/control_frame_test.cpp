/*
 * Tests the control frame on a real runtime: the limit of four bodies, abandoned and throwing
 * calls, the configuration and setup locks, the method table, the refresher loop and the stop
 * flag. The fixture posts bodies to the runtime's blocking threads and hands replies back through
 * futures. Latches hold bodies at a known point so that permits can be counted from the test
 * thread, which has to release them before the latches go out of scope.
 */
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include <tolvane/agent/control/control_server.hpp>
#include <tolvane/agent/control/frame.hpp>
#include <tolvane/agent/lib/async_runtime.hpp>
#include <tolvane/harness/harness.hpp>

namespace {

namespace agent = tolvane::agent;
namespace la = tolvane::local_api;

// Sets only the appliance name and leaves the other fields at their defaults, which the snapshot
// test below sees as "unconfigured".
agent::Config test_config() {
  agent::Config config;
  config.appliance = "edge";
  return config;
}

class ControlFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    // Eight blocking threads are twice the four permits, so a refused fifth call is due to the
    // permit limit and not to a lack of threads.
    auto built = agent::AsyncRuntime::build({.worker_threads = 1, .max_blocking_threads = 8});
    ASSERT_TRUE(built);
    runtime_ = std::move(*built);
    // Captures a plain pointer, so the poster must not be used after runtime_ is gone.
    post_ = [rt = runtime_.get()](std::function<void()> job) { rt->post_blocking(std::move(job)); };
  }

  // Starts one framed call; its answer arrives through the returned future.
  std::future<la::Reply> call(agent::Body body) {
    // Shared with the reply callback, which keeps the promise valid even when the caller has
    // dropped its future.
    auto promise = std::make_shared<std::promise<la::Reply>>();
    auto future = promise->get_future();
    agent::run_permitted_body(state_, post_, std::move(body),
                              [promise](la::Reply r) { promise->set_value(std::move(r)); });
    return future;
  }

  // Members are destroyed in reverse order: first the poster, then the runtime, and last the state
  // that its jobs may use.
  agent::ControlState state_ = agent::new_control_state(test_config());
  std::unique_ptr<agent::AsyncRuntime> runtime_;
  agent::BlockingPoster post_;
};

TEST_F(ControlFrame, FourBodiesRunTheFifthIsRefusedAtOnce) {
  std::latch release(1);
  std::latch running(4);
  std::vector<std::future<la::Reply>> calls;
  for (int i = 0; i < 4; ++i) {
    calls.push_back(call([&](const agent::ControlState&) -> agent::BodyResult {
      running.count_down();
      release.wait();
      tolvane::json::Object o;
      o["version"] = tolvane::json::Value(std::string("1"));
      o["setup"] = tolvane::json::Value(true);
      return tolvane::json::Value(std::move(o));
    }));
  }
  // Once all four bodies are running, all four permits are taken. Without this wait the fifth call
  // could get one and run.
  running.wait();
  auto fifth = call([](const agent::ControlState&) -> agent::BodyResult { return tolvane::json::Value(); });
  // The four bodies are still blocked here, so an answer now shows that the fifth call was refused
  // and not queued behind them.
  ASSERT_EQ(fifth.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto refused = fifth.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            (la::Status{la::StatusCode::ResourceExhausted, "console request limit reached"}));
  // Hello takes no permit.
  EXPECT_EQ(agent::handle_hello().capabilities.size(), 8U);
  release.count_down();
  for (auto& c : calls) {
    auto reply = c.get();
    ASSERT_TRUE(reply);
    auto document = la::decode<la::Document>(*reply);
    ASSERT_TRUE(document);
    // The keys come out sorted, although the body set "version" before "setup".
    EXPECT_EQ(document->json, R"({"setup":true,"version":"1"})");
  }
  ASSERT_TRUE(tolvane::harness::wait_until([&] { return state_.console_permits->available() == 4; }));
}

TEST_F(ControlFrame, AbandonedCallKeepsItsPermitUntilTheBodyEnds) {
  std::latch release(1);
  std::latch started(1);
  {
    // Unlike a future from std::async, one from a promise does not block when destroyed, so
    // leaving the scope really abandons the call while its body still waits.
    auto abandoned = call([&](const agent::ControlState&) -> agent::BodyResult {
      started.count_down();
      release.wait();
      return tolvane::json::Value();
    });
    started.wait();
  }  // the caller stops waiting
  // One of four permits is still held, leaving 3, although nobody waits for the reply any more.
  EXPECT_EQ(state_.console_permits->available(), 3U);
  release.count_down();
  ASSERT_TRUE(tolvane::harness::wait_until([&] { return state_.console_permits->available() == 4; }));
}

TEST_F(ControlFrame, ThrowingBodyIsAnInternalFailureAndFreesItsPermit) {
  ::testing::internal::CaptureStderr();
  auto reply =
      call([](const agent::ControlState&) -> agent::BodyResult { throw std::runtime_error("boom"); }).get();
  // The get() above has already waited for the reply, so this also requires the log line to be
  // written before the reply is delivered.
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(logged, "local operation failed: the request's work failed: boom\n");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(),
            (la::Status{la::StatusCode::Internal, "local operation failed; inspect agent diagnostics"}));
  // Checked once without polling, so the permit has to be back by the time the reply arrives.
  EXPECT_EQ(state_.console_permits->available(), 4U);
  // A status chosen by the body goes through unchanged.
  auto chosen =
      call([](const agent::ControlState&) -> agent::BodyResult {
        return std::unexpected(la::Status{la::StatusCode::FailedPrecondition, "application is not deployed"});
      }).get();
  ASSERT_FALSE(chosen);
  EXPECT_EQ(chosen.error().code, la::StatusCode::FailedPrecondition);
}

TEST_F(ControlFrame, LockWhoseHolderThrowsIsBroken) {
  // The exception passes through to the caller, but the lock stays marked as broken because the
  // change may be half made.
  EXPECT_THROW(state_.shared_config->update([](agent::Config&) { throw std::runtime_error("half way"); }),
               std::runtime_error);
  EXPECT_TRUE(state_.shared_config->broken());
  auto copy = agent::clone_shared_status(state_);
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error().code, la::StatusCode::Internal);
  // Even a change that does nothing is refused once the lock is broken.
  EXPECT_FALSE(state_.shared_config->update([](agent::Config&) {}));
}

TEST_F(ControlFrame, SetupLockIsTriedOrAwaitedInArrivalOrder) {
  auto& lock = *state_.setup_lock;
  auto first = lock.try_lock();
  ASSERT_TRUE(first);
  EXPECT_FALSE(lock.try_lock());
  std::vector<int> order;
  // Lives outside the callback so that the guard moved into it keeps the lock held after the
  // callback returns.
  std::optional<agent::SetupLock::Guard> second;
  lock.lock_async([&](agent::SetupLock::Guard g) {
    order.push_back(1);
    second = std::move(g);
  });
  // This callback does not keep its guard, so the lock is free again as soon as it returns.
  lock.lock_async([&](agent::SetupLock::Guard) { order.push_back(2); });
  EXPECT_TRUE(order.empty());
  // The release runs the next waiter before reset() returns, which is why the order can be checked
  // on the following line without waiting.
  first.reset();
  EXPECT_EQ(order, std::vector<int>{1});
  EXPECT_FALSE(lock.try_lock());  // handed on, never free in between
  // Releasing the second guard runs the last waiter, and as that one drops its guard at once, the
  // lock ends up free.
  second.reset();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_FALSE(lock.held());
  EXPECT_TRUE(lock.try_lock());
}

TEST_F(ControlFrame, HelloAndThePlaceholders) {
  const auto hello = agent::handle_hello();
  EXPECT_EQ(hello.version, "1");
  EXPECT_EQ(hello.capabilities,
            (std::vector<std::string>{"snapshot", "network-config", "logs-tail", "metrics", "setup",
                                      "replace-app", "restart", "backup"}));
  auto methods = agent::control_methods(state_, post_, {});
  ASSERT_EQ(methods.size(), 6U);
  for (auto& m : methods) {
    std::promise<la::Reply> p;
    m.handler("", [&](la::Reply r) { p.set_value(std::move(r)); });
    // Waits for the callback, which holds p by reference, so p cannot go out of scope before the
    // reply is set. It also works if the handler has already answered.
    auto r = p.get_future().get();
    if (m.path == la::kHelloPath) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, la::encode(hello));
    } else if (m.path == la::kSnapshotPath) {
      // Without a credential bundle the document holds the setup defaults.
      ASSERT_TRUE(r) << r.error().message;
      auto document = la::decode<la::Document>(*r);
      ASSERT_TRUE(document);
      EXPECT_NE(document->json.find(R"("state":"unconfigured")"), std::string::npos);
    } else if (m.path == la::kSetupPath || m.path == la::kOperatePath) {
      // Judged on the empty request: no token; not enrolled.
      ASSERT_FALSE(r) << m.path;
      EXPECT_EQ(r.error().code, m.path == la::kSetupPath ? la::StatusCode::InvalidArgument
                                                         : la::StatusCode::FailedPrecondition);
    } else if (m.path == la::kMetricsPath) {
      // No store: the scrape fails into the view; the databases answer beside it.
      ASSERT_TRUE(r) << r.error().message;
      auto document = la::decode<la::Document>(*r);
      ASSERT_TRUE(document);
      EXPECT_NE(document->json.find(R"("databases":{)"), std::string::npos) << document->json;
    } else if (m.path == la::kLogsPath) {
      // The empty request names no log.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, la::StatusCode::FailedPrecondition);
      EXPECT_EQ(r.error().message, "logs unavailable or invalid target/tail");
    } else {
      // A method added to the table fails here until it gets a branch of its own.
      ADD_FAILURE() << "unexpected method " << m.path;
    }
  }
}

TEST_F(ControlFrame, RefresherBuildsAtOnceThenEachPeriodAndStopsWithinOneBuild) {
  agent::WatchedFlag stop;
  std::atomic<int> builds = 0;
  auto task = std::async(std::launch::async, [&] {
    agent::control_task(
        [&] {
          // The second build throws, so reaching a third one shows that the loop outlives a failed
          // build.
          if (++builds == 2) throw std::runtime_error("a failed build is ignored");
        },
        stop, std::chrono::milliseconds(20));
  });
  ASSERT_TRUE(tolvane::harness::wait_until([&] { return builds >= 3; }));
  stop.set();
  ASSERT_EQ(task.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const int after = builds;
  EXPECT_EQ(builds.load(), after);

  // A long period: the stop ends the wait at once.
  agent::WatchedFlag quick;
  std::atomic<int> once = 0;
  // With a period of one hour, a first build within the wait shows that it does not wait for the
  // period, and ending within 5 s can only come from the flag.
  auto slow = std::async(std::launch::async,
                         [&] { agent::control_task([&] { ++once; }, quick, std::chrono::hours(1)); });
  ASSERT_TRUE(tolvane::harness::wait_until([&] { return once == 1; }));
  quick.set();
  EXPECT_EQ(slow.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST(WatchedFlag, ForwardingLetsOneWaitEndOnTheFirstOfSeveralFlags) {
  auto first = std::make_shared<agent::WatchedFlag>();
  auto second = std::make_shared<agent::WatchedFlag>();
  auto either = std::make_shared<agent::WatchedFlag>();
  first->forward_to(either);
  second->forward_to(either);
  auto waiter = std::async(std::launch::async, [&] { either->wait(); });
  // A timeout is the expected result: with neither flag set, the waiter has to be still waiting
  // after 50 ms.
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  second->set();
  EXPECT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // Forwarding runs one way: setting one source marks the follower but not the other source.
  EXPECT_FALSE(first->is_set());

  // A flag already set passes on at once; a follower that is gone is skipped.
  auto late = std::make_shared<agent::WatchedFlag>();
  second->forward_to(late);
  EXPECT_TRUE(late->is_set());
  auto gone = std::make_shared<agent::WatchedFlag>();
  first->forward_to(gone);
  gone.reset();
  // Chains pass on: a flag's followers set their own.
  auto mid = std::make_shared<agent::WatchedFlag>();
  auto last = std::make_shared<agent::WatchedFlag>();
  first->forward_to(mid);
  mid->forward_to(last);
  // This one call has to pass over the destroyed follower and run through mid to last before it
  // returns, since last is read right after it.
  first->set();
  EXPECT_TRUE(last->is_set());
}

}  // namespace
