#pragma once
// The one back-off: a delay that doubles after each use up to a cap, and the equal jitter that spreads
// the retries of many hosts. Pure arithmetic: the caller owns the timer and, for jitter, the random source.

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>

#include <tolvane/platform/random.hpp>

namespace tolvane::platform {

// A span of time as whole seconds and the nanoseconds below one second: wide enough that doubling and
// the jitter's products never wrap, whatever delay a caller configures.
struct BackoffDuration {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;  // below 1'000'000'000

  [[nodiscard]] static constexpr BackoffDuration from_seconds(std::uint64_t s) { return {s, 0}; }
  // A negative duration is zero.
  [[nodiscard]] static BackoffDuration from_chrono(std::chrono::nanoseconds d);
  // The largest duration there is; doubling saturates there.
  [[nodiscard]] static constexpr BackoffDuration max() { return {UINT64_MAX, 999'999'999}; }
  // For a timer: saturates at the largest std::chrono::nanoseconds.
  [[nodiscard]] std::chrono::nanoseconds to_chrono() const;
  friend constexpr bool operator==(const BackoffDuration&, const BackoffDuration&) = default;
  friend constexpr auto operator<=>(const BackoffDuration&, const BackoffDuration&) = default;
};

struct BackoffPolicy {
  BackoffDuration initial;
  BackoffDuration max;
  BackoffDuration current;  // what next_delay hands out next
};

// `initial` becomes the smaller of the two; `max` is kept as given.
[[nodiscard]] BackoffPolicy new_backoff(BackoffDuration initial, BackoffDuration max);
[[nodiscard]] BackoffPolicy new_backoff(std::chrono::nanoseconds initial, std::chrono::nanoseconds max);
// Hands out `current`, then doubles it (saturating) up to `max`.
[[nodiscard]] BackoffDuration next_delay(BackoffPolicy& policy);
// The next delay handed out is the initial one again (after a success).
void reset_backoff(BackoffPolicy& policy);

// One doubling step for a caller that keeps only the last delay: twice `d` (saturating), at most `max`.
[[nodiscard]] BackoffDuration doubled(BackoffDuration d, BackoffDuration max);
[[nodiscard]] std::chrono::nanoseconds doubled(std::chrono::nanoseconds d, std::chrono::nanoseconds max);

// Equal jitter of a delay d: the lower half fixed and the upper half scaled by r / 4294967295, so r = 0
// gives d/2 and r = 4294967295 gives d. Halved exactly: an odd second gives its half to the nanoseconds.
[[nodiscard]] BackoffDuration equal_jitter(BackoffDuration d, std::uint32_t r);

// A source of r for the jitter; tests inject a fixed one.
using RandomU32 = std::function<std::expected<std::uint32_t, RandomError>()>;
// r from `random`, or from the system's source when none is given. When the source fails, the largest r:
// the full delay, so a retry is never sooner than the back-off allows.
[[nodiscard]] std::uint32_t jitter_draw(const RandomU32& random);

}  // namespace tolvane::platform
