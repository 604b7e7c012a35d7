#include "db/encrypted_database.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "common/file_lock.h"
#include "common/files.h"
#include "crypto/database_key.h"
#include "db/migration.h"

namespace quorvane {
namespace {

constexpr std::string_view kUnavailablePrefix = "Keychain unavailable: ";

// The key the keychain holds: its 64 hex digits, or nullopt when the keychain answered that
// no entry exists. Any other failure, or an entry that holds no readable key, is an error: a
// new key saved over the old one would lock every existing row away for good.
Result<std::optional<std::string>> stored_key_hex(CredentialStore& store) {
  CredentialLookup lookup = lookup_credential(store, kDbKeyAccount);
  switch (lookup.status) {
    case CredentialLookup::Status::kFound:
      return std::optional<std::string>(std::move(lookup.text));
    case CredentialLookup::Status::kFailed:
      return fail(std::string(kUnavailablePrefix) + lookup.error);
    case CredentialLookup::Status::kEmpty:
      return fail(
          std::string(kUnavailablePrefix) +
          store_error_text({StoreFailure::Kind::kFailed, "the stored database key is empty"}));
    case CredentialLookup::Status::kUnreadable:
      return fail(std::string(kUnavailablePrefix) +
                  store_error_text(
                      {StoreFailure::Kind::kFailed, "the stored database key is not UTF-16 text"}));
    case CredentialLookup::Status::kNoEntry:
      break;
  }
  return std::optional<std::string>();
}

// The 64 hex digits of the database key, made and saved when the keychain has none.
Result<std::string> database_key_hex(CredentialStore& store,
                                     const Result<std::filesystem::path>& key_lock,
                                     const std::stop_token& stop,
                                     const std::function<void()>& while_waiting) {
  auto stored = stored_key_hex(store);
  if (!stored) return stored.err();
  if (*stored) return std::move(**stored);

  // Every process of the user shares the one key. Two first starts at once (two data
  // folders, or two windows on one) would each make and save a key of their own, and the
  // last save would lock the other folders away for good; so the key is made under a lock
  // that all of them see, and looked up again once it is held.
  if (!key_lock) return fail("Could not lock the database key: " + key_lock.error());
  // The user's own data directory may not exist yet, on a first start with `--data-dir`.
  auto held = FileLock::acquire_making_folder(*key_lock, kKeyLockWait, stop, while_waiting);
  if (!held) return held.err();
  stored = stored_key_hex(store);
  if (!stored) return stored.err();
  if (*stored) return std::move(**stored);

  auto made = generate_database_key_hex();
  if (!made) return made.err();
  if (auto saved = set_credential(store, kDbKeyAccount, *made); !saved) return saved.err();
  return made;
}

// Why the database at `path` cannot be opened when its folder cannot be written, by this
// process's own rights or because the file system is read-only: the library then refuses even
// to read it ("attempt to write a readonly database": a WAL database needs its shared-memory
// and log files made beside it), so both probes fail on a sound file, which must not be taken
// for a damaged one. (A read-only file in a folder that can be written is read; the first
// write says it is read-only.) nullopt when the folder can be written.
std::optional<std::string> unwritable_folder(const std::filesystem::path& path) {
  const std::filesystem::path folder = folder_of(path);
  // By the effective ids, which the process opens files with.
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0) return std::nullopt;
  const int code = errno;
  if (code != EACCES && code != EPERM && code != EROFS) return std::nullopt;
  return path.string() + " could not be opened: its folder " + folder.string() +
         " cannot be written (" + system_error(code).message + ").";
}

}  // namespace

Result<void> apply_key(const Connection& db, std::string_view key_text) {
  std::string sql = "PRAGMA key='";
  for (char c : key_text) {
    if (c == '\'') sql.push_back('\'');
    sql.push_back(c);
  }
  sql.push_back('\'');
  return db.execute_batch(sql);
}

bool is_database_readable(const Connection& db) {
  auto stmt = db.prepare("SELECT count(*) FROM sqlite_master");
  if (!stmt) return false;
  auto row = stmt->step();
  return row && *row;
}

Result<std::int64_t> count_matters(const Connection& db) {
  auto row = db.query_first_row("SELECT COUNT(*) FROM matters");
  if (!row) return row.err();
  return row->column_int64(0);
}

Result<Connection> open_encrypted_database(CredentialStore& store,
                                           const std::filesystem::path& path,
                                           const Result<std::filesystem::path>& key_lock,
                                           const std::stop_token& stop,
                                           const std::function<void()>& while_waiting) {
  auto key_hex = database_key_hex(store, key_lock, stop, while_waiting);
  if (!key_hex) return key_hex.err();
  const std::string key_text = raw_key_text(*key_hex);
  // A migration that a crash cut short is completed before the file is created anew.
  if (auto completed = complete_cut_migration(path, key_text); !completed) {
    return completed.err();
  }

  auto keyed = Connection::open(path);
  if (!keyed) return keyed.err();
  if (auto applied = apply_key(*keyed, key_text); !applied) return applied.err();
  // A new empty file passes here; it is written encrypted from the first schema statement.
  if (is_database_readable(*keyed)) return keyed;
  keyed->close();

  auto plain = Connection::open(path);
  if (!plain) return plain.err();
  if (!is_database_readable(*plain)) {
    plain->close();
    if (auto reason = unwritable_folder(path)) return fail(std::move(*reason));
    return fail(path.string() +
                " could not be opened as an encrypted or plain database. It may be corrupted.");
  }
  const std::int64_t expected = count_matters(*plain).value_or(0);
  plain->close();
  return migrate_to_encrypted(path, key_text, expected);
}

}  // namespace quorvane
