// Acting when a stand-in receives a given request: the test's hook into a command it runs,
// at a known point and without racing the command on the clock.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

namespace quorvane::testing {

// One action that runs when the n-th request on a path arrives, on the thread serving that
// request and before it is answered: the command that sent it waits while the action runs, so
// a test acts at a known point of the command without racing it on the clock (a test that
// polled for the request could wake after the command had moved on, on a busy machine).
class ArrivalAction {
 public:
  ArrivalAction() = default;
  ArrivalAction(const ArrivalAction&) = delete;
  ArrivalAction& operator=(const ArrivalAction&) = delete;

  // Arms `action` for the n-th request on `path` from now (n >= 1), replacing one not yet run.
  void arm(std::string path, int n, std::function<void()> action) {
    std::lock_guard lock(mutex_);
    path_ = std::move(path);
    left_ = n;
    action_ = std::move(action);
  }
  // Called by the server's handlers as each request arrives, before its answer is chosen.
  void arrived(const std::string& path) {
    std::function<void()> action;
    {
      std::lock_guard lock(mutex_);
      if (!action_ || path != path_ || --left_ > 0) return;
      action = std::exchange(action_, nullptr);
      running_ = true;
    }
    action();
    std::lock_guard lock(mutex_);
    running_ = false;
    ran_.notify_all();
  }
  // Drops the action if it has not run, and waits for it to end if it is running, so it never
  // outlives what it refers to.
  void disarm() {
    std::unique_lock lock(mutex_);
    action_ = nullptr;
    ran_.wait(lock, [this] { return !running_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable ran_;
  std::string path_;
  int left_ = 0;
  std::function<void()> action_;
  bool running_ = false;
};

// What act_at() gives: the action stays armed for the life of this object and is disarmed
// (waited for, when it is running) when it ends.
class ArmedAction {
 public:
  explicit ArmedAction(ArrivalAction& action) : action_(&action) {}
  ArmedAction(ArmedAction&& other) noexcept : action_(std::exchange(other.action_, nullptr)) {}
  ArmedAction& operator=(ArmedAction&&) = delete;
  ~ArmedAction() {
    if (action_ != nullptr) action_->disarm();
  }

 private:
  ArrivalAction* action_;
};

}  // namespace quorvane::testing
