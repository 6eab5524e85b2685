// The controller client over the real controller pipe, against a scripted controller: the lock file, one
// call, the acquisition's numbering, the unlocked status query and the poisoned in-process lock.
#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <tolvane/agent/proxy/proxy_client.hpp>
#include <tolvane/agent/proxy/proxy_publication.hpp>
#include <tolvane/harness/harness.hpp>

#include "controller_script.hpp"

namespace tolvane::agent {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Takes the lock through its whole life on disk: acquiring it creates a regular file, dropping it
// leaves the file behind, and anything at that path other than a regular file is refused with a
// fixed message.
TEST_F(ProxyClientTest, LockFile) {
  const fs::path lock_path = state_dir_ / "controller-client.lock";
  {
    // The lock lives only until the closing brace, so the checks after it see the file once the
    // lock object is gone.
    auto lock = lock_controller_client(state_dir_);
    ASSERT_TRUE(lock.has_value()) << lock.error().message;
    EXPECT_TRUE(fs::is_regular_file(lock_path));
  }
  // Created empty, and it stays.
  EXPECT_TRUE(fs::is_regular_file(lock_path));
  // Size zero shows that holding the lock wrote nothing into the file.
  EXPECT_EQ(fs::file_size(lock_path), 0u);

  // Each arrange runs on a path that was just cleared, so it has to create lock_path itself.
  struct Row {
    std::string name;
    std::function<void()> arrange;
  };
  const std::vector<Row> refused = {
      {"a directory", [&] { fs::create_directory(lock_path); }},
      {"a link to a file",
       [&] {
         // The target is a real, regular file, so following the link would find a usable lock
         // file. The refusal therefore depends on the link itself.
         harness::write_file(state_dir_ / "elsewhere", "");
         fs::create_symlink(state_dir_ / "elsewhere", lock_path);
       }},
      {"a dangling link", [&] { fs::create_symlink(state_dir_ / "nowhere", lock_path); }},
  };
  for (const Row& row : refused) {
    SCOPED_TRACE(row.name);
    // remove_all deletes a link rather than its target and accepts a path that does not exist. The
    // first pass clears the regular file left by the block above.
    fs::remove_all(lock_path);
    row.arrange();
    // Refused at once, not after the polling limit.
    const auto started = std::chrono::steady_clock::now();
    // With a limit of 30s, a refusal that went through polling would take at least that long. The
    // 10s bound below tells the two apart and still leaves room for a slow machine.
    auto lock = lock_controller_client(state_dir_, LockPolling{20ms, 30s});
    ASSERT_FALSE(lock.has_value());
    EXPECT_EQ(lock.error().message, "invalid proxy controller lock file");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  }
  fs::remove_all(lock_path);
  // Opening the dangling link with creation would have made its target, so the absence of
  // "nowhere" shows that the refused attempt created nothing through the link.
  EXPECT_FALSE(fs::exists(state_dir_ / "nowhere"));
}

// Covers contention in three steps: a short limit that runs out, a waiter that gets the lock after
// a release, and a limit measured on a fake clock. Each step must free the lock before the next
// one starts.
TEST_F(ProxyClientTest, LockFileHeldElsewhere) {
  // Two handles conflict as two processes would.
  auto other = platform::FileLock::try_acquire(state_dir_ / "controller-client.lock");
  ASSERT_TRUE(other.has_value());
  auto refused = lock_controller_client(state_dir_, LockPolling{5ms, 100ms});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "lock acquisition failed because the operation would block");
  EXPECT_EQ(refused.error().kind, IoError::Kind::Other);

  // Released while a waiter polls: the waiter goes on.
  std::promise<void> polling;
  auto waiter = std::async(std::launch::async, [&] {
    // The signal comes before the call, so it only says that the thread is running. The 50ms sleep
    // then leaves time for about ten polls at 5ms, and a waiter that starts later still finds the
    // lock free and passes.
    polling.set_value();
    return lock_controller_client(state_dir_, LockPolling{5ms, 60s});
  });
  polling.get_future().wait();
  std::this_thread::sleep_for(50ms);
  // Moving the lock into an optional lets reset() destroy it at this exact point, while the waiter
  // runs, instead of at the end of the test.
  std::optional<platform::FileLock> released(std::move(*other));
  released.reset();
  {
    // The inner scope drops the lock won by the waiter. Otherwise the try_acquire in the next
    // block would conflict with it.
    auto taken = waiter.get();
    EXPECT_TRUE(taken.has_value()) << taken.error().message;
  }

  // The limit runs on the given clock: a waiter with a minute to go gives up once its clock has passed it.
  {
    auto held = platform::FileLock::try_acquire(state_dir_ / "controller-client.lock");
    ASSERT_TRUE(held.has_value());
    platform::FakeClock clock;
    // The future is declared after the clock and the held lock, so it is destroyed first and its
    // destructor joins the thread while both still exist. Each advance of 61s exceeds the 60s
    // limit, so one move after the deadline is taken is enough.
    auto gives_up = std::async(std::launch::async, [&] {
      return lock_controller_client(state_dir_, LockPolling{1ms, 60s}, clock);
    });
    // Moved on until the waiter ends, as its deadline may be taken after any one move.
    while (gives_up.wait_for(5ms) != std::future_status::ready)
      clock.advance(61s);
    auto given_up = gives_up.get();
    ASSERT_FALSE(given_up.has_value());
    EXPECT_EQ(given_up.error().message, "lock acquisition failed because the operation would block");
  }

  // The status query takes no lock.
  ScriptedController controller(parse(R"({"controller_epoch":3})"));
  auto status = query_proxy_status(client());
  ASSERT_TRUE(status.has_value()) << status.error().message;
  EXPECT_EQ(status->find("controller_epoch")->as_u64(), 3u);
  // A single get_status and no hello: the query needs no acquisition first.
  EXPECT_EQ(controller.requests(), std::vector<std::string>{"get_status"});
}

// Acquisition sends hello, then proposes controller_epoch + 1 with the accepted generation and the
// old epoch as previous. The operation number is the larger of the clock in microseconds and
// highest_operation + 1, and the next number is one more, both stopping at the 64-bit maximum.
TEST_F(ProxyClientTest, Acquisition) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Row {
    std::string name;
    std::string hello;
    // Answers by method name. An empty map leaves acquire_controller to the scripted controller's
    // default, which accepts.
    std::map<std::string, ScriptedController::Answer> script;
    std::vector<std::string> sent;
    std::string outcome;  // "epoch E generation G next N", or the error
    // Divided by 1000 to set the fake clock, so it must be whole milliseconds or the expected
    // numbers would be off by the lost remainder.
    std::int64_t clock_micros = kClockMicros;
  };
  // The result is captured by value because the answer runs long after this call has returned.
  auto acquire_answer = [](const std::string& result) {
    return std::map<std::string, ScriptedController::Answer>{
        {"acquire_controller", [result](const Request& r) { return ok(r, parse(result)); }}};
  };
  // In the first row 12 is far below the clock, so the clock numbers the operation and epoch 7
  // becomes 8. In the second, clock + 500 gives operation clock + 501 and next clock + 502. At
  // kMax, adding one would wrap to 0, so operation and next both stay at kMax.
  const std::vector<Row> rows = {
      {"the clock numbers the operation",
       R"({"controller_epoch":7,"accepted_generation":3,"highest_operation":12})",
       {},
       {"hello", "acquire_controller epoch=8 gen=3 op=clock previous=7"},
       fmt::format("epoch 8 generation 3 next {}", kClockMicros + 1)},
      {"the highest operation above the clock",
       fmt::format(R"({{"controller_epoch":0,"accepted_generation":0,"highest_operation":{}}})",
                   kClockMicros + 500),
       {},
       {"hello", "acquire_controller epoch=1 gen=0 op=clock+501 previous=0"},
       fmt::format("epoch 1 generation 0 next {}", kClockMicros + 502)},
      {"the largest highest operation stays the floor",
       fmt::format(R"({{"controller_epoch":2,"accepted_generation":1,"highest_operation":{}}})", kMax),
       {},
       {"hello", fmt::format("acquire_controller epoch=3 gen=1 op=clock+{} previous=2", kMax - kClockMicros)},
       fmt::format("epoch 3 generation 1 next {}", kMax)},
      {"a highest operation of another type is no floor",
       R"({"controller_epoch":1,"accepted_generation":1,"highest_operation":"9"})",
       {},
       {"hello", "acquire_controller epoch=2 gen=1 op=clock previous=1"},
       fmt::format("epoch 2 generation 1 next {}", kClockMicros + 1)},
      {"without a highest operation and a clock before 1970, only hello is sent",
       R"({"controller_epoch":1,"accepted_generation":1})",
       {},
       {"hello"},
       "system clock is before the Unix epoch",
       -5'000'000},
      {"a clock at 0 gives the floor 1",
       R"({"controller_epoch":1,"accepted_generation":1})",
       {},
       {"hello", "acquire_controller epoch=2 gen=1 op=1 previous=1"},
       "epoch 2 generation 1 next 2",
       0},
      {"no epoch", R"({"accepted_generation":1})", {}, {"hello"}, "invalid proxy controller epoch"},
      {"a negative epoch",
       R"({"controller_epoch":-1,"accepted_generation":1})",
       {},
       {"hello"},
       "invalid proxy controller epoch"},
      {"a fractional epoch",
       R"({"controller_epoch":1.5,"accepted_generation":1})",
       {},
       {"hello"},
       "invalid proxy controller epoch"},
      {"no generation",
       R"({"controller_epoch":1,"accepted_generation":null})",
       {},
       {"hello"},
       "invalid proxy generation"},
      {"an acquire answer without epoch",
       R"({"controller_epoch":1,"accepted_generation":1})",
       acquire_answer(R"({"epoch":2})"),
       {"hello", "acquire_controller epoch=2 gen=1 op=clock previous=1"},
       "invalid acquired proxy epoch"},
      {"a refusal",
       R"({"controller_epoch":1,"accepted_generation":1})",
       {{"acquire_controller", [](const Request& r) { return refusal(r, "generation_conflict"); }}},
       {"hello", "acquire_controller epoch=2 gen=1 op=clock previous=1"},
       "proxy rejected operation: generation_conflict"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new controller for each row starts with an empty request list.
    ScriptedController controller(parse(row.hello), row.script);
    ProxyClient c = client();
    platform::FakeClock clock(row.clock_micros / 1000);
    ProxyClientOptions options = c.options();
    // The clock is passed by address, so it must outlive the acquisition.
    options.clock = &clock;
    auto acquired = acquire_proxy_controller(new_proxy_client(state_dir_, options));
    // Success and failure are folded into one string, so a single column can state either.
    const std::string outcome = acquired
                                    ? fmt::format("epoch {} generation {} next {}", acquired->epoch,
                                                  acquired->expected_generation, acquired->next_operation_id)
                                    : acquired.error().message;
    EXPECT_EQ(outcome, row.outcome);
    // Checked for failures too, as it shows how far the exchange got: a bad hello answer must stop
    // it before acquire_controller is sent.
    EXPECT_EQ(controller.requests(), row.sent);
    if (acquired) {
      EXPECT_EQ(acquired->hello,
                proxy_control::result_from_value<proxy_control::ControllerStatus>(parse(row.hello)).value());
    }
  }
}

// Checks how a single call maps its arguments onto the request and how the answer, a refusal and
// an absent controller come back.
TEST_F(ProxyClientTest, Call) {
  {
    ScriptedController controller(
        parse("{}"), {{"get_status", [](const Request& r) { return ok(r, json::Value()); }},
                      {"drain_upstream", [](const Request& r) { return refusal(r, "controller_fenced"); }}});
    auto status =
        call_proxy_controller(client(), 0, 0, 0, proxy_control::Command{proxy_control::GetStatus{}});
    // A null result is still a success, and must not be mistaken for a missing answer.
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->is_null());
    // Three different numbers, so swapped arguments would show in the recorded epoch=4 gen=9
    // op=77.
    auto refused = call_proxy_controller(client(), 4, 9, 77,
                                         proxy_control::Command{proxy_control::DrainUpstream{"c-1"}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "proxy rejected operation: controller_fenced");
    EXPECT_EQ(controller.requests(),
              (std::vector<std::string>{"get_status", "drain_upstream epoch=4 gen=9 op=77 c-1"}));
    const Request sent = controller.full_requests().back();
    EXPECT_EQ(sent.major, 1);
    EXPECT_EQ(sent.minor, 0);
    // The operation number also serves as the request id.
    EXPECT_EQ(sent.request_id, 77u);
  }
  // No controller on the pipe: the transport's error, as it came.
  auto missing = query_proxy_status(client());
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(missing.error().message.empty());
}

// An exception that leaves while the guard is held poisons the lock. From then on each exchange
// fails with a message naming its own kind of work.
TEST_F(ProxyClientTest, PoisonedLockNamesTheExchange) {
  ScriptedController controller(parse(R"({"controller_epoch":1,"accepted_generation":1})"));
  ProxyClient c = client();
  // Copies share the lock.
  const ProxyClient copy = c;  // NOLINT(performance-unnecessary-copy-initialization)
  // Unwinding destroys the guard before the handler runs, and that is the moment the lock becomes
  // poisoned.
  try {
    auto guard = c.lock().lock("unused");
    ASSERT_TRUE(guard.has_value());
    throw std::runtime_error("an exchange that stopped half way");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(copy.lock().poisoned());
  EXPECT_EQ(publish_proxy_snapshot(copy, R"({"generation":0})").error().message,
            "proxy publication lock poisoned");
  // Even this check of the current publication takes the lock, so it fails like the two calls that
  // change something.
  EXPECT_EQ(proxy_publication_current(copy, "app-a", "127.0.0.1:80").error().message,
            "proxy publication lock poisoned");
  EXPECT_EQ(switch_proxy_targets(copy, R"({"generation":0})").error().message,
            "proxy publication lock poisoned");
  EXPECT_EQ(drain_proxy_upstream(copy, "c-1").error().message, "proxy drain lock poisoned");
  EXPECT_EQ(stage_and_activate_worker(copy, "a1").error().message, "proxy update lock poisoned");
  // The lock is checked before any traffic, so not even a hello went out.
  EXPECT_TRUE(controller.requests().empty());
  // Another client has a lock of its own.
  EXPECT_FALSE(client().lock().poisoned());
  // An exchange that returns normally does not poison.
  ProxyClient fresh = client();
  // The same controller serves an unpoisoned client, so the failures above came from the lock
  // alone.
  EXPECT_TRUE(drain_proxy_upstream(fresh, "c-1").has_value());
  EXPECT_FALSE(fresh.lock().poisoned());
}

}  // namespace
}  // namespace tolvane::agent
