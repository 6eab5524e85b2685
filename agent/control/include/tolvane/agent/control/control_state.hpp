#pragma once
// The handles the local control server shares among all calls, its refresher and the run task. Each
// brings its own synchronisation; a copy of ControlState shares them, it does not copy their content.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <tolvane/agent/database_metrics/database_metrics.hpp>
#include <tolvane/agent/lib/config.hpp>
#include <tolvane/agent/lib/connection_status.hpp>
#include <tolvane/local-api/grpc_server.hpp>
#include <tolvane/metrics/ingest.hpp>
#include <tolvane/platform/clock.hpp>

namespace tolvane::agent {

inline constexpr std::string_view kPoisonedLockMessage = "poisoned lock: another task failed inside";

// The agent configuration behind one lock. A holder that fails inside marks the lock broken: the value
// it left may be half changed, so nobody reads it afterwards.
class SharedConfig {
 public:
  explicit SharedConfig(Config config) : config_(std::move(config)) {}

  // A copy of the configuration, or the poisoned-lock text.
  [[nodiscard]] std::expected<Config, std::string> copy() const;

  // Runs `update` on the configuration under the lock; an exception escaping it marks the lock broken
  // and goes on to the caller. Returns false (running nothing) once the lock is broken.
  template <class F>
  bool update(F&& change) {
    std::lock_guard lock(mutex_);
    if (broken_) return false;
    try {
      change(config_);
    } catch (...) {
      broken_ = true;
      throw;
    }
    return true;
  }
  [[nodiscard]] bool broken() const;

 private:
  mutable std::mutex mutex_;
  bool broken_ = false;
  Config config_;
};

// A counting semaphore of console permits, taken without waiting.
class ConsolePermits : public std::enable_shared_from_this<ConsolePermits> {
 public:
  // One permit; gives itself back when destroyed.
  class Permit {
   public:
    Permit() = default;
    explicit Permit(std::shared_ptr<ConsolePermits> owner) : owner_(std::move(owner)) {}
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit();

   private:
    std::shared_ptr<ConsolePermits> owner_;
  };

  explicit ConsolePermits(std::size_t count) : available_(count) {}
  [[nodiscard]] std::optional<Permit> try_acquire();
  [[nodiscard]] std::size_t available() const { return available_.load(); }

 private:
  std::atomic<std::size_t> available_;
};

// The single-holder lock of Setup, network changes and the run task's provisioning.
class SetupLock : public std::enable_shared_from_this<SetupLock> {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(std::shared_ptr<SetupLock> owner) : owner_(std::move(owner)) {}
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) noexcept = default;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

   private:
    std::shared_ptr<SetupLock> owner_;
  };
  [[nodiscard]] std::optional<Guard> try_lock();
  // Waits without holding a thread: `granted` receives the guard at once when the lock is free, else
  // when the holders before it have let go, in arrival order, on the thread that let go last. A caller
  // on an executor posts from there to its own.
  void lock_async(std::function<void(Guard)> granted);
  [[nodiscard]] bool held() const;

 private:
  void release();
  mutable std::mutex mutex_;
  bool held_ = false;
  std::deque<std::function<void(Guard)>> waiters_;
};

inline constexpr std::size_t kConsolePermitCount = 4;

// A value behind one lock, held for a whole piece of work on it. A holder that fails inside marks the lock
// broken: the value it left may be half changed, so nobody works on it afterwards.
template <class T>
class LockedState {
 public:
  explicit LockedState(T value = T{}) : value_(std::move(value)) {}

  // Runs `work` on the value under the lock and gives its result, or none (running nothing) once the lock
  // is broken. An exception escaping `work` breaks the lock and goes on to the caller.
  template <class F>
  auto with(F&& work) -> std::optional<decltype(work(std::declval<T&>()))> {
    std::lock_guard lock(mutex_);
    if (broken_) return std::nullopt;
    try {
      return work(value_);
    } catch (...) {
      broken_ = true;
      throw;
    }
  }

 private:
  std::mutex mutex_;
  bool broken_ = false;
  T value_;
};

class UnitCache;

struct ControlState {
  std::shared_ptr<SharedConfig> shared_config;
  // With the tunnel's counters (`metrics()`) beside the record.
  ConnectionStatusHandle connection_status;
  std::shared_ptr<SetupLock> setup_lock;
  // The Snapshot's unit view and the histories behind it (unit_view.hpp).
  std::shared_ptr<UnitCache> unit_cache;
  std::shared_ptr<std::atomic<std::uint64_t>> last_scrape_attempt_ms;
  // The application's series; `last_scrape_attempt_ms` is read and written only while it is locked.
  std::shared_ptr<LockedState<metrics::MetricsState>> metrics_view;
  // Never locked together with `metrics_view`.
  std::shared_ptr<LockedState<DatabaseMetricsState>> database_metrics_state;
  // Decides the scrape throttle and the database gate; stamps what the Metrics answer shows.
  const platform::Clock* clock = &platform::system_clock();
  std::shared_ptr<ConsolePermits> console_permits;
};

// `clock` decides the unit view's refreshes and stamps its samples; tests give a FakeClock.
[[nodiscard]] ControlState new_control_state(Config config,
                                             const platform::Clock& clock = platform::system_clock());

// The configuration every handler starts from; a broken lock ends the call as an internal failure.
[[nodiscard]] std::expected<Config, local_api::Status> clone_shared_status(const ControlState& state);

}  // namespace tolvane::agent
