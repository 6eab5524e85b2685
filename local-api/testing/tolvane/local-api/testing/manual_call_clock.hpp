#pragma once
// A clock for the calls' limits that a test moves, shared by the server's tests and the console client's.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <tolvane/local-api/grpc_server.hpp>

namespace tolvane::local_api::testing {

// The calls' clock, moved by the test: the limits the server arms, and their expiry when time is moved
// past them.
class ManualCallClock final : public CallClock {
 public:
  std::shared_ptr<void> after(std::chrono::nanoseconds limit, std::function<void()> expired) override {
    auto handle = std::make_shared<int>(0);
    std::lock_guard lock(mutex_);
    waits_.push_back(Wait{now_ + limit, limit, handle, std::move(expired)});
    return handle;
  }

  // Moves time on; the waits now due fire (outside the lock, as a timer's would on its own thread).
  void advance(std::chrono::nanoseconds by) {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(mutex_);
      now_ += by;
      std::erase_if(waits_, [&](Wait& w) {
        if (w.handle.expired()) return true;
        if (w.due > now_) return false;
        due.push_back(std::move(w.expired));
        return true;
      });
    }
    for (auto& f : due)
      f();
  }

  // The limits of the waits armed and neither fired nor given up by their call.
  std::vector<std::chrono::nanoseconds> pending() {
    std::lock_guard lock(mutex_);
    std::vector<std::chrono::nanoseconds> out;
    for (const auto& w : waits_)
      if (!w.handle.expired()) out.push_back(w.limit);
    return out;
  }

 private:
  struct Wait {
    std::chrono::nanoseconds due;
    std::chrono::nanoseconds limit;
    std::weak_ptr<void> handle;
    std::function<void()> expired;
  };
  std::mutex mutex_;
  std::chrono::nanoseconds now_{0};
  std::vector<Wait> waits_;
};

// Calls a scripted method keeps open until the test answers them, oldest first.
class HeldCalls {
 public:
  void hold(ReplySink sink) {
    std::lock_guard lock(mutex_);
    held_.push_back(std::move(sink));
    ++started_;
  }
  // Answers the oldest held call with `reply`; false when none is held.
  bool release_one(Reply reply) {
    ReplySink sink;
    {
      std::lock_guard lock(mutex_);
      if (held_.empty()) return false;
      sink = std::move(held_.front());
      held_.erase(held_.begin());
    }
    sink(std::move(reply));
    return true;
  }
  void release_all(const std::string& reply = "done") {
    while (release_one(reply)) {
    }
  }
  [[nodiscard]] int started() {
    std::lock_guard lock(mutex_);
    return started_;
  }

 private:
  std::mutex mutex_;
  std::vector<ReplySink> held_;
  int started_ = 0;
};

}  // namespace tolvane::local_api::testing
