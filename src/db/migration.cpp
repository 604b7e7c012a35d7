#include "db/migration.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/files.h"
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

// A database file's journal side files: a plain file's would be read as the encrypted
// file's once that takes its name, and a temporary copy's would be rolled into the next one.
void remove_side_files(const fs::path& path) {
  for (const char* suffix : {"-journal", "-wal", "-shm"}) remove_quietly(with_suffix(path, suffix));
}

// link(2) errors that mean the file system makes no hard links (FAT, some network and FUSE
// file systems).
bool links_unsupported(int error) {
  return error == EPERM || error == ENOTSUP || error == EOPNOTSUPP || error == EMLINK ||
         error == ENOSYS;
}

// Gives the file at `from` the name `to` as well, or, where the file system makes no hard
// links, moves it there. Errors: the system's text.
Result<void> link_or_move(const fs::path& from, const fs::path& to) {
  if (::link(from.c_str(), to.c_str()) == 0) return ok_result();
  if (const int error = errno; !links_unsupported(error)) return system_error(error);
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return fail(ec.message());
  return ok_result();
}

// The matters of the plain database at `path`; 0 when it cannot be read or counted.
std::int64_t count_plain_matters(const fs::path& path) {
  auto plain = Connection::open(path);
  if (!plain || !is_database_readable(*plain)) return 0;
  return count_matters(*plain).value_or(0);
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
  remove_side_files(temp);
  if (auto exported = export_encrypted_copy(db_path, temp, key_text); !exported) {
    return exported.err();
  }
  if (auto verified = verify_copy(temp, key_text, expected_matters); !verified) {
    return verified.err();
  }

  // Only now, with a verified encrypted copy beside it, is the plain file given the backup's
  // name. It keeps the database's own name too until the copy takes that name in one rename,
  // so a crash or a power cut at any moment leaves a sound database there: the plain one,
  // then the encrypted one. (Without hard links the plain file is moved; a start that then
  // finds no database completes the migration: complete_cut_migration.)
  const fs::path folder = folder_of(db_path);
  remove_quietly(backup);
  if (auto backed_up = link_or_move(db_path, backup); !backed_up) {
    return fail("Could not back up original database: " + backed_up.error());
  }
  (void)sync_folder(folder);  // the backup's name reaches the disk before the swap below
  remove_side_files(db_path);
  std::error_code ec;
  fs::rename(temp, db_path, ec);
  if (ec) return fail("Could not activate encrypted database: " + ec.message());
  (void)sync_folder(folder);

  auto db = Connection::open(db_path);
  if (!db) return db.err();
  if (auto applied = apply_key(*db, key_text); !applied) return applied.err();
  if (!is_database_readable(*db)) {
    return fail("Encrypted database failed to open after migration.");
  }
  return db;
}

Result<void> complete_cut_migration(const fs::path& db_path, std::string_view key_text) {
  const fs::path temp = migration_temp_path(db_path);
  const fs::path backup = migration_backup_path(db_path);
  std::error_code ec;
  if (fs::symlink_status(db_path, ec).type() != fs::file_type::not_found) return ok_result();
  if (!fs::exists(temp, ec) || !fs::exists(backup, ec)) return ok_result();

  const fs::path folder = folder_of(db_path);
  // The copy was verified before the plain file was moved aside; it is checked again, as the
  // crash may have come first, and must hold at least the backup's matters.
  if (verify_copy(temp, key_text, count_plain_matters(backup))) {
    remove_side_files(db_path);
    fs::rename(temp, db_path, ec);
    if (ec) return fail("Could not activate encrypted database: " + ec.message());
    (void)sync_folder(folder);
    return ok_result();
  }
  // Otherwise the plain backup goes back in place, keeping its backup name where the file
  // system allows, and is migrated again.
  remove_side_files(db_path);
  if (auto restored = link_or_move(backup, db_path); !restored) {
    return fail("Could not restore the database from its backup: " + restored.error());
  }
  (void)sync_folder(folder);
  return ok_result();
}

}  // namespace quorvane
