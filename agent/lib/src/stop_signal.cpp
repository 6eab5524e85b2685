#include <condition_variable>
#include <mutex>
#include <thread>

#include <tolvane/agent/lib/stop_signal.hpp>

namespace tolvane::agent {

namespace detail {
struct StopChannel {
  std::mutex mutex;
  std::condition_variable changed;
  bool completed = false;
  bool sent = false;
  std::function<void()> callback;
  // The callback runs outside the lock on the completing thread; while it runs, a replacement waits, so
  // that whoever takes the callback back knows nothing of it is still running.
  bool running = false;
  std::thread::id runner;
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
    if (callback) {
      channel->running = true;
      channel->runner = std::this_thread::get_id();
    }
  }
  channel->changed.notify_all();
  if (!callback) return;
  // Outside the lock: the callback may post work that looks at the future again. Its captures are
  // released before the end is told, since they may own what its registrant is about to destroy.
  callback();
  callback = nullptr;
  {
    std::lock_guard lock(channel->mutex);
    channel->running = false;
  }
  channel->changed.notify_all();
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
    // The callback itself may replace its registration; any other thread waits for it to finish.
    channel_->changed.wait(
        lock, [&] { return !channel_->running || channel_->runner == std::this_thread::get_id(); });
    if (!channel_->completed) {
      channel_->callback = std::move(callback);
      return;
    }
  }
  if (callback) callback();
}

}  // namespace tolvane::agent
