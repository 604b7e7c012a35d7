// Opening the application's encrypted database: the key from the keychain, the keyed
// connection, and the hand-over of an older plain database to the migration.
//
// Threads: the start-up thread, before the connection is shared (DbState).
#pragma once

#include <cstdint>
#include <filesystem>

#include "common/result.h"
#include "credentials/credential_store.h"
#include "db/database.h"

namespace quorvane {

// Opens (creating it when absent) the database at `path`, keyed with the key kept in the
// keychain under "db_encryption_key", and proves it readable. A file that the key cannot
// read but that opens without a key is a plain database: it is migrated to an encrypted one
// under the same key (db/migration.h) and that connection is returned.
//
// The key is made (32 random bytes, saved as 64 hex digits before any file is touched) only
// when the keychain answers that no entry exists; an existing key is never replaced.
// Errors:
//  - "Keychain unavailable: " + the store's text when the key cannot be read (the store
//    failed, or the entry exists but holds no readable key);
//  - the save error of set_credential when a new key cannot be stored (no file is created);
//  - the library's message when the file cannot be opened or keyed;
//  - "<path> could not be opened as an encrypted or plain database. It may be corrupted."
//  - any error text of migrate_to_encrypted, unchanged.
Result<Connection> open_encrypted_database(CredentialStore& store,
                                           const std::filesystem::path& path);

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
