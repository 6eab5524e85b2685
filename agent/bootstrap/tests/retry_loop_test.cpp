// The back-off arithmetic as tables, and the retry loop driven through an injected session, sleep and
// random source on a fake clock: the state words around each session, `retry_at`, the log line, the
// reset after a long session and the ranges of many turns.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tolvane/agent/bootstrap/retry_loop.hpp>
#include <tolvane/agent/control/control_server.hpp>

namespace tolvane::agent {
namespace {

using namespace std::chrono_literals;
// The largest draw makes the equal jitter return the full delay and 0 returns half of it, so tests
// can state exact waits.
constexpr std::uint32_t kMaxR = 4294967295u;
constexpr std::uint64_t kBillion = 1'000'000'000;

BackoffDuration secs(std::uint64_t s, std::uint32_t ns = 0) {
  return {s, ns};
}

// Each retry waits the equal jitter of the next doubled delay; the jitter's arithmetic is platform's and
// tested there.
TEST(Backoff, EachRetryWaitsTheJitterOfTheNextDelay) {
  BackoffPolicy policy = new_backoff(secs(3), secs(3600));
  EXPECT_EQ(next_retry_delay(policy, std::nullopt, 0), platform::equal_jitter(secs(3), 0));
  EXPECT_EQ(next_retry_delay(policy, std::nullopt, 2147483648u),
            platform::equal_jitter(secs(6), 2147483648u));
  // The third delay is 3 s doubled twice; the largest draw leaves it whole at 12 s.
  EXPECT_EQ(next_retry_delay(policy, std::nullopt, kMaxR), secs(12));
}

TEST(Backoff, SeriesDoublesToTheMaximumAndResetsOnlyAfterSixtySecondsEstablished) {
  BackoffPolicy policy = new_backoff(kInitialRetryDelay, kMaxRetryDelay);
  std::vector<std::uint64_t> series;
  for (int i = 0; i < 8; ++i)
    series.push_back(next_retry_delay(policy, std::nullopt, kMaxR).seconds);
  // After 32 s the doubling would give 64 s, which the maximum cuts to 60 s; from there the series
  // stays flat.
  EXPECT_EQ(series, (std::vector<std::uint64_t>{1, 2, 4, 8, 16, 32, 60, 60}));

  // One session length and the delay that must follow it. The cases sit on both sides of the 60 s
  // limit, down to one nanosecond.
  struct Row {
    const char* name;
    std::optional<std::chrono::nanoseconds> length;
    std::uint64_t expected;  // seconds of the full delay after three steps (1, 2, 4)
  };
  const Row rows[] = {
      {"exactly 60 s resets", 60s, 1},
      {"an hour resets", 3600s, 1},
      {"59.9 s does not", 59'900ms, 8},
      {"one nanosecond short does not", 60s - 1ns, 8},
      {"never established does not", std::nullopt, 8},
  };
  for (const Row& row : rows) {
    BackoffPolicy p = new_backoff(kInitialRetryDelay, kMaxRetryDelay);
    // Uses up 1, 2 and 4 s, so the policy now stands at 8 s. Without a reset the next two waits
    // are 8 and 16 s; with one they are 1 and 2 s.
    for (int i = 0; i < 3; ++i)
      (void)next_retry_delay(p, std::nullopt, kMaxR);
    EXPECT_EQ(next_retry_delay(p, row.length, kMaxR), secs(row.expected)) << row.name;
    // After a reset the doubling starts over from there.
    EXPECT_EQ(next_retry_delay(p, std::nullopt, kMaxR), secs(row.expected * 2)) << row.name;
  }
}

TEST(Backoff, HugeDurationsSaturateInsteadOfWrapping) {
  BackoffPolicy policy = new_backoff(secs(std::uint64_t{1} << 63), BackoffDuration::max());
  // `next_delay` returns the current delay and doubles it for the following call. Twice 2^63 s is
  // 2^64 s, one more than the seconds field can hold, so the stored value becomes the maximum
  // instead of wrapping to 0.
  EXPECT_EQ(next_delay(policy), secs(std::uint64_t{1} << 63));
  EXPECT_EQ(policy.current, BackoffDuration::max());
  EXPECT_EQ(next_delay(policy), BackoffDuration::max());
  EXPECT_EQ(policy.current, BackoffDuration::max());
  // The product of the upper half and r needs more than 64 bits.
  EXPECT_EQ(next_retry_delay(policy, std::nullopt, kMaxR), BackoffDuration::max());
  // Half of the maximum: 2^64 - 1 seconds is odd, so halving gives 2^63 - 1 and carries one second
  // into the nanoseconds. There 1,999,999,999 / 2 rounds down to 999,999,999.
  EXPECT_EQ(next_retry_delay(policy, std::nullopt, 0), secs((UINT64_MAX - 1) / 2, 999'999'999));
  // The maximum is far beyond 64-bit nanoseconds, so the conversion clamps too.
  EXPECT_EQ(BackoffDuration::max().to_chrono(), std::chrono::nanoseconds::max());

  // The smaller of the two is the initial delay.
  BackoffPolicy capped = new_backoff(secs(90), secs(60));
  EXPECT_EQ(capped.initial, secs(60));
  EXPECT_EQ(capped.max, secs(60));
  EXPECT_EQ(next_delay(capped), secs(60));
}

// A scripted control plane: each session ends as its row says, after the row's time on the fake clock.
struct ScriptedTurn {
  bool fails = true;
  std::optional<std::chrono::nanoseconds> established_for;  // none: never established
};

// Drives the loop without real waiting: the session and sleep hooks advance the fake clock and
// record what they see, and the sleep hook sets the stop flag after the wanted number of turns.
struct RetryLoop : ::testing::Test {
  platform::FakeClock clock{1'700'000'000'000};
  ConnectionStatusHandle status = new_connection_status(clock);
  WatchedFlag stop;
  std::vector<ScriptedTurn> script;
  std::size_t turn = 0;
  std::vector<std::string> states_at_session;
  std::vector<std::chrono::nanoseconds> sleeps;
  std::vector<std::int64_t> retry_at_minus_now;
  std::uint32_t r = kMaxR;
  // Must be set by a test that relies on the sleep hook to end the loop: the count is compared
  // after a sleep was added, so 0 never matches.
  std::size_t turns_wanted = 0;

  std::string state() const { return *status->snapshot().find("state")->as_string(); }

  RetryLoopHooks hooks() {
    return RetryLoopHooks{
        .session = [this](const SessionTurn& t) -> zor_client::SessionResult<void> {
          states_at_session.push_back(state());
          // The last row repeats once the script is used up, so a single row can serve any number
          // of turns. The script must not be empty.
          const ScriptedTurn& row = script[std::min(turn, script.size() - 1)];
          ++turn;
          if (row.established_for) {
            // Reported before the clock moves, so the loop measures exactly the row's duration.
            t.established(clock.monotonic());
            clock.advance(*row.established_for);
          }
          if (row.fails) return std::unexpected(zor_client::SessionError{"connection refused"});
          return {};
        },
        .sleep =
            [this](std::chrono::nanoseconds delay, const WatchedFlag& s) {
              EXPECT_EQ(state(), "retrying");
              const auto snap = status->snapshot();
              // Read before the clock advances, so the difference is the announced wait in
              // milliseconds.
              retry_at_minus_now.push_back(static_cast<std::int64_t>(*snap.find("retry_at")->as_u64()) -
                                           clock.wall_ms());
              sleeps.push_back(delay);
              clock.advance(delay);
              // The loop sees the flag at its next check, so there are as many sessions as sleeps.
              if (sleeps.size() == turns_wanted) stop.set();
              // Compares addresses: the hook must get the loop's own flag, not a copy that would
              // miss a later stop.
              EXPECT_EQ(&s, &stop);
            },
        .random = [this]() -> std::expected<std::uint32_t, platform::RandomError> { return r; },
        .clock = &clock,
    };
  }
};

TEST_F(RetryLoop, ConnectingBeforeEachSessionRetryingWithItsTimeBeforeEachSleep) {
  script = {{true, std::nullopt}};
  turns_wanted = 8;
  testing::internal::CaptureStderr();
  retry_zor_session(*status, stop, hooks());
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(states_at_session, std::vector<std::string>(8, "connecting"));
  const std::vector<std::chrono::nanoseconds> expected = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s};
  EXPECT_EQ(sleeps, expected);
  EXPECT_EQ(retry_at_minus_now,
            (std::vector<std::int64_t>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000}));
  std::size_t lines = 0;
  for (std::size_t at = log.find(kSessionUnavailableLine); at != std::string::npos;
       at = log.find(kSessionUnavailableLine, at + 1))
    ++lines;
  EXPECT_EQ(lines, 8u);
  // The counter rises once per turn, along with the change to the retrying state.
  EXPECT_EQ(status->metrics().get(ProxyCounter::ZorSessionRetries), 8u);
}

TEST_F(RetryLoop, OnlyFailedSessionsAreLoggedAndALongOneStartsTheDoublingOver) {
  // A clean end after 10 s, a failure after 60 s established, one after 59.9 s, one never established.
  script = {{false, 10s}, {false, 10s}, {true, 60s}, {true, 59'900ms}, {true, std::nullopt}};
  turns_wanted = 5;
  r = 0;
  testing::internal::CaptureStderr();
  retry_zor_session(*status, stop, hooks());
  const std::string log = testing::internal::GetCapturedStderr();
  // With r = 0 each wait is half its delay. The first two delays are 1 and 2 s; the 60 s session
  // resets to 1 s; 59.9 s does not, so 2 and then 4 s follow.
  const std::vector<std::chrono::nanoseconds> expected = {500ms, 1s, 500ms, 1s, 2s};
  EXPECT_EQ(sleeps, expected);
  std::size_t lines = 0;
  for (std::size_t at = log.find(kSessionUnavailableLine); at != std::string::npos;
       at = log.find(kSessionUnavailableLine, at + 1))
    ++lines;
  // Three of the five sessions fail; the two clean ends still sleep but write no line.
  EXPECT_EQ(lines, 3u);
}

TEST_F(RetryLoop, TwentyTurnsOfTheSystemsRandomStayInsideTheirRanges) {
  script = {{true, std::nullopt}};
  turns_wanted = 20;
  RetryLoopHooks h = hooks();
  // An empty function makes the loop draw from the system's random source, so only ranges can be
  // checked.
  h.random = nullptr;
  testing::internal::CaptureStderr();
  retry_zor_session(*status, stop, h);
  (void)testing::internal::GetCapturedStderr();
  ASSERT_EQ(sleeps.size(), 20u);
  const std::uint64_t full[] = {1, 2, 4, 8, 16, 32};
  for (std::size_t i = 0; i < sleeps.size(); ++i) {
    // Six doubling steps from 1 to 32 s, then 60 s for the rest. Equal jitter keeps each wait
    // between half and the whole, so the first lies between 0.5 and 1 s.
    const std::uint64_t d = (i < 6 ? full[i] : 60) * kBillion;
    const auto ns = static_cast<std::uint64_t>(sleeps[i].count());
    EXPECT_GE(ns, d / 2) << i;
    EXPECT_LE(ns, d) << i;
  }
}

// With no draw to jitter by, the delay is used whole: 1, 2 and 4 s, the same as with the largest
// draw.
TEST_F(RetryLoop, AFailingRandomSourceSleepsTheFullDelay) {
  script = {{true, std::nullopt}};
  turns_wanted = 3;
  RetryLoopHooks h = hooks();
  h.random = []() -> std::expected<std::uint32_t, platform::RandomError> {
    return std::unexpected(platform::RandomError{5});
  };
  testing::internal::CaptureStderr();
  retry_zor_session(*status, stop, h);
  (void)testing::internal::GetCapturedStderr();
  const std::vector<std::chrono::nanoseconds> expected = {1s, 2s, 4s};
  EXPECT_EQ(sleeps, expected);
}

TEST_F(RetryLoop, AStopDuringASessionEndsTheLoopWithoutALineOrASleep) {
  script = {{true, std::nullopt}};
  RetryLoopHooks h = hooks();
  h.session = [this](const SessionTurn& t) -> zor_client::SessionResult<void> {
    // Set from inside the session, as when a shutdown arrives while it runs. The loop checks the
    // flag right after the hook returns, before it logs or computes a delay.
    stop.set();
    EXPECT_TRUE(t.stop.is_set());
    return std::unexpected(zor_client::SessionError{"session stopped"});
  };
  testing::internal::CaptureStderr();
  retry_zor_session(*status, stop, h);
  EXPECT_EQ(testing::internal::GetCapturedStderr().find(kSessionUnavailableLine), std::string::npos);
  EXPECT_TRUE(sleeps.empty());
  // The loop returned before marking a retry, so the state set ahead of the session is still
  // there.
  EXPECT_EQ(state(), "connecting");
}

}  // namespace
}  // namespace tolvane::agent
