#include "db/migration.h"

#include <system_error>

#include "db/encrypted_database.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

fs::path with_suffix(const fs::path& path, const char* suffix) {
  fs::path result = path;
  result += suffix;
  return result;
}

// Steps 2 to 6: the encrypted copy of the plain file at `temp`, built inside the plain
// connection (closed on every return).
Result<void> export_encrypted_copy(const fs::path& db_path, const fs::path& temp,
                                   std::string_view key_text) {
  auto plain = Connection::open(db_path);
  if (!plain) return plain.err();
  const std::string temp_text = temp.string();
  if (auto attached =
          plain->execute("ATTACH DATABASE ?1 AS encrypted KEY ?2", {temp_text, key_text});
      !attached) {
    return fail("Could not attach migration target: " + attached.error());
  }
  {
    auto exported = plain->prepare("SELECT sqlcipher_export('encrypted')");
    if (!exported) return fail("sqlcipher_export failed: " + exported.error());
    auto row = exported->step();
    if (!row) return fail("sqlcipher_export failed: " + row.error());
    if (!*row) return fail("sqlcipher_export failed: " + plain->error_message());
  }
  return plain->execute("DETACH DATABASE encrypted");
}

// Steps 7 to 11: proves the copy sound under the key; a copy that is damaged or short of
// matters is removed.
Result<void> verify_copy(const fs::path& temp, std::string_view key_text,
                         std::int64_t expected_matters) {
  auto copy = Connection::open(temp);
  if (!copy) return copy.err();
  if (auto applied = apply_key(*copy, key_text); !applied) return applied.err();
  auto integrity = run_integrity_check(*copy);
  if (!integrity) return integrity.err();
  if (*integrity != "ok") {
    remove_quietly(temp);
    return fail("Migrated database failed integrity check: " + *integrity);
  }
  auto found = count_matters(*copy);
  if (!found) return found.err();
  if (*found < expected_matters) {
    remove_quietly(temp);
    return fail("Migration verification failed: expected at least " +
                std::to_string(expected_matters) + " matters, found " + std::to_string(*found) +
                ".");
  }
  return ok_result();
}

}  // namespace

fs::path migration_temp_path(const fs::path& db_path) {
  return fs::path(db_path).replace_extension(".db.migrating-tmp");
}

fs::path migration_backup_path(const fs::path& db_path) {
  return fs::path(db_path).replace_extension(".db.pre-encryption-backup");
}

Result<std::string> run_integrity_check(const Connection& db) {
  auto row = db.query_first_row("PRAGMA integrity_check");
  if (!row) return row.err();
  return row->column_text(0);
}

Result<Connection> migrate_to_encrypted(const fs::path& db_path, std::string_view key_text,
                                        std::int64_t expected_matters) {
  const fs::path temp = migration_temp_path(db_path);
  const fs::path backup = migration_backup_path(db_path);

  remove_quietly(temp);
  if (auto exported = export_encrypted_copy(db_path, temp, key_text); !exported) {
    return exported.err();
  }
  if (auto verified = verify_copy(temp, key_text, expected_matters); !verified) {
    return verified.err();
  }

  // Only now, with a verified encrypted copy beside it, is the plain file moved aside.
  remove_quietly(backup);
  std::error_code ec;
  fs::rename(db_path, backup, ec);
  if (ec) return fail("Could not back up original database: " + ec.message());
  remove_quietly(with_suffix(db_path, "-wal"));
  remove_quietly(with_suffix(db_path, "-shm"));
  fs::rename(temp, db_path, ec);
  if (ec) return fail("Could not activate encrypted database: " + ec.message());

  auto db = Connection::open(db_path);
  if (!db) return db.err();
  if (auto applied = apply_key(*db, key_text); !applied) return applied.err();
  if (!is_database_readable(*db)) {
    return fail("Encrypted database failed to open after migration.");
  }
  return db;
}

}  // namespace quorvane
