/*
 * A map-backed CredentialStore in which every method holds the one mutex, so tests may call it
 * from several threads. Failures injected through fail_reads, fail_writes and fail_removes are
 * checked before the map, so a failing call leaves the entries unchanged. put_raw and raw reach
 * the map directly, with no encoding or size limit, and write_count counts only successful write
 * calls.
 */
#include "credentials/memory_store.h"

namespace quorvane {

StoreRead MemoryCredentialStore::read(std::string_view account) {
  std::lock_guard lock(mutex_);
  StoreRead result;
  // An injected read failure wins even when the entry exists.
  if (read_failure_) {
    result.status = StoreRead::Status::kFailed;
    result.failure = *read_failure_;
    return result;
  }
  // The std::less<> comparator lets find take the string_view without building a std::string.
  auto found = entries_.find(account);
  if (found == entries_.end()) return result;  // kNoEntry
  result.status = StoreRead::Status::kFound;
  result.secret = found->second;
  return result;
}

std::optional<StoreFailure> MemoryCredentialStore::write(std::string_view account,
                                                         const std::vector<std::uint8_t>& secret) {
  std::lock_guard lock(mutex_);
  // Returns before the map or the counter change.
  if (write_failure_) return write_failure_;
  entries_.insert_or_assign(std::string(account), secret);
  ++writes_;
  return std::nullopt;
}

std::optional<StoreFailure> MemoryCredentialStore::remove(std::string_view account) {
  std::lock_guard lock(mutex_);
  if (remove_failure_) return remove_failure_;
  auto found = entries_.find(account);
  // A missing account reports kNoEntry, which delete_credential turns into success.
  if (found == entries_.end()) return StoreFailure{StoreFailure::Kind::kNoEntry, {}};
  entries_.erase(found);
  return std::nullopt;
}

void MemoryCredentialStore::fail_reads(std::optional<StoreFailure> failure) {
  std::lock_guard lock(mutex_);
  read_failure_ = std::move(failure);
}

void MemoryCredentialStore::fail_writes(std::optional<StoreFailure> failure) {
  std::lock_guard lock(mutex_);
  write_failure_ = std::move(failure);
}

void MemoryCredentialStore::fail_removes(std::optional<StoreFailure> failure) {
  std::lock_guard lock(mutex_);
  remove_failure_ = std::move(failure);
}

void MemoryCredentialStore::put_raw(std::string_view account, std::vector<std::uint8_t> secret) {
  std::lock_guard lock(mutex_);
  // Does not increment writes_, so planted entries do not show in write_count.
  entries_.insert_or_assign(std::string(account), std::move(secret));
}

std::optional<std::vector<std::uint8_t>> MemoryCredentialStore::raw(
    std::string_view account) const {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(account);
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

std::size_t MemoryCredentialStore::write_count() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

}  // namespace quorvane
