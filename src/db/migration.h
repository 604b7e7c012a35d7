// Turning a plain (unencrypted) database file into an encrypted one in place.
//
// With P the database path, the encrypted copy is built at T = P + ".migrating-tmp" with
// sqlcipher_export, checked (integrity and matter count), then the plain file gets the backup's
// name B = P + ".pre-encryption-backup" and T takes P's name. The plain file is moved aside
// only after a verified encrypted copy exists, so the plain data survives every failure; and
// at every moment P names a sound database (the plain file keeps P as a second name until T
// replaces it in one rename), so a crash or a power cut never looks like a first start.
// Where the file system makes no hard links, P is moved to B and there is a moment without a
// file at P: complete_cut_migration, run by every start, finishes such a migration.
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
//  "Could not back up original database: " + the system's text (B cannot be made, or a
//    file that cannot be removed stands there);
//  "Could not activate encrypted database: " + the system's text;
//  "Encrypted database failed to open after migration."
Result<Connection> migrate_to_encrypted(const std::filesystem::path& db_path,
                                        std::string_view key_text, std::int64_t expected_matters);

// Finishes a migration that a crash cut between moving the plain file aside and moving the
// encrypted copy in: when nothing is at `db_path` but T and B both are, T takes P's name if it
// proves sound under `key_text` with at least B's matters; otherwise B is put back at P (as a
// second name where the file system allows, else moved), and the start migrates it again.
// Does nothing in every other case (a first start has neither T nor B). Leftover journal files
// at P's name are removed first.
// Errors: "Could not activate encrypted database: " or "Could not restore the database from
// its backup: ", followed by the system's text.
Result<void> complete_cut_migration(const std::filesystem::path& db_path,
                                    std::string_view key_text);

// "PRAGMA integrity_check": the first column of its first row ("ok" for a sound file).
// Errors: the library's message.
Result<std::string> run_integrity_check(const Connection& db);

}  // namespace quorvane
