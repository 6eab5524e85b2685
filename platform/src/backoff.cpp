/*
 * Works out delays that double from a first value up to a cap, and spreads them with jitter.
 * next_delay hands out the policy's current delay and stores its double for the next call;
 * reset_backoff goes back to the first value. The sums run in 128-bit nanoseconds and saturate
 * instead of wrapping.
 */
#include <algorithm>
#include <limits>

#include <tolvane/platform/backoff.hpp>

namespace tolvane::platform {

namespace {

constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;
using Wide = unsigned __int128;

Wide total_nanos(BackoffDuration d) {
  return Wide(d.seconds) * kNanosPerSecond + d.nanos;
}

BackoffDuration from_nanos(Wide n) {
  const Wide seconds = n / kNanosPerSecond;
  // Seconds that no longer fit in 64 bits give the largest duration.
  if (seconds > UINT64_MAX) return BackoffDuration::max();
  return {static_cast<std::uint64_t>(seconds), static_cast<std::uint32_t>(n % kNanosPerSecond)};
}

BackoffDuration saturating_double(BackoffDuration d) {
  // Twice the largest duration still fits in 128 bits; from_nanos saturates what no longer fits.
  return from_nanos(total_nanos(d) * 2);
}

}  // namespace

BackoffDuration BackoffDuration::from_chrono(std::chrono::nanoseconds d) {
  // Zero and negative durations become zero, so the cast to unsigned below loses nothing.
  if (d.count() <= 0) return {};
  return from_nanos(Wide(static_cast<std::uint64_t>(d.count())));
}

std::chrono::nanoseconds BackoffDuration::to_chrono() const {
  const Wide n = total_nanos(*this);
  constexpr auto kMax = std::chrono::nanoseconds::max().count();
  if (n > Wide(kMax)) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(n));
}

BackoffPolicy new_backoff(BackoffDuration initial, BackoffDuration max) {
  const BackoffDuration first = std::min(initial, max);
  return {first, max, first};
}

BackoffPolicy new_backoff(std::chrono::nanoseconds initial, std::chrono::nanoseconds max) {
  return new_backoff(BackoffDuration::from_chrono(initial), BackoffDuration::from_chrono(max));
}

BackoffDuration next_delay(BackoffPolicy& policy) {
  const BackoffDuration d = policy.current;
  // With a first delay of 1 s and a cap of 5 s, successive calls return 1, 2, 4, 5 and 5 s.
  policy.current = doubled(d, policy.max);
  return d;
}

void reset_backoff(BackoffPolicy& policy) {
  policy.current = policy.initial;
}

BackoffDuration doubled(BackoffDuration d, BackoffDuration max) {
  return std::min(saturating_double(d), max);
}

std::chrono::nanoseconds doubled(std::chrono::nanoseconds d, std::chrono::nanoseconds max) {
  return doubled(BackoffDuration::from_chrono(d), BackoffDuration::from_chrono(max)).to_chrono();
}

BackoffDuration equal_jitter(BackoffDuration d, std::uint32_t r) {
  // For 3 s, half and rest are 1.5 s each: r = 0 gives 1.5 s and the largest r gives exactly 3 s.
  const Wide half =
      Wide(d.seconds / 2) * kNanosPerSecond + (d.seconds % 2 == 1 ? kNanosPerSecond / 2 : 0) + d.nanos / 2;
  const Wide rest = total_nanos(d) - half;
  const Wide jitter = rest * r / std::numeric_limits<std::uint32_t>::max();
  return from_nanos(half + jitter);
}

std::uint32_t jitter_draw(const RandomU32& random) {
  auto r = random ? random() : random_u32();
  // A failed draw counts as the largest value, with which equal_jitter returns the full delay.
  return r ? *r : std::numeric_limits<std::uint32_t>::max();
}

}  // namespace tolvane::platform
