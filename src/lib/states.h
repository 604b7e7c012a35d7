// The two shared states that commands receive, and the lock that guards each.
//
// A `PoisonableMutex` behaves like a mutex with one addition: when a task leaves a held
// lock through an exception (it "died" inside), the lock is marked poisoned for the rest of
// the process, and every later attempt to take it fails with kPoisonedLockText. That keeps a
// half-done sequence of statements from being built upon as if it had completed.
//
// `DbState` owns the process's single database connection; `EngineState` the local model
// server process that this process started, if any. Both are created by App::setup and live
// until the process ends. All members are thread-safe.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "common/result.h"
#include "db/database.h"
#include "engine/engine_process.h"
#include "engine/engine_start.h"

namespace quorvane {

// The text of every command that finds a lock poisoned.
inline constexpr std::string_view kPoisonedLockText = "poisoned lock: another task failed inside";

// The error a command returns for a poisoned lock.
Error format_lock_error();

class PoisonableMutex {
 public:
  // Holds the lock; poisons it when destroyed during stack unwinding.
  class Guard {
   public:
    Guard(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard();

   private:
    friend class PoisonableMutex;
    explicit Guard(PoisonableMutex& owner);
    PoisonableMutex* owner_;
    int exceptions_at_entry_;
  };

  // Waits for the lock. Error: kPoisonedLockText when it is poisoned (then it is not held).
  Result<Guard> lock();
  bool poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

class DbState {
 public:
  explicit DbState(Connection connection) : connection_(std::move(connection)) {}

  // The connection while the lock is held.
  class Lock {
   public:
    const Connection& db() const { return *db_; }

   private:
    friend class DbState;
    Lock(PoisonableMutex::Guard guard, const Connection& db) : guard_(std::move(guard)), db_(&db) {}
    PoisonableMutex::Guard guard_;
    const Connection* db_;
  };

  // Takes the lock. Error: kPoisonedLockText.
  Result<Lock> lock();
  bool poisoned() const { return mutex_.poisoned(); }

 private:
  PoisonableMutex mutex_;
  Connection connection_;
};

class EngineState {
 public:
  // `readiness`: how long a started engine is given to answer (tests shorten the pause).
  explicit EngineState(ReadinessWait readiness = {}) : readiness_(readiness) {}

  // The recorded child while the lock is held.
  class Lock {
   public:
    std::optional<EngineProcess>& child() const { return *child_; }

   private:
    friend class EngineState;
    Lock(PoisonableMutex::Guard guard, std::optional<EngineProcess>& child)
        : guard_(std::move(guard)), child_(&child) {}
    PoisonableMutex::Guard guard_;
    std::optional<EngineProcess>* child_;
  };

  // Takes the lock. Error: kPoisonedLockText.
  Result<Lock> lock();
  bool poisoned() const { return mutex_.poisoned(); }
  const ReadinessWait& readiness() const { return readiness_; }

 private:
  const ReadinessWait readiness_;
  PoisonableMutex mutex_;
  // Destroyed with the state: a child still recorded then is killed and reaped.
  std::optional<EngineProcess> child_;
};

// Stops the local model server this process started, if one is recorded: takes it out of the
// state and kills and reaps it while holding the lock. A poisoned lock stops nothing.
// Never fails. Any thread (the shells call it from their main thread at exit).
void stop_engine_process(EngineState& state);

}  // namespace quorvane
