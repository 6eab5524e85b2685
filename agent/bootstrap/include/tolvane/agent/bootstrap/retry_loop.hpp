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
#include <tolvane/platform/backoff.hpp>
#include <tolvane/platform/clock.hpp>
#include <tolvane/zor-client/session.hpp>

namespace tolvane::agent {

class WatchedFlag;

// The doubling and the jitter are platform's one back-off.
using platform::BackoffDuration;
using platform::BackoffPolicy;
using platform::new_backoff;
using platform::next_delay;
using platform::RandomU32;

inline constexpr BackoffDuration kInitialRetryDelay = BackoffDuration::from_seconds(1);
inline constexpr BackoffDuration kMaxRetryDelay = BackoffDuration::from_seconds(60);
// A session established this long gives the next one the initial delay again.
inline constexpr std::chrono::seconds kBackoffResetAfter{60};
inline constexpr std::string_view kSessionUnavailableLine =
    "ZOR session unavailable; retaining local operation and retrying";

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
