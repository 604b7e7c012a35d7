// The keychain: every secret of the application (the database key and the cloud API keys)
// lives here, never in the database.
//
// An entry is addressed by the service "Quorvane" and an account ("db_encryption_key",
// "claude_api_key", "openai_api_key", "google_api_key"). Its secret is the text encoded as
// UTF-16 little-endian without a terminating zero, at most 2,560 bytes (1,280 code units).
//
// `CredentialStore` is the platform interface (one backend per platform, plus an in-memory
// one for tests, see memory_store.h and secret_service_store.h); the free functions below
// are the rules every caller goes through. The layer keeps no state of its own and caches
// nothing. Every function may be called from any thread; each call is complete in itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quorvane {

inline constexpr std::string_view kCredentialService = "Quorvane";
inline constexpr std::string_view kDbKeyAccount = "db_encryption_key";
inline constexpr std::string_view kClaudeKeyAccount = "claude_api_key";
inline constexpr std::string_view kOpenaiKeyAccount = "openai_api_key";
inline constexpr std::string_view kGoogleKeyAccount = "google_api_key";

// The largest secret the store accepts, in bytes of its UTF-16 form.
inline constexpr std::size_t kMaxSecretBytes = 2560;

// How a store operation failed. The texts users see are built from it (store_error_text).
struct StoreFailure {
  enum class Kind {
    kUnreachable,  // the store cannot be reached at all (no session, timed out, locked)
    kFailed,       // the store refused or failed the call
    kNoEntry,      // no entry with that address exists
    kTooLong,      // the secret is over kMaxSecretBytes
    kBadAddress,   // the account cannot address an entry
  };
  Kind kind = Kind::kFailed;
  std::string system_text;  // the platform's own words, where it gave some
};

// The store's error text that follows the caller's prefix:
//   kUnreachable: "Couldn't access platform secure storage: " + system text
//   kFailed:      "Platform secure storage failure: " + system text
//   kNoEntry:     "No matching entry found in secure storage"
//   kTooLong:     "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560
//                 chars"
//   kBadAddress:  "Couldn't create platform secure storage entry: " + system text
std::string store_error_text(const StoreFailure& failure);

// Outcome of reading one entry's raw secret bytes.
struct StoreRead {
  enum class Status { kFound, kNoEntry, kFailed };
  Status status = Status::kNoEntry;
  std::vector<std::uint8_t> secret;  // kFound: the stored bytes, unchanged
  StoreFailure failure;              // kFailed: why
};

// A platform keychain. Implementations address the entry ("Quorvane", account) with the
// target name account + "." + service and the user name account; writing replaces an entry
// with the same target whole. Calls must end in bounded time (a call that cannot finish is
// a kUnreachable failure). Thread-safe.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual StoreRead read(std::string_view account) = 0;
  // `secret` is at most kMaxSecretBytes (checked by the caller).
  virtual std::optional<StoreFailure> write(std::string_view account,
                                            const std::vector<std::uint8_t>& secret) = 0;
  // A missing entry is a kNoEntry failure; the rules below turn it into success.
  virtual std::optional<StoreFailure> remove(std::string_view account) = 0;
};

// The target name of an account's entry: account + "." + "Quorvane".
std::string credential_target(std::string_view account);

// UTF-16LE bytes of a UTF-8 text (invalid UTF-8 bytes become U+FFFD), and back: nullopt
// for an odd number of bytes or invalid UTF-16 (an unpaired surrogate).
std::vector<std::uint8_t> encode_utf16le(std::string_view text);
std::optional<std::string> decode_utf16le(const std::vector<std::uint8_t>& bytes);

// Outcome of reading one secret as text, for callers that must tell "no entry" apart from
// a failed read (the database key).
struct CredentialLookup {
  enum class Status {
    kFound,       // text holds the non-empty secret
    kNoEntry,     // the store answered that no such entry exists
    kEmpty,       // the entry exists and holds the empty text
    kUnreadable,  // the entry exists but its bytes are not UTF-16 text
    kFailed,      // the store could not be read; `error` holds the store's text
  };
  Status status = Status::kNoEntry;
  std::string text;
  std::string error;
};
CredentialLookup lookup_credential(CredentialStore& store, std::string_view account);

// The secret of `account`, or nullopt when there is none, it is empty, it is not UTF-16 text,
// or the store could not be read (no message). No trimming.
std::optional<std::string> get_credential(CredentialStore& store, std::string_view account);

// Creates or replaces the entry with `secret` unchanged (an empty secret is an empty blob).
// Errors: "Keychain unavailable: " + store text when the entry cannot be addressed;
// "Could not save to the system keychain: " + store text when the write fails, including a
// secret over 2,560 bytes of UTF-16 (refused before anything is written).
Result<void> set_credential(CredentialStore& store, std::string_view account,
                            std::string_view secret);

// Removes the entry; a missing entry is success.
// Errors: "Keychain unavailable: " + store text when the entry cannot be addressed;
// "Could not remove from the system keychain: " + store text for any other failure.
Result<void> delete_credential(CredentialStore& store, std::string_view account);

// Applies one API key as the settings dialog sends it: nullopt leaves the entry alone; an
// empty text deletes it; anything else is stored without its leading and trailing Unicode
// white space (so a text of blanks only stores the empty secret, which reads as no key).
// Errors: those of set_credential / delete_credential, unchanged.
Result<void> apply_api_key(CredentialStore& store, std::string_view account,
                           std::optional<std::string_view> value);

}  // namespace quorvane
