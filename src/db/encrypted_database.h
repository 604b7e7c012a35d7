// Opening the application's encrypted database: the key from the keychain, the keyed
// connection, and the hand-over of an older plain database to the migration.
//
// Threads: the start-up thread, before the connection is shared (DbState).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string_view>

#include "common/result.h"
#include "credentials/credential_store.h"
#include "db/database.h"

namespace quorvane {

// Opens (creating it when absent) the database at `path`, keyed with the key kept in the
// keychain under "db_encryption_key", and proves it readable. A file that the key cannot
// read but that opens without a key is a plain database: it is migrated to an encrypted one
// under the same key (db/migration.h) and that connection is returned. A migration that a
// crash cut short, leaving no file at `path`, is completed first (complete_cut_migration).
//
// The key is made (32 random bytes, saved as 64 hex digits before any file is touched) only
// when the keychain answers that no entry exists; an existing key is never replaced. The
// making happens while holding the lock file `key_lock` (the same file for every process of
// the user: all of them share the one key; its folder is made when missing), after a second
// lookup under it, so processes that start at once all use the one key that was saved. The
// lock is taken only when no key is stored; a process that holds it longer than kKeyLockWait
// holds up this start no longer, and a `stop` request ends the wait at once (the exit of a
// start that waits); `while_waiting` runs during that wait as FileLock::acquire says.
// Errors:
//  - "Keychain unavailable: " + the store's text when the key cannot be read (the store
//    failed, or the entry exists but holds no readable key);
//  - the errors of FileLock::acquire_making_folder (among them "Could not make the folder
//    <folder>: <system text>"), or "Could not lock the database key: " + the text of
//    `key_lock`'s error, when a key must be made and its lock cannot be taken;
//  - kClosingText when `stop` was requested before the key's lock was taken (no key is made,
//    no file is touched);
//  - the save error of set_credential when a new key cannot be stored (no file is created);
//  - the library's message when the file cannot be opened or keyed;
//  - when neither the key nor a plain open can read the file and its folder cannot be
//    written (the library then reads nothing, however sound the file): "<path> could not be
//    opened: its folder <folder> cannot be written (<system text>)." (e.g. "Permission
//    denied", "Read-only file system"); a read-only file in a folder that can be written
//    opens, and its first write fails with the library's "attempt to write a readonly
//    database";
//  - otherwise then "<path> could not be opened as an encrypted or plain database. It may be
//    corrupted.";
//  - any error text of complete_cut_migration or migrate_to_encrypted, unchanged.
Result<Connection> open_encrypted_database(CredentialStore& store,
                                           const std::filesystem::path& path,
                                           const Result<std::filesystem::path>& key_lock,
                                           const std::stop_token& stop = {},
                                           const std::function<void()>& while_waiting = {});

// The name of the key's lock file, in the user's own application data directory.
inline constexpr std::string_view kKeyLockName = "database-key.lock";
// How long a start waits for another process of the user that is making the key.
inline constexpr std::chrono::seconds kKeyLockWait{300};

// Keys the connection: runs the batch PRAGMA key='<key text>' (quotes inside doubled).
// Errors: the library's message.
Result<void> apply_key(const Connection& db, std::string_view key_text);

// True when "SELECT count(*) FROM sqlite_master" prepares, runs and yields a row (a wrong
// key or a file that is no database gives false). Never fails.
bool is_database_readable(const Connection& db);

// "SELECT COUNT(*) FROM matters". Errors: the library's message (e.g. "no such table:
// matters").
Result<std::int64_t> count_matters(const Connection& db);

}  // namespace quorvane
