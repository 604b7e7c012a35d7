// An in-memory keychain for tests: entries live in a map, and each operation can be told
// to fail with a given StoreFailure, so every error path of the callers can be driven.
// Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "credentials/credential_store.h"

namespace quorvane {

class MemoryCredentialStore final : public CredentialStore {
 public:
  StoreRead read(std::string_view account) override;
  std::optional<StoreFailure> write(std::string_view account,
                                    const std::vector<std::uint8_t>& secret) override;
  std::optional<StoreFailure> remove(std::string_view account) override;

  // Failures to give from now on (nullopt: work normally).
  void fail_reads(std::optional<StoreFailure> failure);
  void fail_writes(std::optional<StoreFailure> failure);
  void fail_removes(std::optional<StoreFailure> failure);

  // Direct access to the stored bytes, bypassing the rules (to plant damaged entries).
  void put_raw(std::string_view account, std::vector<std::uint8_t> secret);
  std::optional<std::vector<std::uint8_t>> raw(std::string_view account) const;
  std::size_t write_count() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<std::uint8_t>, std::less<>> entries_;
  std::optional<StoreFailure> read_failure_, write_failure_, remove_failure_;
  std::size_t writes_ = 0;
};

}  // namespace quorvane
