#pragma once
// A notification that wakes every task waiting on it at that moment. A waiter first takes a ticket, then
// reads whatever state it watches, then waits with the ticket: a notification sent after the ticket was
// taken completes the wait at once, so nothing sent while the state was being read is lost.
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

namespace tolvane::proxy::detail {

class Notification : public std::enable_shared_from_this<Notification> {
 public:
  using Ticket = std::uint64_t;

  [[nodiscard]] Ticket ticket() const {
    std::lock_guard lock(mutex_);
    return epoch_;
  }

  // Wakes every current waiter.
  void notify_all() {
    std::list<Waiter> woken;
    {
      std::lock_guard lock(mutex_);
      ++epoch_;
      woken.swap(waiters_);
    }
    for (auto& w : woken)
      w.complete(boost::system::error_code{});
  }

  // Completes when a notification was sent after `ticket` was taken; a cancellation of the waiting
  // operation completes it with operation_aborted.
  template <typename Token>
  auto async_wait(Ticket ticket, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [self = shared_from_this(), ticket](auto handler) {
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          auto executor = boost::asio::get_associated_executor(handler);
          // The handler runs on its own executor, never inside notify_all or the waiter's initiation.
          Completer completer = [h = std::move(handler), executor](boost::system::error_code ec) mutable {
            boost::asio::post(executor, [h = std::move(h), ec]() mutable {
              boost::asio::get_associated_cancellation_slot(h).clear();
              std::move(h)(ec);
            });
          };
          self->start(ticket, std::move(completer), slot);
        },
        token);
  }

 private:
  using Completer = std::move_only_function<void(boost::system::error_code)>;

  struct Waiter {
    std::uint64_t id;
    Completer complete;
  };

  void start(Ticket ticket, Completer completer, boost::asio::cancellation_slot slot) {
    std::unique_lock lock(mutex_);
    if (epoch_ != ticket) {
      lock.unlock();
      completer(boost::system::error_code{});
      return;
    }
    const std::uint64_t id = ++next_waiter_;
    // Assigned under the lock, so that a notifier cannot complete (and clear the slot) before it is set.
    if (slot.is_connected()) {
      slot.assign([weak = weak_from_this(), id](boost::asio::cancellation_type) {
        if (auto self = weak.lock()) self->cancel(id);
      });
    }
    waiters_.push_back(Waiter{id, std::move(completer)});
  }

  void cancel(std::uint64_t id) {
    std::unique_lock lock(mutex_);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->id != id) continue;
      Waiter w = std::move(*it);
      waiters_.erase(it);
      lock.unlock();
      w.complete(boost::asio::error::operation_aborted);
      return;
    }
  }

  mutable std::mutex mutex_;
  std::uint64_t epoch_ = 0;
  std::uint64_t next_waiter_ = 0;
  std::list<Waiter> waiters_;
};

}  // namespace tolvane::proxy::detail
