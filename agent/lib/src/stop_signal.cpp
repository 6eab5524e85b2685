#include <condition_variable>
#include <mutex>

#include <tolvane/agent/lib/stop_signal.hpp>

namespace tolvane::agent {

namespace detail {
struct StopChannel {
  std::mutex mutex;
  std::condition_variable changed;
  bool completed = false;
  bool sent = false;
  std::function<void()> callback;
};
}  // namespace detail

std::pair<StopSender, StopFuture> make_stop_channel() {
  auto channel = std::make_shared<detail::StopChannel>();
  return {StopSender(channel), StopFuture(channel)};
}

StopSender& StopSender::operator=(StopSender&& other) noexcept {
  if (this != &other) {
    complete(false);
    channel_ = std::move(other.channel_);
  }
  return *this;
}

StopSender::~StopSender() {
  complete(false);
}

void StopSender::send() {
  complete(true);
}

void StopSender::complete(bool sent) {
  auto channel = std::move(channel_);
  if (!channel) return;
  std::function<void()> callback;
  {
    std::lock_guard lock(channel->mutex);
    if (channel->completed) return;
    channel->completed = true;
    channel->sent = sent;
    callback = std::move(channel->callback);
  }
  channel->changed.notify_all();
  // Outside the lock: the callback may post work that looks at the future again.
  if (callback) callback();
}

bool StopFuture::completed() const {
  if (!channel_) return true;
  std::lock_guard lock(channel_->mutex);
  return channel_->completed;
}

bool StopFuture::sent() const {
  if (!channel_) return false;
  std::lock_guard lock(channel_->mutex);
  return channel_->sent;
}

void StopFuture::wait() const {
  if (!channel_) return;
  std::unique_lock lock(channel_->mutex);
  channel_->changed.wait(lock, [&] { return channel_->completed; });
}

bool StopFuture::wait_for(std::chrono::milliseconds timeout) const {
  if (!channel_) return true;
  std::unique_lock lock(channel_->mutex);
  return channel_->changed.wait_for(lock, timeout, [&] { return channel_->completed; });
}

void StopFuture::on_complete(std::function<void()> callback) {
  if (channel_) {
    std::unique_lock lock(channel_->mutex);
    if (!channel_->completed) {
      channel_->callback = std::move(callback);
      return;
    }
  }
  if (callback) callback();
}

}  // namespace tolvane::agent
