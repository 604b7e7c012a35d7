#include "db/encrypted_database.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <random>
#include <stop_token>
#include <thread>

#include "../support/unprivileged.h"
#include "common/closing.h"
#include "common/file_lock.h"
#include "credentials/memory_store.h"
#include "crypto/database_key.h"
#include "db/migration.h"
#include "db_fixture.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testing::must;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// A plain (unencrypted) database as older installations left it.
void make_plain_database(const fs::path& path, int matters) {
  const Connection db = must(Connection::open(path));
  must(apply_schema(db));
  for (int i = 0; i < matters; ++i) {
    const Matter m = must(insert_matter(db, "Matter " + std::to_string(i)));
    const Document d = must(insert_document(db, m.id, "doc.pdf", "/docs/doc.pdf"));
    must(insert_chunk(db, d.id, m.id, 1, "passage", std::vector<float>{0.25f, 0.5f}));
    must(insert_message(db, m.id, "user", "question " + std::to_string(i), {}));
  }
}

std::vector<std::string> matter_names(const Connection& db) {
  std::vector<std::string> names;
  for (const auto& m : must(select_matters(db))) names.push_back(m.name);
  return names;
}

bool opens_plain(const fs::path& path) {
  const Connection db = must(Connection::open(path));
  return is_database_readable(db);
}

bool has_sqlite_header(const fs::path& path) {
  const auto bytes = read_bytes(path);
  return bytes.size() >= 16 && std::memcmp(bytes.data(), "SQLite format 3\0", 16) == 0;
}

class EncryptedDatabaseTest : public ::testing::Test {
 protected:
  fs::path db_path() const { return dir_.path() / "quorvane.db"; }
  std::string stored_key() {
    return decode_utf16le(store_.raw(kDbKeyAccount).value_or(std::vector<std::uint8_t>{}))
        .value_or("");
  }

  TempDir dir_;
  MemoryCredentialStore store_;
};

TEST(DatabaseKey, HexIsLowerCaseHighHalfFirst) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(format_key_hex(bytes), "000fa5ff");
  EXPECT_EQ(raw_key_text("ab"), "x'ab'");
  const std::string key = must(generate_database_key_hex());
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(key, must(generate_database_key_hex()));
}

TEST_F(EncryptedDatabaseTest, FirstStartMakesAKeyAndAFileOnlyTheKeyOpens) {
  {
    const Connection db =
        must(open_encrypted_database(store_, db_path(), db_path().parent_path() / kKeyLockName));
    must(apply_schema(db));
    must(insert_matter(db, "Secret matter"));
  }
  const std::string key = stored_key();
  ASSERT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);

  EXPECT_FALSE(has_sqlite_header(db_path()));
  EXPECT_FALSE(opens_plain(db_path()));
  {
    const Connection other = must(Connection::open(db_path()));
    must(other.execute_batch("PRAGMA key = \"x'" + key + "'\""));
    EXPECT_EQ(matter_names(other), std::vector<std::string>{"Secret matter"});
  }

  // The next start reads the same key back and never writes another.
  const Connection again =
      must(open_encrypted_database(store_, db_path(), db_path().parent_path() / kKeyLockName));
  EXPECT_EQ(matter_names(again), std::vector<std::string>{"Secret matter"});
  EXPECT_EQ(stored_key(), key);
  EXPECT_EQ(store_.write_count(), 1u);
  EXPECT_FALSE(fs::exists(migration_backup_path(db_path())));
}

TEST_F(EncryptedDatabaseTest, AKeyThatCannotBeSavedCreatesNoFile) {
  store_.fail_writes(StoreFailure{StoreFailure::Kind::kUnreachable, "no session bus"});
  auto opened = open_encrypted_database(store_, db_path(), db_path().parent_path() / kKeyLockName);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(),
            "Could not save to the system keychain: Couldn't access platform secure storage: "
            "no session bus");
  EXPECT_FALSE(fs::exists(db_path()));
}

// The key's lock is needed only to make a key: without a place for it a first start stops
// before anything is made, while a start that finds its key stored never looks for it.
TEST_F(EncryptedDatabaseTest, AKeyIsNeverMadeWithoutItsLock) {
  const Result<fs::path> nowhere =
      fail("neither XDG_DATA_HOME nor HOME gives an absolute directory");
  auto opened = open_encrypted_database(store_, db_path(), nowhere);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(),
            "Could not lock the database key: neither XDG_DATA_HOME nor HOME gives an absolute "
            "directory");

  // The lock's folder cannot be made: the error says why (with an unwritable HOME, the key's
  // folder under it).
  const fs::path file_not_folder = dir_.path() / "a file";
  std::ofstream(file_not_folder) << "not a folder";
  const fs::path home = dir_.path() / "home";
  fs::create_directory(home);
  const fs::path under_home = home / ".local" / "share" / "legal.quorvane.app";
  testing::give_to_unprivileged(dir_.path());
  testing::give_to_unprivileged(home);
  fs::permissions(home, fs::perms(0555));
  const std::pair<fs::path, std::string> unmade[] = {
      {file_not_folder,
       "Could not make the folder " + file_not_folder.string() + ": Not a directory"},
      {under_home, "Could not make the folder " + under_home.string() + ": Permission denied"},
  };
  for (const auto& [folder, expected] : unmade) {
    {
      const testing::Unprivileged as_a_user;
      opened = open_encrypted_database(store_, db_path(), folder / kKeyLockName);
    }
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), expected);
  }
  fs::permissions(home, fs::perms(0755));
  EXPECT_EQ(store_.write_count(), 0u);
  EXPECT_FALSE(fs::exists(db_path()));

  must(open_encrypted_database(store_, db_path(), db_path().parent_path() / kKeyLockName));
  EXPECT_TRUE(open_encrypted_database(store_, db_path(), nowhere));
}

// The exit of a start that waits for another process making the key: the wait ends at once
// and nothing is made.
TEST_F(EncryptedDatabaseTest, TheStopEndsAWaitForTheKeysLockAndMakesNothing) {
  const fs::path lock_path = dir_.path() / "user" / kKeyLockName;
  fs::create_directories(lock_path.parent_path());
  auto held = FileLock::acquire(lock_path, std::chrono::seconds(1));
  ASSERT_TRUE(held) << held.error();

  std::stop_source stop;
  auto opening = std::async(std::launch::async, [&] {
    return open_encrypted_database(store_, db_path(), lock_path, stop.get_token());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // well into its wait
  stop.request_stop();
  // A wait the stop does not end ends when the lock is let go, failing the test below
  // instead of hanging it for the key lock's five minutes.
  if (opening.wait_for(std::chrono::seconds(30)) != std::future_status::ready) held->release();
  auto opened = opening.get();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), kClosingText);
  EXPECT_EQ(store_.write_count(), 0u);
  EXPECT_FALSE(fs::exists(db_path()));
}

// Only a confirmed "no such entry" may lead to a new key: a failed read, or an entry that
// holds no readable key, must never be overwritten, or the existing database is lost.
TEST_F(EncryptedDatabaseTest, AKeyThatCannotBeReadIsNeverReplaced) {
  {
    const Connection db =
        must(open_encrypted_database(store_, db_path(), db_path().parent_path() / kKeyLockName));
    must(apply_schema(db));
    must(insert_matter(db, "Only copy"));
  }
  const auto original = store_.raw(kDbKeyAccount);
  struct Case {
    std::optional<StoreFailure> read_failure;
    std::optional<std::vector<std::uint8_t>> planted;
    std::string error;
  };
  const Case cases[] = {
      {StoreFailure{StoreFailure::Kind::kUnreachable, "the Secret Service did not answer in time"},
       std::nullopt,
       "Keychain unavailable: Couldn't access platform secure storage: the Secret Service did "
       "not answer in time"},
      {StoreFailure{StoreFailure::Kind::kFailed, "Cannot get secret of a locked object"},
       std::nullopt,
       "Keychain unavailable: Platform secure storage failure: Cannot get secret of a locked "
       "object"},
      {std::nullopt, std::vector<std::uint8_t>{},
       "Keychain unavailable: Platform secure storage failure: the stored database key is "
       "empty"},
      {std::nullopt, std::vector<std::uint8_t>{0x41, 0x00, 0x42},
       "Keychain unavailable: Platform secure storage failure: the stored database key is not "
       "UTF-16 text"},
  };
  for (const Case& c : cases) {
    store_.fail_reads(c.read_failure);
    if (c.planted) store_.put_raw(kDbKeyAccount, *c.planted);
    const std::size_t writes = store_.write_count();
    auto opened =
        open_encrypted_database(store_, db_path(), db_path().parent_path() / kKeyLockName);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), c.error);
    EXPECT_EQ(store_.write_count(), writes);
    store_.fail_reads(std::nullopt);
    store_.put_raw(kDbKeyAccount, *original);
  }
  const Connection db =
      must(open_encrypted_database(store_, db_path(), db_path().parent_path() / kKeyLockName));
  EXPECT_EQ(matter_names(db), std::vector<std::string>{"Only copy"});
}

TEST_F(EncryptedDatabaseTest, AFileOfRandomBytesIsReportedAndLeftAlone) {
  std::mt19937 random(42);
  std::string noise(8192, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  write_bytes(db_path(), noise);

  auto opened = open_encrypted_database(store_, db_path(), db_path().parent_path() / kKeyLockName);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), db_path().string() +
                                " could not be opened as an encrypted or plain database. It may "
                                "be corrupted.");
  const auto after = read_bytes(db_path());
  EXPECT_EQ(std::string(after.begin(), after.end()), noise);
  EXPECT_FALSE(fs::exists(migration_temp_path(db_path())));
}

// The library refuses even to read a database in a folder it cannot write, so a sound file
// there fails both probes; it must not be called damaged (a user might delete it on that
// word). A read-only file in a folder that can be written is read, and its first write says
// why it fails.
TEST_F(EncryptedDatabaseTest, ASoundDatabaseThatCannotBeWrittenIsNotCalledDamaged) {
  {
    const Connection db =
        must(open_encrypted_database(store_, db_path(), dir_.path() / kKeyLockName));
    must(apply_schema(db));
    must(insert_matter(db, "Kept"));
  }
  const auto bytes = read_bytes(db_path());
  testing::give_to_unprivileged(dir_.path());
  testing::give_to_unprivileged(db_path());
  // Opens the database with the rights given, as an ordinary user; the rights are given back
  // before it returns.
  auto open_with = [&](fs::perms folder, fs::perms file) {
    fs::permissions(dir_.path(), folder);
    fs::permissions(db_path(), file);
    Result<Connection> opened = fail("not opened");
    {
      const testing::Unprivileged as_a_user;
      opened = open_encrypted_database(store_, db_path(), dir_.path() / kKeyLockName);
      if (opened) {
        EXPECT_EQ(matter_names(*opened), std::vector<std::string>{"Kept"});
        auto written = insert_matter(*opened, "Refused");
        EXPECT_EQ(written ? std::string("written") : written.error(),
                  "attempt to write a readonly database");
        opened->close();
      }
    }
    fs::permissions(dir_.path(), fs::perms(0755));
    fs::permissions(db_path(), fs::perms(0644));
    return opened;
  };
  const std::string folder_text = db_path().string() + " could not be opened: its folder " +
                                  dir_.path().string() + " cannot be written (Permission denied).";
  for (const fs::perms file : {fs::perms(0644), fs::perms(0444)}) {
    auto opened = open_with(fs::perms(0555), file);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), folder_text);
  }
  EXPECT_TRUE(open_with(fs::perms(0755), fs::perms(0444))) << "a read-only file is read";
  EXPECT_EQ(read_bytes(db_path()), bytes);
  // Writable again, the same file opens with its rows.
  const Connection db =
      must(open_encrypted_database(store_, db_path(), dir_.path() / kKeyLockName));
  EXPECT_EQ(matter_names(db), std::vector<std::string>{"Kept"});
}

TEST_F(EncryptedDatabaseTest, AFileUnderAnotherKeyCannotBeOpened) {
  {
    MemoryCredentialStore other;
    const Connection db =
        must(open_encrypted_database(other, db_path(), db_path().parent_path() / kKeyLockName));
    must(apply_schema(db));
  }
  auto opened = open_encrypted_database(store_, db_path(), db_path().parent_path() / kKeyLockName);
  ASSERT_FALSE(opened.ok());
  EXPECT_TRUE(
      opened.error().ends_with(" could not be opened as an encrypted or plain database. "
                               "It may be corrupted."));
}

TEST_F(EncryptedDatabaseTest, APlainDatabaseIsMigratedWithItsRows) {
  make_plain_database(db_path(), 2);
  write_bytes(migration_temp_path(db_path()), "leftover of an interrupted attempt");
  write_bytes(migration_backup_path(db_path()), "an older backup");
  const auto plain_bytes = read_bytes(db_path());

  {
    const Connection db =
        must(open_encrypted_database(store_, db_path(), db_path().parent_path() / kKeyLockName));
    EXPECT_EQ(matter_names(db), (std::vector<std::string>{"Matter 1", "Matter 0"}));
    const Matter m = must(select_matters(db))[0];
    EXPECT_EQ(must(select_documents(db, m.id))[0].path, "/docs/doc.pdf");
    EXPECT_EQ(must(select_matter_chunks(db, m.id))[0].embedding, (std::vector<float>{0.25f, 0.5f}));
    EXPECT_EQ(must(select_messages(db, m.id))[0].content, "question 1");
  }
  EXPECT_FALSE(fs::exists(migration_temp_path(db_path())));
  EXPECT_FALSE(opens_plain(db_path()));
  EXPECT_FALSE(has_sqlite_header(db_path()));
  EXPECT_EQ(read_bytes(migration_backup_path(db_path())), plain_bytes);
  EXPECT_TRUE(opens_plain(migration_backup_path(db_path())));

  // The next start opens the encrypted file directly.
  const Connection again =
      must(open_encrypted_database(store_, db_path(), db_path().parent_path() / kKeyLockName));
  EXPECT_EQ(matter_names(again).size(), 2u);
}

TEST_F(EncryptedDatabaseTest, APlainDatabaseWithoutMattersFailsAndStaysPlain) {
  {
    const Connection db = must(Connection::open(db_path()));
    must(db.execute("CREATE TABLE notes (x TEXT)"));
  }
  for (int start = 0; start < 2; ++start) {
    auto opened =
        open_encrypted_database(store_, db_path(), db_path().parent_path() / kKeyLockName);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), "no such table: matters");
    EXPECT_TRUE(opens_plain(db_path()));
  }
  EXPECT_FALSE(fs::exists(migration_backup_path(db_path())));
}

// A start after a crash that came between moving the plain file aside and moving the encrypted
// copy in (as a file system without hard links, or an older build, leaves it): no file at the
// database's path, the copy and the backup beside it. It must find every matter, whatever
// state the copy was left in, and a folder that holds only an old backup is a first start.
TEST_F(EncryptedDatabaseTest, AMigrationCutBeforeTheCopyWasMovedInIsCompleted) {
  enum class Copy { kSound, kDamaged, kShortOfMatters, kNone };
  const struct {
    const char* name;
    Copy copy;
    std::size_t matters;  // what the start then finds
  } cases[] = {
      {"the sound copy is moved in", Copy::kSound, 3},
      {"a damaged copy: the backup is migrated again", Copy::kDamaged, 3},
      {"a copy with fewer matters: the backup is migrated again", Copy::kShortOfMatters, 3},
      {"no copy: a first start, the old backup left alone", Copy::kNone, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path db = dir.path() / "quorvane.db";
    const fs::path lock = dir.path() / kKeyLockName;
    // The copy: a migration's result, moved back to the temporary name.
    make_plain_database(db, c.copy == Copy::kShortOfMatters ? 2 : 3);
    must(open_encrypted_database(store_, db, lock));
    fs::rename(db, migration_temp_path(db));
    fs::remove(migration_backup_path(db));
    make_plain_database(migration_backup_path(db), 3);
    if (c.copy == Copy::kDamaged) {
      auto bytes = read_bytes(migration_temp_path(db));
      bytes.resize(bytes.size() / 2);
      write_bytes(migration_temp_path(db), std::string(bytes.begin(), bytes.end()));
    } else if (c.copy == Copy::kNone) {
      fs::remove(migration_temp_path(db));
    }
    const auto backup_bytes = read_bytes(migration_backup_path(db));

    for (int start = 0; start < 2; ++start) {
      const Connection opened = must(open_encrypted_database(store_, db, lock));
      must(apply_schema(opened));
      EXPECT_EQ(matter_names(opened).size(), c.matters) << "start " << start;
    }
    EXPECT_FALSE(opens_plain(db)) << "the database is encrypted";
    EXPECT_FALSE(fs::exists(migration_temp_path(db)));
    EXPECT_EQ(read_bytes(migration_backup_path(db)), backup_bytes) << "the backup is kept";
  }
}

class MigrationTest : public EncryptedDatabaseTest {
 protected:
  void SetUp() override {
    make_plain_database(db_path(), 2);
    plain_bytes_ = read_bytes(db_path());
  }
  std::string key_text() const { return raw_key_text(std::string(64, 'a')); }
  void expect_plain_unchanged() {
    EXPECT_EQ(read_bytes(db_path()), plain_bytes_);
    const Connection db = must(Connection::open(db_path()));
    EXPECT_EQ(matter_names(db).size(), 2u);
  }

  std::vector<char> plain_bytes_;
};

TEST_F(MigrationTest, TooFewMattersInTheCopyRemovesTheCopy) {
  auto migrated = migrate_to_encrypted(db_path(), key_text(), 3);
  ASSERT_FALSE(migrated.ok());
  EXPECT_EQ(migrated.error(),
            "Migration verification failed: expected at least 3 matters, found 2.");
  EXPECT_FALSE(fs::exists(migration_temp_path(db_path())));
  EXPECT_FALSE(fs::exists(migration_backup_path(db_path())));
  expect_plain_unchanged();
}

TEST_F(MigrationTest, ABackupThatCannotBeMadeKeepsThePlainFileAndTheCopy) {
  // A non-empty folder where the backup goes can neither be removed nor replaced by a file.
  fs::create_directories(migration_backup_path(db_path()) / "inside");
  auto migrated = migrate_to_encrypted(db_path(), key_text(), 2);
  ASSERT_FALSE(migrated.ok());
  EXPECT_TRUE(migrated.error().starts_with("Could not back up original database: "))
      << migrated.error();
  expect_plain_unchanged();
  const Connection copy = must(Connection::open(migration_temp_path(db_path())));
  must(apply_key(copy, key_text()));
  EXPECT_EQ(matter_names(copy).size(), 2u);
}

TEST_F(MigrationTest, SucceedsWithTheSameRowsAndTheIntegrityCheckPasses) {
  const Connection db = must(migrate_to_encrypted(db_path(), key_text(), 2));
  EXPECT_EQ(must(run_integrity_check(db)), "ok");
  EXPECT_EQ(must(count_matters(db)), 2);
  EXPECT_EQ(read_bytes(migration_backup_path(db_path())), plain_bytes_);
  EXPECT_FALSE(fs::exists(migration_temp_path(db_path())));
}

TEST(MigrationPaths, AreBesideTheDatabase) {
  EXPECT_EQ(migration_temp_path("/d/quorvane.db"), fs::path("/d/quorvane.db.migrating-tmp"));
  EXPECT_EQ(migration_backup_path("/d/quorvane.db"),
            fs::path("/d/quorvane.db.pre-encryption-backup"));
}

}  // namespace
}  // namespace quorvane
