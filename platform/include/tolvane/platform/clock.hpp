#pragma once
// The clocks that logic deciding by time is given, so tests can drive deadlines without sleeping.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tolvane::platform {

class Clock {
 public:
  using Monotonic = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  // Milliseconds since 1970-01-01 00:00:00 UTC; negative when the host clock reads earlier. What an
  // earlier clock means is for the caller to decide.
  [[nodiscard]] virtual std::int64_t wall_ms() const = 0;
  // A clock that never goes back, for deadlines and intervals.
  [[nodiscard]] virtual Monotonic monotonic() const = 0;
};

// The host's clocks.
[[nodiscard]] Clock& system_clock();

// A clock that moves only when told to; safe to read and move from several threads.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::int64_t wall_ms = 0) : wall_ms_(wall_ms) {}

  [[nodiscard]] std::int64_t wall_ms() const override { return wall_ms_.load(); }
  [[nodiscard]] Monotonic monotonic() const override {
    return Monotonic(Monotonic::duration(mono_ns_.load()));
  }

  void set_wall_ms(std::int64_t ms) { wall_ms_.store(ms); }
  // Moves both clocks forward.
  void advance(std::chrono::nanoseconds by) {
    wall_ms_.fetch_add(std::chrono::duration_cast<std::chrono::milliseconds>(by).count());
    mono_ns_.fetch_add(std::chrono::duration_cast<Monotonic::duration>(by).count());
  }

 private:
  std::atomic<std::int64_t> wall_ms_;
  std::atomic<Monotonic::rep> mono_ns_{0};
};

}  // namespace tolvane::platform
