/*
 * Checks the SQLite wrapper: that the linked library is the SQLCipher build with upsert support,
 * that errors carry the library's message, how a batch stops at its first error, and that each
 * bound value lands in its storage class, with an empty text staying text.
 */
#include "db/database.h"

#include <gtest/gtest.h>

#include "db_fixture.h"

namespace quorvane {
namespace {

using testing::must;
using testing::TempDir;

TEST(Connection, IsTheSqlCipherBuildWithUpsert) {
  TempDir dir;
  const Connection db = must(Connection::open(dir.path() / "v.db"));
  auto version = must(db.prepare("PRAGMA cipher_version"));
  ASSERT_TRUE(must(version.step()));
  // Only the first five characters of the cipher version are compared.
  EXPECT_EQ(must(version.column_text(0)).substr(0, 5), "4.5.5");
  // The second insert hits the primary key and updates v to "2" through ON CONFLICT.
  must(
      db.execute_batch("CREATE TABLE t (k TEXT PRIMARY KEY, v TEXT);"
                       "INSERT INTO t VALUES ('a', '1');"
                       "INSERT INTO t VALUES ('a', '2') ON CONFLICT(k) DO UPDATE SET v = "
                       "excluded.v;"));
  auto read = must(db.prepare("SELECT v FROM t"));
  ASSERT_TRUE(must(read.step()));
  EXPECT_EQ(must(read.column_text(0)), "2");
}

TEST(Connection, ErrorsCarryTheLibraryMessage) {
  TempDir dir;
  auto missing = Connection::open(dir.path() / "no-such-folder" / "x.db");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "unable to open database file");

  const Connection db = must(Connection::open(dir.path() / "e.db"));
  auto bad = db.prepare("SELECT * FROM nowhere");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "no such table: nowhere");

  // One value for two placeholders is refused before running, with the counts in the message.
  auto count = db.execute("SELECT ?1, ?2", {"only one"});
  ASSERT_FALSE(count.ok());
  EXPECT_EQ(count.error(), "Wrong number of parameters passed to query. Got 1, needed 2");

  // A batch stops at its first failing statement; the ones before it stay applied.
  auto batch =
      db.execute_batch("CREATE TABLE a (x); INSERT INTO b VALUES (1); CREATE TABLE c (x);");
  ASSERT_FALSE(batch.ok());
  EXPECT_EQ(batch.error(), "no such table: b");
  // Table a was made before the failing insert and stays; c, after it, was never made.
  EXPECT_TRUE(db.execute("SELECT * FROM a").ok());
  EXPECT_FALSE(db.execute("SELECT * FROM c").ok());
}

TEST(Connection, BindsEachParameterInItsStorageClass) {
  TempDir dir;
  const Connection db = must(Connection::open(dir.path() / "b.db"));
  const std::vector<std::uint8_t> bytes = {0, 1, 2};
  const std::optional<std::string> none;
  auto stmt = must(db.prepare("SELECT typeof(?1), typeof(?2), typeof(?3), typeof(?4), typeof(?5)"));
  // A text binds as text, int64 as integer, a span as a blob, even an empty one, and an empty
  // optional as NULL.
  must(stmt.bind_all({"text", std::int64_t{7}, std::span<const std::uint8_t>(bytes), none,
                      std::span<const std::uint8_t>()}));
  ASSERT_TRUE(must(stmt.step()));
  const char* expected[] = {"text", "integer", "blob", "null", "blob"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(must(stmt.column_text(i)), expected[i]) << i;
}

TEST(Connection, AnEmptyTextIsStoredAsEmptyTextEvenWithoutAPointer) {
  TempDir dir;
  const Connection db = must(Connection::open(dir.path() / "e.db"));
  must(db.execute("CREATE TABLE t (v TEXT NOT NULL)"));
  // A default-made view has no data pointer at all; one cut from a text has one.
  for (const std::string_view empty : {std::string_view(), std::string_view("abc", 0)}) {
    SCOPED_TRACE(empty.data() == nullptr ? "null pointer" : "pointer");
    must(db.execute("DELETE FROM t"));
    auto insert = must(db.prepare("INSERT INTO t (v) VALUES (?1)"));
    must(insert.bind_all({empty}));
    // An INSERT returns no row, so step yields false on success.
    EXPECT_FALSE(must(insert.step()));
    auto read = must(db.prepare("SELECT typeof(v), length(v) FROM t"));
    ASSERT_TRUE(must(read.step()));
    EXPECT_EQ(must(read.column_text(0)), "text");
    EXPECT_EQ(must(read.column_int64(1)), 0);
  }
}

}  // namespace
}  // namespace quorvane
