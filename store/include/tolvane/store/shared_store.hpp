#pragma once
// One `Store` shared by the tasks of a long-running holder (the control-plane session uses the run task's
// handle). One holder at a time uses it. A holder that fails while holding it, by an exception leaving
// its scope, may have left the handle half-way through its work; the handle is then marked broken and
// every later holder is refused with "store lock poisoned".

#include <exception>
#include <expected>
#include <mutex>
#include <string>
#include <utility>

#include <tolvane/store/store.hpp>

namespace tolvane::store {

struct StoreLockPoisoned {
  [[nodiscard]] std::string display() const { return "store lock poisoned"; }
};

class SharedStore {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      // Marked before the mutex is released, so no other holder sees the handle unmarked.
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }

    [[nodiscard]] Store& operator*() const { return owner_->store_; }
    [[nodiscard]] Store* operator->() const { return &owner_->store_; }

   private:
    friend class SharedStore;
    Guard(SharedStore& owner, std::unique_lock<std::mutex> lock)
        : owner_(&owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}

    SharedStore* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  explicit SharedStore(Store store) : store_(std::move(store)) {}
  SharedStore(const SharedStore&) = delete;
  SharedStore& operator=(const SharedStore&) = delete;

  // Waits for the handle; refused once a holder failed while holding it.
  [[nodiscard]] std::expected<Guard, StoreLockPoisoned> lock() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (poisoned_) return std::unexpected(StoreLockPoisoned{});
    return Guard(*this, std::move(lock));
  }

  // Runs `body` with the handle under the lock and returns its result.
  template <class Body>
  [[nodiscard]] auto with(Body&& body)
      -> std::expected<std::invoke_result_t<Body, Store&>, StoreLockPoisoned> {
    auto guard = lock();
    if (!guard) return std::unexpected(guard.error());
    if constexpr (std::is_void_v<std::invoke_result_t<Body, Store&>>) {
      std::forward<Body>(body)(**guard);
      return {};
    } else {
      return std::forward<Body>(body)(**guard);
    }
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
  Store store_;
};

}  // namespace tolvane::store
