// What work answers when the application's exit cut it short.
//
// The exit requests a stop of every running command; waits (a request, a keychain call, a
// pause between probes) end at once when it does. What such a wait returned then says nothing
// of its own subject: a probe cut short does not mean the server is down, a download cut short
// is not a failed download. So after every wait a stop can cut, work asks unless_closing and
// answers kClosingText, and stores nothing after it.
//
// Threads: any.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quorvane {

inline constexpr std::string_view kClosingText = "The application is closing.";

// The error of work the exit stopped: kClosingText.
inline Error closing_error() {
  return fail(std::string(kClosingText));
}

// Success while no stop is requested; kClosingText once one is.
inline Result<void> unless_closing(const std::stop_token& stop) {
  if (stop.stop_requested()) return closing_error();
  return ok_result();
}

// Sleeps for `pause`, or less when a stop is requested meanwhile. False when a stop is
// requested (before or during the pause).
inline bool pause_unless_stopped(std::chrono::milliseconds pause, const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  (void)woken.wait_for(lock, stop, pause, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace quorvane
