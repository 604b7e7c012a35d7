// The pace of progress events while data flows: an event goes out only when strictly more
// than 100 ms have passed since the previous one, or, for the first, since the response head
// arrived. Exactly 100 ms is not enough. Shared by the model pull and the engine download.
// One throttle belongs to one transfer and is used from its thread only.
#pragma once

#include <chrono>

namespace quorvane {

class ProgressThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kInterval{100};

  // `start`: when the response head arrived.
  explicit ProgressThrottle(Clock::time_point start = Clock::now()) : last_(start) {}

  // True when an event may go out at `now`.
  bool due(Clock::time_point now = Clock::now()) const { return now - last_ > kInterval; }
  // Records that an event went out at `now`.
  void emitted(Clock::time_point now = Clock::now()) { last_ = now; }

 private:
  Clock::time_point last_;
};

}  // namespace quorvane
