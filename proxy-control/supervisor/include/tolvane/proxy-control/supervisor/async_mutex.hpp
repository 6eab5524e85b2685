#pragma once
// A mutual-exclusion lock for coroutines, fair in arrival order, that may be held across any number of
// awaits. Asio has none, and a strand only orders handlers: it is no lock across suspension points.
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace tolvane::proxy_control {

class AsyncMutex {
 public:
  // Held while it lives; moving it moves the hold.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();
    [[nodiscard]] bool owns() const { return state_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<void> state) : state_(std::move(state)) {}
    void release() noexcept;
    std::shared_ptr<void> state_;
  };

  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  ~AsyncMutex();

  // Completes with the lock held, after every waiter that came earlier has had it. A waiter's task must
  // not be destroyed while it waits (the lock passes to it directly).
  [[nodiscard]] boost::asio::awaitable<Guard> lock();
  [[nodiscard]] bool locked() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tolvane::proxy_control
