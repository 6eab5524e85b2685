/*
 * Runs control-plane sessions one after another until the stop flag is set, with a doubling,
 * jittered delay between them. Each turn measures how long its session was established and gives
 * that length to the delay calculation, which starts the doubling over after a long enough one.
 * The back-off policy belongs to one call of the loop, so the next call begins at the initial
 * delay.
 */
#include <mutex>

#include <tolvane/agent/bootstrap/retry_loop.hpp>
#include <tolvane/agent/control/control_server.hpp>
#include <tolvane/platform/log.hpp>

namespace tolvane::agent {

BackoffDuration next_retry_delay(BackoffPolicy& policy,
                                 std::optional<std::chrono::nanoseconds> last_session_length,
                                 std::uint32_t r) {
  // The reset comes before the delay is taken, so the retry right after a long session already
  // waits the initial delay.
  if (last_session_length && *last_session_length >= kBackoffResetAfter) platform::reset_backoff(policy);
  return platform::equal_jitter(next_delay(policy), r);
}

void retry_zor_session(ConnectionStatus& status, const WatchedFlag& stop, const RetryLoopHooks& hooks) {
  const platform::Clock& clock = *hooks.clock;
  BackoffPolicy policy = new_backoff(kInitialRetryDelay, kMaxRetryDelay);
  while (!stop.is_set()) {
    status.set_connection_state("connecting", std::nullopt);
    // New for each turn, so one session's time never counts for the next; locked because the hook
    // may report from another thread.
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
    const BackoffDuration delay = next_retry_delay(policy, length, platform::jitter_draw(hooks.random));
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
