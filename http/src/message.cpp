#include <mutex>
#include <optional>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <tolvane/http/message.hpp>

namespace tolvane::http {

using UpgradeOutcome = std::expected<Upgraded, HttpError>;

// `make` gives the outcome; it runs only when this is the first one.
template <class Make>
void PendingUpgrade::settle(Make&& make) {
  std::optional<boost::asio::any_completion_handler<void(Outcome)>> handler;
  boost::asio::any_io_executor executor;
  {
    std::lock_guard lock(mutex_);
    if (outcome_) return;
    if (waiter_) {
      handler = std::move(waiter_);
      waiter_.reset();
      executor = waiter_executor_;
      // The outcome goes to the waiter; remember that one was given.
      outcome_ = UpgradeOutcome(std::unexpected(HttpError::closed("upgrade already taken")));
    } else {
      outcome_ = make();
      return;
    }
  }
  boost::asio::post(executor,
                    [h = std::move(*handler), v = make()]() mutable { std::move(h)(std::move(v)); });
}

PendingUpgrade::PendingUpgrade() = default;

PendingUpgrade::~PendingUpgrade() {
  // Only a waiter learns that no upgrade came: an outcome stored now would die with the object, and
  // nearly every request ends here without one.
  std::optional<boost::asio::any_completion_handler<void(Outcome)>> handler;
  boost::asio::any_io_executor executor;
  {
    std::lock_guard lock(mutex_);
    if (outcome_ || !waiter_) return;
    handler = std::move(waiter_);
    executor = waiter_executor_;
  }
  boost::asio::post(executor, [h = std::move(*handler)]() mutable {
    std::move(h)(UpgradeOutcome(std::unexpected(HttpError::closed("connection was not upgraded"))));
  });
}

boost::asio::awaitable<UpgradeOutcome> PendingUpgrade::wait() {
  auto executor = co_await boost::asio::this_coro::executor;
  // The initiation is a named object and the result a named variable: g++ 12 destroys a lambda temporary
  // of a co_await expression twice.
  auto initiation = [this, executor](auto handler) {
    std::unique_lock lock(mutex_);
    if (outcome_) {
      auto value = std::move(*outcome_);
      outcome_ = UpgradeOutcome(std::unexpected(HttpError::closed("upgrade already taken")));
      lock.unlock();
      boost::asio::post(
          executor, [h = std::move(handler), v = std::move(value)]() mutable { std::move(h)(std::move(v)); });
      return;
    }
    waiter_.emplace(std::move(handler));
    waiter_executor_ = executor;
  };
  auto outcome =
      co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(UpgradeOutcome)>(
          initiation, boost::asio::use_awaitable);
  co_return outcome;
}

void PendingUpgrade::fulfil(Upgraded upgraded) {
  settle([&] { return UpgradeOutcome(std::move(upgraded)); });
}

void PendingUpgrade::fail(HttpError error) {
  settle([&] { return UpgradeOutcome(std::unexpected(std::move(error))); });
}

}  // namespace tolvane::http
