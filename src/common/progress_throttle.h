// The pacing of progress events while data flows: an event only when strictly more than
// 100 ms have passed since the previous one (for the first, since the clock was started,
// e.g. when a response head arrived). One throttle per transfer; not thread-safe.
#pragma once

#include <chrono>

namespace quorvane {

class ProgressThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kInterval{100};

  explicit ProgressThrottle(Clock::time_point start = Clock::now()) : last_(start) {}

  // Starts counting anew from `now`.
  void restart(Clock::time_point now = Clock::now()) { last_ = now; }

  // True when an event is due at `now`; the clock then counts from `now`.
  bool due(Clock::time_point now = Clock::now()) {
    if (now - last_ <= kInterval) return false;
    last_ = now;
    return true;
  }

 private:
  Clock::time_point last_;
};

}  // namespace quorvane
