#pragma once
// A one-shot stop signal carrying no value: the service host's control handler holds the sender, a role
// body the future. The future completes when the sender fires or goes away without firing, so a body never
// waits for a stop that can no longer come. Completion is remembered: a stop that came before the body
// first looks completes its first wait at once. Asio stays out of this header; a body bridges the future
// into its own executor with `on_complete`.

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

namespace tolvane::agent {

namespace detail {
struct StopChannel;
}

class StopSender {
 public:
  StopSender() = default;
  StopSender(StopSender&&) noexcept = default;
  StopSender& operator=(StopSender&& other) noexcept;
  StopSender(const StopSender&) = delete;
  StopSender& operator=(const StopSender&) = delete;
  // Dropping a sender that never fired completes the future too.
  ~StopSender();

  // Completes the future as sent. The sender is spent afterwards; a second call does nothing.
  void send();

 private:
  friend std::pair<StopSender, class StopFuture> make_stop_channel();
  explicit StopSender(std::shared_ptr<detail::StopChannel> channel) : channel_(std::move(channel)) {}
  void complete(bool sent);
  std::shared_ptr<detail::StopChannel> channel_;
};

class StopFuture {
 public:
  StopFuture() = default;  // a future without a sender: already completed
  StopFuture(StopFuture&&) noexcept = default;
  StopFuture& operator=(StopFuture&&) noexcept = default;
  StopFuture(const StopFuture&) = delete;
  StopFuture& operator=(const StopFuture&) = delete;

  [[nodiscard]] bool completed() const;
  // Whether the completion came from `send` rather than from the sender going away.
  [[nodiscard]] bool sent() const;
  void wait() const;
  // True when the future completed within `timeout`.
  [[nodiscard]] bool wait_for(std::chrono::milliseconds timeout) const;
  // Runs `callback` once on completion: at once on this thread when already completed, else on the thread
  // that completes the future. One callback per future; a later call replaces an earlier pending one.
  // A call made while the earlier callback runs on another thread returns only once that one has ended:
  // `on_complete({})` before destroying what a callback touches makes the destruction safe.
  void on_complete(std::function<void()> callback);

 private:
  friend std::pair<StopSender, StopFuture> make_stop_channel();
  explicit StopFuture(std::shared_ptr<detail::StopChannel> channel) : channel_(std::move(channel)) {}
  std::shared_ptr<detail::StopChannel> channel_;
};

[[nodiscard]] std::pair<StopSender, StopFuture> make_stop_channel();

}  // namespace tolvane::agent
