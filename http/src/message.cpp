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
using UpgradeHandler = boost::asio::any_completion_handler<void(UpgradeOutcome)>;

struct PendingUpgrade::State {
  std::mutex mutex;
  std::optional<UpgradeOutcome> outcome;
  std::optional<UpgradeHandler> waiter;
  boost::asio::any_io_executor waiter_executor;

  // `make` gives the outcome; it runs only when this is the first one (the destructor's default outcome
  // is made for nothing on every connection that was not upgraded).
  template <class Make>
  void settle(Make&& make) {
    std::optional<UpgradeHandler> handler;
    boost::asio::any_io_executor executor;
    {
      std::lock_guard lock(mutex);
      if (outcome) return;
      if (waiter) {
        handler = std::move(waiter);
        waiter.reset();
        executor = waiter_executor;
        // The outcome goes to the waiter; remember that one was given.
        outcome = UpgradeOutcome(std::unexpected(HttpError::closed("upgrade already taken")));
      } else {
        outcome = make();
        return;
      }
    }
    boost::asio::post(executor,
                      [h = std::move(*handler), v = make()]() mutable { std::move(h)(std::move(v)); });
  }
};

PendingUpgrade::PendingUpgrade() : state_(std::make_shared<State>()) {}

PendingUpgrade::~PendingUpgrade() {
  state_->settle(
      [] { return UpgradeOutcome(std::unexpected(HttpError::closed("connection was not upgraded"))); });
}

boost::asio::awaitable<UpgradeOutcome> PendingUpgrade::wait() {
  auto state = state_;
  auto executor = co_await boost::asio::this_coro::executor;
  // The initiation is a named object and the result a named variable: g++ 12 destroys a lambda temporary
  // of a co_await expression twice, which released `state` once too often.
  auto initiation = [state, executor](auto handler) {
    std::unique_lock lock(state->mutex);
    if (state->outcome) {
      auto value = std::move(*state->outcome);
      state->outcome = UpgradeOutcome(std::unexpected(HttpError::closed("upgrade already taken")));
      lock.unlock();
      boost::asio::post(
          executor, [h = std::move(handler), v = std::move(value)]() mutable { std::move(h)(std::move(v)); });
      return;
    }
    state->waiter.emplace(std::move(handler));
    state->waiter_executor = executor;
  };
  auto outcome =
      co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(UpgradeOutcome)>(
          initiation, boost::asio::use_awaitable);
  co_return outcome;
}

void PendingUpgrade::fulfil(Upgraded upgraded) {
  state_->settle([&] { return UpgradeOutcome(std::move(upgraded)); });
}

void PendingUpgrade::fail(HttpError error) {
  state_->settle([&] { return UpgradeOutcome(std::unexpected(std::move(error))); });
}

}  // namespace tolvane::http
