#include <algorithm>
#include <limits>
#include <mutex>

#include <tolvane/agent/bootstrap/retry_loop.hpp>
#include <tolvane/agent/control/control_server.hpp>
#include <tolvane/platform/log.hpp>

namespace tolvane::agent {

namespace {

constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;
using Wide = unsigned __int128;

Wide total_nanos(BackoffDuration d) {
  return Wide(d.seconds) * kNanosPerSecond + d.nanos;
}

BackoffDuration from_nanos(Wide n) {
  const Wide seconds = n / kNanosPerSecond;
  if (seconds > UINT64_MAX) return BackoffDuration::max();
  return {static_cast<std::uint64_t>(seconds), static_cast<std::uint32_t>(n % kNanosPerSecond)};
}

BackoffDuration saturating_double(BackoffDuration d) {
  // Twice the largest duration still fits in 128 bits; from_nanos saturates what no longer fits.
  return from_nanos(total_nanos(d) * 2);
}

// r when the system gives one; else the full delay, which keeps the sleep inside [d/2, d] and never makes
// a reconnecting appliance faster than the back-off allows.
std::uint32_t draw_r(const RandomU32& random) {
  auto r = random ? random() : platform::random_u32();
  return r ? *r : std::numeric_limits<std::uint32_t>::max();
}

}  // namespace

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

BackoffDuration next_delay(BackoffPolicy& policy) {
  const BackoffDuration d = policy.current;
  policy.current = std::min(saturating_double(d), policy.max);
  return d;
}

BackoffDuration next_retry_delay(BackoffPolicy& policy,
                                 std::optional<std::chrono::nanoseconds> last_session_length,
                                 std::uint32_t r) {
  if (last_session_length && *last_session_length >= kBackoffResetAfter) policy.current = policy.initial;
  const BackoffDuration d = next_delay(policy);
  // Halved exactly: an odd second gives its half to the nanoseconds.
  const Wide half =
      Wide(d.seconds / 2) * kNanosPerSecond + (d.seconds % 2 == 1 ? kNanosPerSecond / 2 : 0) + d.nanos / 2;
  const Wide rest = total_nanos(d) - half;
  const Wide jitter = rest * r / std::numeric_limits<std::uint32_t>::max();
  return from_nanos(half + jitter);
}

void retry_zor_session(ConnectionStatus& status, const WatchedFlag& stop, const RetryLoopHooks& hooks) {
  const platform::Clock& clock = *hooks.clock;
  BackoffPolicy policy = new_backoff(kInitialRetryDelay, kMaxRetryDelay);
  while (!stop.is_set()) {
    status.set_connection_state("connecting", std::nullopt);
    std::mutex cell;
    std::optional<platform::Clock::Monotonic> established_at;
    const SessionTurn turn{stop, [&](platform::Clock::Monotonic at) {
                             std::lock_guard lock(cell);
                             established_at = at;
                           }};
    auto ended = hooks.session(turn);
    // A session cut short by the stop is not a failure worth a line: the loop is going away.
    if (stop.is_set()) return;
    if (!ended) platform::log_message(kSessionUnavailableLine);
    std::optional<std::chrono::nanoseconds> length;
    {
      std::lock_guard lock(cell);
      if (established_at) length = clock.monotonic() - *established_at;
    }
    const BackoffDuration delay = next_retry_delay(policy, length, draw_r(hooks.random));
    const auto sleep = delay.to_chrono();
    status.mark_session_retrying(std::chrono::duration_cast<std::chrono::milliseconds>(sleep));
    if (hooks.sleep) {
      hooks.sleep(sleep, stop);
    } else {
      // wait_for takes milliseconds; round up so the sleep is never shorter than the delay.
      stop.wait_for(std::chrono::ceil<std::chrono::milliseconds>(sleep));
    }
  }
}

}  // namespace tolvane::agent
