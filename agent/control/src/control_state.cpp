/*
 * Holds the state that the local API's calls share: the configuration, the request permits, the
 * setup lock and the caches. Permits and lock guards are handles that own a share of their pool or
 * lock, and give back what they hold when destroyed. Copies of the state point to the same
 * objects, so limits and locks apply across them all.
 */
#include <tolvane/agent/control/control_state.hpp>
#include <tolvane/agent/control/frame.hpp>
#include <tolvane/agent/control/unit_view.hpp>

namespace tolvane::agent {

std::expected<Config, std::string> SharedConfig::copy() const {
  std::lock_guard lock(mutex_);
  if (broken_) return std::unexpected(std::string(kPoisonedLockMessage));
  return config_;
}

bool SharedConfig::broken() const {
  std::lock_guard lock(mutex_);
  return broken_;
}

ConsolePermits::Permit& ConsolePermits::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    // The permit held so far goes back before the other is taken over. The source is left without
    // an owner, so its destructor returns nothing and the count stays right.
    if (owner_) owner_->available_.fetch_add(1);
    owner_ = std::move(other.owner_);
  }
  return *this;
}

ConsolePermits::Permit::~Permit() {
  if (owner_) owner_->available_.fetch_add(1);
}

std::optional<ConsolePermits::Permit> ConsolePermits::try_acquire() {
  std::size_t now = available_.load();
  while (now > 0) {
    // A failed exchange reloads `now`, so the loop tests for zero again. If two threads both see
    // 1, one makes it 0 and the other then reads 0 and gets none.
    if (available_.compare_exchange_weak(now, now - 1)) return Permit(shared_from_this());
  }
  return std::nullopt;
}

SetupLock::Guard::~Guard() {
  if (owner_) owner_->release();
}

std::optional<SetupLock::Guard> SetupLock::try_lock() {
  std::lock_guard lock(mutex_);
  if (held_) return std::nullopt;
  held_ = true;
  return Guard(shared_from_this());
}

// When the lock is free, `granted` runs on the calling thread before this returns; otherwise it
// runs later, on the thread that releases the lock. It is called outside the mutex, so it may drop
// its guard at once.
void SetupLock::lock_async(std::function<void(Guard)> granted) {
  {
    std::lock_guard lock(mutex_);
    if (held_) {
      waiters_.push_back(std::move(granted));
      return;
    }
    held_ = true;
  }
  granted(Guard(shared_from_this()));
}

bool SetupLock::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

void SetupLock::release() {
  std::function<void(Guard)> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    // Handed straight on: nobody can take it in between.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next(Guard(shared_from_this()));
}

// `clock` is kept by address, here and in the unit cache, so it must outlive every copy of the
// state.
ControlState new_control_state(Config config, const platform::Clock& clock) {
  return ControlState{
      .shared_config = std::make_shared<SharedConfig>(std::move(config)),
      .connection_status = new_connection_status(),
      .setup_lock = std::make_shared<SetupLock>(),
      .unit_cache = std::make_shared<UnitCache>(clock),
      .last_scrape_attempt_ms = std::make_shared<std::atomic<std::uint64_t>>(0),
      .metrics_view =
          std::make_shared<LockedState<metrics::MetricsState>>(metrics::MetricsState(metrics::ParseLimits{})),
      .database_metrics_state = std::make_shared<LockedState<DatabaseMetricsState>>(),
      .clock = &clock,
      .console_permits = std::make_shared<ConsolePermits>(kConsolePermitCount),
  };
}

std::expected<Config, local_api::Status> clone_shared_status(const ControlState& state) {
  auto copy = state.shared_config->copy();
  if (!copy) return std::unexpected(report_local_failure(copy.error()));
  return std::move(*copy);
}

}  // namespace tolvane::agent
