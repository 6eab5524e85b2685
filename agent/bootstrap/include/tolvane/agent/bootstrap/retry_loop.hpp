#pragma once
// The control-plane retry loop of an attempt of the run task: one session at a time, and after each an
// equal-jitter back-off that starts at 1 s, doubles up to 60 s and starts again at 1 s after a session
// that had been established for 60 s or more. Local operation goes on meanwhile; the loop ends only when
// its stop flag is set, which ends the session in progress or the sleep.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>

#include <tolvane/agent/lib/connection_status.hpp>
#include <tolvane/platform/clock.hpp>
#include <tolvane/platform/random.hpp>
#include <tolvane/zor-client/session.hpp>

namespace tolvane::agent {

class WatchedFlag;

// A span of time as whole seconds and the nanoseconds below one second.
struct BackoffDuration {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;  // below 1'000'000'000

  [[nodiscard]] static constexpr BackoffDuration from_seconds(std::uint64_t s) { return {s, 0}; }
  // The largest duration there is; doubling saturates there.
  [[nodiscard]] static constexpr BackoffDuration max() { return {UINT64_MAX, 999'999'999}; }
  // For a sleep: saturates at the largest std::chrono::nanoseconds.
  [[nodiscard]] std::chrono::nanoseconds to_chrono() const;
  friend constexpr bool operator==(const BackoffDuration&, const BackoffDuration&) = default;
  friend constexpr auto operator<=>(const BackoffDuration&, const BackoffDuration&) = default;
};

struct BackoffPolicy {
  BackoffDuration initial;
  BackoffDuration max;
  BackoffDuration current;
};

inline constexpr BackoffDuration kInitialRetryDelay = BackoffDuration::from_seconds(1);
inline constexpr BackoffDuration kMaxRetryDelay = BackoffDuration::from_seconds(60);
// A session established this long gives the next one the initial delay again.
inline constexpr std::chrono::seconds kBackoffResetAfter{60};
inline constexpr std::string_view kSessionUnavailableLine =
    "ZOR session unavailable; retaining local operation and retrying";

// `initial` becomes the smaller of the two; `max` is kept as given.
[[nodiscard]] BackoffPolicy new_backoff(BackoffDuration initial, BackoffDuration max);
// Hands out `current`, then doubles it (saturating) up to `max`.
[[nodiscard]] BackoffDuration next_delay(BackoffPolicy& policy);
// The sleep before the next session: of the next delay d, the lower half fixed and the upper half scaled
// by r / 4294967295, so r = 0 gives d/2 and r = 4294967295 gives d. A last session length of 60 s or more
// resets the policy first.
[[nodiscard]] BackoffDuration next_retry_delay(BackoffPolicy& policy,
                                               std::optional<std::chrono::nanoseconds> last_session_length,
                                               std::uint32_t r);

// What one session is given: the loop's stop flag, which ends it early, and the cell into which it
// writes the instant it became established.
struct SessionTurn {
  const WatchedFlag& stop;
  std::function<void(platform::Clock::Monotonic)> established;
};
using SessionFunction = std::function<zor_client::SessionResult<void>(const SessionTurn&)>;
// Sleeps for the delay, or less when the stop flag is set meanwhile.
using RetrySleep = std::function<void(std::chrono::nanoseconds delay, const WatchedFlag& stop)>;
using RandomU32 = std::function<std::expected<std::uint32_t, platform::RandomError>()>;

struct RetryLoopHooks {
  SessionFunction session;
  RetrySleep sleep;                                          // none: a wait on the stop flag
  RandomU32 random;                                          // none: the system's random source
  const platform::Clock* clock = &platform::system_clock();  // measures how long a session lasted
};

// Runs sessions with back-off until `stop` is set; writes "connecting" before each session and "retrying"
// with its `retry_at` before each sleep, and logs one fixed line for each session that failed.
void retry_zor_session(ConnectionStatus& status, const WatchedFlag& stop, const RetryLoopHooks& hooks);

}  // namespace tolvane::agent
