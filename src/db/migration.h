// Turning a plain (unencrypted) database file into an encrypted one in place.
//
// With P the database path, the encrypted copy is built at T = P + ".migrating-tmp" with
// sqlcipher_export, checked (integrity and matter count), then P is renamed to the backup
// B = P + ".pre-encryption-backup" and T takes P's name. The plain file is moved aside only
// after a verified encrypted copy exists, so the plain data survives every failure.
//
// Threads: the start-up thread, before the connection is shared.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"
#include "db/database.h"

namespace quorvane {

std::filesystem::path migration_temp_path(const std::filesystem::path& db_path);
std::filesystem::path migration_backup_path(const std::filesystem::path& db_path);

// Migrates the plain database at `db_path` under `key_text` (x'<64 hex digits>'),
// expecting at least `expected_matters` matters in the copy. Returns the open, keyed and
// readable connection to the new encrypted file at `db_path`.
// Errors (the library's message where none is given):
//  "Could not attach migration target: " + message;  "sqlcipher_export failed: " + message;
//  "Migrated database failed integrity check: " + the check's first line;
//  "Migration verification failed: expected at least N matters, found M.";
//  "Could not back up original database: " + the system's text;
//  "Could not activate encrypted database: " + the system's text;
//  "Encrypted database failed to open after migration."
Result<Connection> migrate_to_encrypted(const std::filesystem::path& db_path,
                                        std::string_view key_text, std::int64_t expected_matters);

// "PRAGMA integrity_check": the first column of its first row ("ok" for a sound file).
// Errors: the library's message.
Result<std::string> run_integrity_check(const Connection& db);

}  // namespace quorvane
