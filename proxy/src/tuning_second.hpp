#pragma once
// How long one second of the tuning lasts. The tuning counts its timeouts in whole seconds, the unit of
// the agent's configuration file and of the snapshot; the worker turns those counts into durations and
// deadlines here and nowhere else, so that a worker built for a test can run every deadline of its
// tuning on a shorter unit (50 ms: a timeout of 2 then passes after 100 ms) with the same logic.
#include <chrono>
#include <cstdint>
#include <optional>

namespace tolvane::proxy {

using SteadyTime = std::chrono::steady_clock::time_point;
using SteadyDuration = std::chrono::steady_clock::duration;

class TuningSecond {
 public:
  static constexpr std::chrono::milliseconds kOneSecond{1000};

  // A real second.
  constexpr TuningSecond() = default;
  // A unit of `unit`; a unit below one millisecond is taken as one millisecond.
  explicit constexpr TuningSecond(std::chrono::milliseconds unit)
      : unit_(unit < std::chrono::milliseconds(1) ? std::chrono::milliseconds(1) : unit) {}

  [[nodiscard]] constexpr std::chrono::milliseconds unit() const { return unit_; }

  // `count` units. A count beyond what `Duration` can hold is the longest duration it holds, never a
  // wrapped short one.
  template <class Duration = SteadyDuration>
  [[nodiscard]] constexpr Duration of(std::uint64_t count) const {
    constexpr auto kLongest = Duration::max();
    const auto unit = std::chrono::duration_cast<Duration>(unit_);
    if (count >= static_cast<std::uint64_t>(kLongest / unit)) return kLongest;
    return unit * static_cast<typename Duration::rep>(count);
  }

  // `count` units after `from`; past the clock's last instant, that instant.
  [[nodiscard]] constexpr SteadyTime after(SteadyTime from, std::uint64_t count) const {
    return add(from, of(count));
  }

  // `count` units after `from`, or no deadline for none and for 0 (0 means no limit).
  [[nodiscard]] constexpr std::optional<SteadyTime> deadline_after(std::optional<std::uint64_t> count,
                                                                   SteadyTime from) const {
    if (!count || *count == 0) return std::nullopt;
    return after(from, *count);
  }

  // `count` units as a timeout, or none for none and for 0.
  [[nodiscard]] constexpr std::optional<SteadyDuration> timeout(std::optional<std::uint64_t> count) const {
    if (!count || *count == 0) return std::nullopt;
    return of(*count);
  }

  // `from` + `duration`, saturating at the clock's last instant.
  [[nodiscard]] static constexpr SteadyTime add(SteadyTime from, SteadyDuration duration) {
    constexpr SteadyTime kLast = SteadyTime::max();
    if (duration <= SteadyDuration::zero()) return from;
    if (from >= kLast || kLast - from <= duration) return kLast;
    return from + duration;
  }

  bool operator==(const TuningSecond&) const = default;

 private:
  std::chrono::milliseconds unit_ = kOneSecond;
};

}  // namespace tolvane::proxy
