// The two shared states that commands receive, the lock that guards each, and the gate that
// keeps the engine's starts and setups from overlapping (OneAtATime).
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
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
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

  // Takes the lock, first rolling back a transaction that an earlier hold could not (a failed
  // ROLLBACK). Errors: kPoisonedLockText; the database's text when that rollback fails again.
  Result<Lock> lock();
  bool poisoned() const { return mutex_.poisoned(); }

 private:
  PoisonableMutex mutex_;
  Connection connection_;
};

// Whether a caller of OneAtATime::run may be answered by another caller's run.
enum class RunSharing {
  Shared,  // joins a shared run under way (or one that begins while it waits); runs shared
  Own,     // always runs its own work, which no other caller joins
};

// Runs one piece of work at a time, for work that must never overlap (starting the engine,
// installing it). A caller that finds other work running waits for it to end, then runs its
// own. A Shared caller that finds a shared run under way, or sees one begin while it waits,
// does not run at all: it waits for that run and answers with its outcome, so callers that
// arrive together are served by one run. Thread-safe.
template <typename Outcome>
class OneAtATime {
 public:
  // `work()` → Outcome, run on the calling thread with no lock held. nullopt when `stop` is
  // requested while waiting: the wait ends at once and nothing is run. Work that leaves by
  // an exception frees the way without an outcome to share.
  template <typename Work>
  std::optional<Outcome> run(RunSharing sharing, const std::stop_token& stop, Work&& work) {
    const bool share = sharing == RunSharing::Shared;
    std::unique_lock lock(mutex_);
    std::optional<std::uint64_t> joined;  // finished_shared_ when the joined run was under way
    for (;;) {
      if (joined && finished_shared_ > *joined) return last_shared_;
      if (!busy_) break;
      if (share && !joined && shared_running_) joined = finished_shared_;
      const std::uint64_t seen = ended_;
      if (!changed_.wait(lock, stop, [&] { return ended_ != seen; })) return std::nullopt;
    }
    busy_ = true;
    shared_running_ = share;
    lock.unlock();

    // Frees the way on every path; work that throws leaves no outcome to share.
    struct Finish {
      OneAtATime* gate;
      bool done = false;
      void operator()(const Outcome* outcome) {
        done = true;
        std::lock_guard relock(gate->mutex_);
        if (gate->shared_running_ && outcome != nullptr) {
          gate->last_shared_ = *outcome;
          ++gate->finished_shared_;
        }
        gate->busy_ = false;
        gate->shared_running_ = false;
        ++gate->ended_;
        gate->changed_.notify_all();
      }
      ~Finish() {
        if (!done) (*this)(nullptr);
      }
    } finish{this};
    Outcome outcome = std::forward<Work>(work)();
    finish(&outcome);
    return outcome;
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  bool busy_ = false;
  bool shared_running_ = false;
  std::uint64_t ended_ = 0;            // runs ended, of any kind
  std::uint64_t finished_shared_ = 0;  // shared runs that gave an outcome
  std::optional<Outcome> last_shared_;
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

  // Every start of the engine goes through here, so two never overlap and a child is never
  // recorded over another still running. Status checks share one run.
  OneAtATime<Result<EngineStatus>>& starts() { return starts_; }
  // Setups, shared: callers that arrive together are answered by one download and install.
  OneAtATime<Result<void>>& setups() { return setups_; }

 private:
  const ReadinessWait readiness_;
  OneAtATime<Result<EngineStatus>> starts_;
  OneAtATime<Result<void>> setups_;
  PoisonableMutex mutex_;
  // Destroyed with the state: a child still recorded then is killed and reaped.
  std::optional<EngineProcess> child_;
};

// Stops the local model server this process started, if one is recorded: takes it out of the
// state and kills and reaps it while holding the lock. A poisoned lock stops nothing.
// Never fails. Any thread (the shells call it from their main thread at exit).
void stop_engine_process(EngineState& state);

}  // namespace quorvane
