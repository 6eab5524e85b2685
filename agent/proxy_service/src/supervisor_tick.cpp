/*
 * Runs one recovery pass over the current proxy worker and turns a failed pass into a single log
 * line. The entry point takes the supervisor's lock and keeps it across every suspension, so the
 * helpers use the shared state without locking it themselves. A pass reaps retiring workers, then
 * either spawns a replacement or asks the live worker for its status and nudges it if the reply
 * looks bad. Errors travel back as values and the first one ends the pass, leaving any further
 * attempt to a later tick.
 */
#include "supervisor_tick.hpp"

#include <chrono>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <tolvane/json/json.hpp>
#include <tolvane/platform/clock.hpp>
#include <tolvane/platform/log.hpp>
#include <tolvane/proxy-control/link/link.hpp>

namespace tolvane::agent {

namespace {

using proxy_control::IoError;
template <class T>
using Task = boost::asio::awaitable<T>;
using TickResult = std::expected<void, IoError>;

// A worker that reports a listener whose accept loop has ended, or that does not accept at all, is paused
// and resumed: the resume starts a fresh accept loop on every listening socket the worker holds.
bool needs_nudge(const json::Value& status) {
  // A reply whose listeners member is absent, not an array or empty leaves the decision to the
  // accepting flag alone.
  if (const json::Value* listeners = status.find("listeners")) {
    if (const json::Array* list = listeners->as_array())
      for (const json::Value& entry : *list) {
        const json::Value* healthy = entry.find("healthy");
        // Only an explicit true counts as healthy, so an entry without the field also triggers the
        // nudge.
        if (healthy == nullptr || healthy->as_bool() != true) return true;
      }
  }
  const json::Value* accepting = status.find("accepting");
  return accepting == nullptr || accepting->as_bool() != true;
}

Task<TickResult> replace_worker(const proxy_control::SupervisorHandle& handle,
                                proxy_control::Supervisor& state, const ProxyHostOptions& options) {
  const platform::Clock& clock = options.clock != nullptr ? *options.clock : platform::system_clock();
  // One reading serves both the check and the new stamp. With a 5 s interval and an attempt
  // stamped at 10 s, a tick at 14.999 s does nothing and one at 15 s tries again.
  const auto now = clock.monotonic();
  // Measured from the start of the last attempt, failed ones included: a worker that dies at start is
  // tried again once an interval, not once a tick.
  if (state.last_recovery && now - *state.last_recovery < options.respawn_interval) co_return TickResult{};
  // From here on a failure leaves no current worker. The next tick then arrives through the
  // missing-worker branch, still held back by the stamp set below.
  state.current.reset();
  state.last_recovery = now;
  auto worker = co_await proxy_control::spawn_worker(handle, state, state.active_artifact);
  if (!worker) co_return std::unexpected(worker.error());
  auto resumed =
      co_await proxy_control::await_worker_reply(*worker, {proxy_control::Resume{}}, handle.timings.link);
  if (!resumed) co_return std::unexpected(resumed.error());
  // The worker becomes current only after it has answered the resume; on the error returns above,
  // the local record is destroyed instead.
  state.current.emplace(std::move(*worker));
  co_return TickResult{};
}

Task<TickResult> tick_body(const proxy_control::SupervisorHandle& handle, proxy_control::Supervisor& state,
                           const ProxyHostOptions& options) {
  if (auto reaped = proxy_control::reap_retiring_workers(state); !reaped)
    co_return std::unexpected(reaped.error());
  if (!state.current) {
    if (state.snapshot.listeners.empty()) co_return TickResult{};
    co_return co_await replace_worker(handle, state, options);
  }
  auto exited = state.current->process.try_wait();
  if (!exited) co_return std::unexpected(IoError{IoError::Kind::Other, exited.error().display(), 0});
  // The outer result says whether the process could be queried, the inner one whether it has
  // ended.
  if (exited->has_value()) co_return co_await replace_worker(handle, state, options);
  auto status = co_await proxy_control::await_worker_reply(*state.current, {proxy_control::Status{}},
                                                           handle.timings.link);
  // A live process that fails to answer is reported but stays current; replacement needs an
  // observed exit.
  if (!status) co_return std::unexpected(status.error());
  if (!needs_nudge(*status)) co_return TickResult{};
  if (auto paused = co_await proxy_control::await_worker_reply(*state.current, {proxy_control::Pause{}},
                                                               handle.timings.link);
      !paused)
    co_return std::unexpected(paused.error());
  // If this fails after the pause succeeded, the worker stays current, and a later status without
  // accepting set to true leads to another nudge.
  if (auto resumed = co_await proxy_control::await_worker_reply(*state.current, {proxy_control::Resume{}},
                                                                handle.timings.link);
      !resumed)
    co_return std::unexpected(resumed.error());
  co_return TickResult{};
}

}  // namespace

// Both arguments are held by reference across suspensions, so they must outlive the awaitable.
Task<void> supervisor_tick(const proxy_control::SupervisorHandle& handle, const ProxyHostOptions& options) {
  auto guard = co_await handle.state->lock.lock();
  if (auto done = co_await tick_body(handle, handle.state->state, options); !done)
    platform::log_message(std::string(messages::kRecoveryFailed) + done.error().display());
}

}  // namespace tolvane::agent
