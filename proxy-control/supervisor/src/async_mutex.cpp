#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <tolvane/proxy-control/supervisor/async_mutex.hpp>

namespace tolvane::proxy_control {

namespace asio = boost::asio;

struct AsyncMutex::State {
  std::mutex mutex;
  bool locked = false;
  // Each resumes its waiting coroutine on that coroutine's executor.
  std::deque<std::function<void()>> waiters;

  // The lock goes straight to the next waiter, so nobody arriving later can take it first.
  void unlock() {
    std::function<void()> next;
    {
      std::lock_guard hold(mutex);
      if (waiters.empty()) {
        locked = false;
        return;
      }
      next = std::move(waiters.front());
      waiters.pop_front();
    }
    next();
  }
};

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}
AsyncMutex::~AsyncMutex() = default;

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

AsyncMutex::Guard::~Guard() {
  release();
}

void AsyncMutex::Guard::release() noexcept {
  if (state_) {
    static_cast<AsyncMutex::State*>(state_.get())->unlock();
    state_.reset();
  }
}

bool AsyncMutex::locked() const {
  std::lock_guard hold(state_->mutex);
  return state_->locked;
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  auto state = state_;
  bool taken = false;
  {
    std::lock_guard hold(state->mutex);
    if (!state->locked) {
      state->locked = true;
      taken = true;
    }
  }
  if (!taken) {
    // The state is passed by a raw pointer: the frame's own `state` keeps it alive, and g++ 12 destroys a
    // temporary of a co_await expression (a lambda holding a shared_ptr) twice.
    State* raw = state.get();
    auto initiation = [raw](auto handler) {
      std::unique_lock hold(raw->mutex);
      if (!raw->locked) {
        // Released between the first look and now.
        raw->locked = true;
        hold.unlock();
        auto executor = asio::get_associated_executor(handler);
        asio::post(executor, std::move(handler));
        return;
      }
      auto executor = asio::get_associated_executor(handler);
      auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
      raw->waiters.emplace_back(
          [executor, waiting] { asio::post(executor, [waiting] { std::move (*waiting)(); }); });
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(initiation, asio::use_awaitable);
  }
  // Named first: g++ 12 destroys a temporary in a co_return or co_await expression twice.
  std::shared_ptr<void> held = std::move(state);
  Guard guard(std::move(held));
  co_return guard;
}

}  // namespace tolvane::proxy_control
