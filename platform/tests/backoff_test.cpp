// The one back-off as tables: doubling to the cap from either form of duration, saturation instead of
// wrapping, the reset, the equal jitter's bounds, and the draw from an injected source that fails.
#include <cerrno>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include <tolvane/platform/backoff.hpp>

namespace tolvane::platform {
namespace {

using namespace std::chrono_literals;
// As the jitter's `r` this is the full factor of one: the whole delay is kept.
constexpr std::uint32_t kLargestR = std::numeric_limits<std::uint32_t>::max();

// The policy comes by value, so the draws step the parameter and not the caller's variable.
std::vector<std::chrono::nanoseconds> series(BackoffPolicy policy, int count) {
  std::vector<std::chrono::nanoseconds> out;
  for (int i = 0; i < count; ++i)
    out.push_back(next_delay(policy).to_chrono());
  return out;
}

// Each row needs at least two expected delays, since the check after the reset reads the second
// one too.
TEST(PlatformBackoff, DoublesUpToTheCapAndStartsOverAfterReset) {
  struct Row {
    const char* name;
    std::chrono::nanoseconds first, cap;
    std::vector<std::chrono::nanoseconds> expected;
  };
  // The cap cuts the doubling short: 32 ms would become 64 ms, but the cap of 50 ms holds from
  // there on.
  const Row rows[] = {
      {"busy pipe: 1 ms to 50 ms", 1ms, 50ms, {1ms, 2ms, 4ms, 8ms, 16ms, 32ms, 50ms, 50ms}},
      {"descriptor shortage: 100 ms to 1 s", 100ms, 1s, {100ms, 200ms, 400ms, 800ms, 1s, 1s}},
      {"a cap on a power of two", 1s, 4s, {1s, 2s, 4s, 4s}},
      {"first above the cap is the cap", 90s, 60s, {60s, 60s}},
      {"zero stays zero", 0ns, 1s, {0ns, 0ns}},
      {"a negative first is zero", -5ms, 1s, {0ns, 0ns}},
  };
  for (const Row& row : rows) {
    BackoffPolicy policy = new_backoff(row.first, row.cap);
    EXPECT_EQ(series(policy, static_cast<int>(row.expected.size())), row.expected) << row.name;
    // series stepped its own parameter, so these draws move this policy off its start and give the
    // reset something to undo.
    for (int i = 0; i < 5; ++i)
      (void)next_delay(policy);
    reset_backoff(policy);
    EXPECT_EQ(next_delay(policy).to_chrono(), row.expected.front()) << row.name;
    // The second delay shows that the doubling starts again as well, not just the first value.
    EXPECT_EQ(next_delay(policy).to_chrono(), row.expected[1]) << row.name;
  }
}

TEST(PlatformBackoff, OneDoublingStepOnTheLastDelay) {
  struct Row {
    const char* name;
    std::chrono::nanoseconds last, cap, expected;
  };
  // The largest duration is 2^63 - 1 ns. Half of it, rounded down, plus one is 2^62, whose double
  // is 2^63, one more than fits; this is the smallest value that must saturate.
  const Row rows[] = {
      {"below the cap", 4s, 60s, 8s},
      {"reaches the cap", 32s, 60s, 60s},
      {"at the cap", 60s, 60s, 60s},
      {"the largest duration saturates", std::chrono::nanoseconds::max(), std::chrono::nanoseconds::max(),
       std::chrono::nanoseconds::max()},
      {"half the largest, plus one, saturates", std::chrono::nanoseconds::max() / 2 + 1ns,
       std::chrono::nanoseconds::max(), std::chrono::nanoseconds::max()},
  };
  for (const Row& row : rows)
    EXPECT_EQ(doubled(row.last, row.cap), row.expected) << row.name;
}

TEST(PlatformBackoff, HugeDurationsSaturateInsteadOfWrapping) {
  // The seconds are an unsigned 64-bit count, so doubling 2^63 would wrap to 0. The second delay
  // must be the maximum instead.
  BackoffPolicy policy = new_backoff(BackoffDuration{std::uint64_t{1} << 63, 0}, BackoffDuration::max());
  EXPECT_EQ(next_delay(policy), (BackoffDuration{std::uint64_t{1} << 63, 0}));
  EXPECT_EQ(next_delay(policy), BackoffDuration::max());
  EXPECT_EQ(next_delay(policy), BackoffDuration::max());
  // BackoffDuration reaches far beyond what signed 64-bit nanoseconds can hold, so the conversion
  // has to clamp.
  EXPECT_EQ(BackoffDuration::max().to_chrono(), std::chrono::nanoseconds::max());
  EXPECT_EQ(BackoffDuration::from_chrono(std::chrono::nanoseconds::max()).to_chrono(),
            std::chrono::nanoseconds::max());
  EXPECT_EQ(BackoffDuration::from_chrono(1'500ms), (BackoffDuration{1, 500'000'000}));
}

// The result is half the delay plus the other half scaled by r / (2^32 - 1), so it lies between
// half and all of the delay.
TEST(PlatformBackoff, EqualJitterKeepsTheLowerHalfAndScalesTheUpper) {
  struct Row {
    const char* name;
    BackoffDuration d;
    std::uint32_t r;
    BackoffDuration expected;
  };
  // Halving must carry an odd second into the nanoseconds: 3 s gives 1 s and 500,000,000 ns. For 3
  // s and 1 ns the lower half is floored to 1,500,000,000 ns, so the upper half has to take the
  // odd nanosecond for the largest `r` to give back the whole delay.
  const Row rows[] = {
      {"r 0 gives half", {1, 0}, 0, {0, 500'000'000}},
      {"the largest r gives all", {1, 0}, kLargestR, {1, 0}},
      // 0.5 s x 2^31 / (2^32 - 1) = 250000000.058... ns, floored.
      {"a middle r", {1, 0}, 2147483648u, {0, 750'000'000}},
      {"r 1 floors to nothing", {1, 0}, 1, {0, 500'000'000}},
      {"even seconds", {2, 0}, 0, {1, 0}},
      {"sixty seconds", {60, 0}, 0, {30, 0}},
      {"odd seconds give their half to the nanoseconds", {3, 0}, 0, {1, 500'000'000}},
      {"odd seconds and nanoseconds", {3, 1}, 0, {1, 500'000'000}},
      {"odd seconds and nanoseconds, the largest r", {3, 1}, kLargestR, {3, 1}},
      {"odd nanoseconds floor", {0, 3}, 0, {0, 1}},
      // The upper half times r needs more than 64 bits.
      {"the largest duration", BackoffDuration::max(), kLargestR, BackoffDuration::max()},
      {"half the largest duration", BackoffDuration::max(), 0, {(UINT64_MAX - 1) / 2, 999'999'999}},
  };
  for (const Row& row : rows)
    EXPECT_EQ(equal_jitter(row.d, row.r), row.expected) << row.name;
}

TEST(PlatformBackoff, JitterDrawFromTheInjectedSource) {
  // The source is passed in, so both outcomes can be forced without touching the system's random
  // numbers.
  EXPECT_EQ(jitter_draw([]() -> std::expected<std::uint32_t, RandomError> { return 7u; }), 7u);
  // A failed source gives the full delay, never a shorter one.
  EXPECT_EQ(jitter_draw([]() -> std::expected<std::uint32_t, RandomError> {
              return std::unexpected(RandomError{EIO});
            }),
            kLargestR);
}

}  // namespace
}  // namespace tolvane::platform
