#include "lib/states.h"

#include <exception>

#include "db/statements.h"

namespace quorvane {

Error format_lock_error() {
  return fail(std::string(kPoisonedLockText));
}

PoisonableMutex::Guard::Guard(PoisonableMutex& owner)
    : owner_(&owner), exceptions_at_entry_(std::uncaught_exceptions()) {}

PoisonableMutex::Guard::Guard(Guard&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      exceptions_at_entry_(other.exceptions_at_entry_) {}

PoisonableMutex::Guard::~Guard() {
  if (owner_ == nullptr) return;
  // More exceptions in flight than when the lock was taken: the holder is being unwound.
  if (std::uncaught_exceptions() > exceptions_at_entry_) owner_->poisoned_.store(true);
  owner_->mutex_.unlock();
}

Result<PoisonableMutex::Guard> PoisonableMutex::lock() {
  mutex_.lock();
  if (poisoned_.load()) {
    mutex_.unlock();
    return format_lock_error();
  }
  return Guard(*this);
}

Result<DbState::Lock> DbState::lock() {
  auto guard = mutex_.lock();
  if (!guard) return guard.err();
  // No transaction outlives the lock hold that began it: one still open here is what a failed
  // ROLLBACK left behind, and a write now would join it and be lost with it.
  if (connection_.in_transaction()) {
    if (auto undone = rollback_transaction(connection_); !undone) return undone.err();
  }
  return Lock(std::move(*guard), connection_);
}

Result<EngineState::Lock> EngineState::lock() {
  auto guard = mutex_.lock();
  if (!guard) return guard.err();
  return Lock(std::move(*guard), child_);
}

void stop_engine_process(EngineState& state) {
  auto lock = state.lock();
  if (!lock) return;
  // Killed and reaped with the lock held, so no start can record a new child meanwhile.
  std::optional<EngineProcess> child = std::exchange(lock->child(), std::nullopt);
  if (child) child->kill_and_wait();
}

}  // namespace quorvane
