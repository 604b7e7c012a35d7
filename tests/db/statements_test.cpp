/*
 * Exercises the statement layer against the fixture's database. It covers schema application,
 * inserts and reads that join counts onto matters and documents, message citations kept as JSON
 * text, chunk embeddings kept as float bytes, audit entries, settings and deletes. The row reads
 * are strict about each column's storage class and report errors naming the class, index and
 * column. select_setting and select_matter_name instead turn a failure into absence. Each test
 * builds its own rows through the insert functions, then checks what the select functions return
 * and in which order.
 */
#include "db/statements.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "db_fixture.h"

namespace quorvane {
namespace {

using testing::DatabaseTest;
using testing::must;

// The inner must unwraps the row, the outer one the column value, and a failure in either stops
// the test; the table name is pasted into the SQL, so only fixed names are passed.
std::int64_t count_rows(const Connection& db, const std::string& table) {
  return must(must(db.query_first_row("SELECT COUNT(*) FROM " + table)).column_int64(0));
}

// Reads column 0 of the first row as text, failing the test if the query or the text conversion
// fails.
std::string query_text(const Connection& db, std::string_view sql) {
  return must(must(db.query_first_row(sql)).column_text(0));
}

// Pins the schema's shape: 49 line feeds make fifty lines, and the exact length is fixed too, so
// any edit to SCHEMA_SQL must update these numbers.
TEST(Schema, IsTheFiftyLineBatch) {
  EXPECT_EQ(std::count(SCHEMA_SQL.begin(), SCHEMA_SQL.end(), '\n'), 49);
  EXPECT_EQ(SCHEMA_SQL.size(), 2064u);
  EXPECT_TRUE(SCHEMA_SQL.starts_with("PRAGMA journal_mode = WAL;\n         PRAGMA foreign_keys"));
  EXPECT_TRUE(SCHEMA_SQL.ends_with("idx_audit_created ON audit_log(created_at);"));
}

// Applying the schema twice over existing rows must succeed and keep the matter and the setting,
// so its statements have to tolerate tables that already exist; the journal mode reads back in
// lower case.
TEST_F(DatabaseTest, SchemaSetsPragmasAndAppliedTwiceKeepsTheData) {
  const Matter matter = must(insert_matter(db(), "Kept"));
  must(upsert_setting(db(), "gen_model", "m"));
  must(apply_schema(db()));
  must(apply_schema(db()));
  const auto matters = must(select_matters(db()));
  ASSERT_EQ(matters.size(), 1u);
  EXPECT_EQ(matters[0].id, matter.id);
  EXPECT_EQ(select_setting(db(), "gen_model"), "m");
  EXPECT_EQ(query_text(db(), "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(must(must(db().query_first_row("PRAGMA foreign_keys")).column_int64(0)), 1);
}

// The inserts follow each other at once yet must list third, second, first; a document with a path
// and one without both count toward the second matter's 2.
TEST_F(DatabaseTest, MattersListNewestFirstWithDocumentCounts) {
  const Matter first = must(insert_matter(db(), "First"));
  const Matter second = must(insert_matter(db(), "Second"));
  const Matter third = must(insert_matter(db(), "Third"));
  EXPECT_EQ(first.document_count, 0);
  EXPECT_EQ(first.id.size(), 36u);
  must(insert_document(db(), second.id, "a.pdf", std::nullopt));
  must(insert_document(db(), second.id, "b.pdf", "/tmp/b.pdf"));

  const auto matters = must(select_matters(db()));
  ASSERT_EQ(matters.size(), 3u);
  EXPECT_EQ(matters[0].id, third.id);
  EXPECT_EQ(matters[1].id, second.id);
  EXPECT_EQ(matters[2].id, first.id);
  EXPECT_EQ(matters[1].document_count, 2);
  EXPECT_EQ(matters[0].document_count, 0);
  EXPECT_EQ(matters[2].created_at, first.created_at);
  EXPECT_EQ(matters[2].name, "First");
}

TEST_F(DatabaseTest, SingleRecordReadsGiveNoneForMissingRows) {
  // A missing row is a successful read of an empty optional, not an error; select_matter_name
  // gives a plain optional with no result wrapper.
  EXPECT_FALSE(must(select_matter_by_id(db(), "nope")).has_value());
  EXPECT_FALSE(must(select_document_by_id(db(), "nope")).has_value());
  EXPECT_EQ(select_matter_name(db(), "nope"), std::nullopt);

  const Matter matter = must(insert_matter(db(), "M"));
  // No foreign key: a document for a matter id without a row is stored all the same.
  const Document orphan = must(insert_document(db(), "no-such-matter", "x.txt", "/p/x.txt"));
  const Document plain = must(insert_document(db(), matter.id, "demo.pdf", std::nullopt));
  // One chunk under the plain document makes its chunk_count 1, while the matter's document_count
  // of 1 ignores the orphan stored under another id.
  must(insert_chunk(db(), plain.id, matter.id, 1, "text", std::vector<float>{1.0f}));

  const auto found_matter = must(select_matter_by_id(db(), matter.id));
  ASSERT_TRUE(found_matter.has_value());
  EXPECT_EQ(found_matter->name, "M");
  EXPECT_EQ(found_matter->document_count, 1);
  EXPECT_EQ(select_matter_name(db(), matter.id), "M");

  const auto found_plain = must(select_document_by_id(db(), plain.id));
  ASSERT_TRUE(found_plain.has_value());
  EXPECT_EQ(found_plain->path, std::nullopt);
  EXPECT_EQ(found_plain->chunk_count, 1);
  // The stored stamp reads back equal to the one insert_document returned.
  EXPECT_EQ(found_plain->added_at, plain.added_at);
  const auto found_orphan = must(select_document_by_id(db(), orphan.id));
  ASSERT_TRUE(found_orphan.has_value());
  EXPECT_EQ(found_orphan->path, "/p/x.txt");
  EXPECT_EQ(found_orphan->matter_id, "no-such-matter");
}

// The document under "other" must not appear, and each count comes from that document's own
// chunks: a gets 0, and b gets the three with ordinals 1 to 3.
TEST_F(DatabaseTest, DocumentsListOldestFirstWithPassageCounts) {
  const Matter matter = must(insert_matter(db(), "M"));
  const Document a = must(insert_document(db(), matter.id, "a.pdf", std::nullopt));
  const Document b = must(insert_document(db(), matter.id, "b.pdf", std::nullopt));
  must(insert_document(db(), "other", "c.pdf", std::nullopt));
  for (std::int64_t ordinal = 1; ordinal <= 3; ++ordinal) {
    must(insert_chunk(db(), b.id, matter.id, ordinal, "t", std::vector<float>{0.5f}));
  }
  const auto documents = must(select_documents(db(), matter.id));
  ASSERT_EQ(documents.size(), 2u);
  EXPECT_EQ(documents[0].id, a.id);
  EXPECT_EQ(documents[0].chunk_count, 0);
  EXPECT_EQ(documents[1].id, b.id);
  EXPECT_EQ(documents[1].chunk_count, 3);
  // An unknown matter id gives an empty list rather than an error.
  EXPECT_TRUE(must(select_documents(db(), "empty")).empty());
}

TEST_F(DatabaseTest, MessagesKeepOrderAndCitations) {
  // The quotes and the non-ASCII character in the second citation check that escaped and multibyte
  // text survives the JSON round trip.
  const std::vector<Citation> citations = {{"d1", "A.pdf", "passage 1", "alpha"},
                                           {"d2", "B.pdf", "passage 2", "beta \"q\" \u2026"}};
  const auto question = must(insert_message(db(), "m", "user", "Why?", {}));
  const auto answer = must(insert_message(db(), "m", "assistant", "Because.", citations));
  EXPECT_EQ(answer.citations, citations);
  // An empty citation list is stored as the text of an empty JSON array, not as NULL.
  EXPECT_EQ(query_text(db(), "SELECT citations FROM messages WHERE role = 'user'"), "[]");

  const auto messages = must(select_messages(db(), "m"));
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].id, question.id);
  EXPECT_TRUE(messages[0].citations.empty());
  EXPECT_EQ(messages[1].role, "assistant");
  EXPECT_EQ(messages[1].content, "Because.");
  EXPECT_EQ(messages[1].citations, citations);
  EXPECT_EQ(messages[1].created_at, answer.created_at);

  // A citations text that does not parse reads as no citations; a non-text value fails.
  must(db().execute("UPDATE messages SET citations = '[{\"docId\":1}] x' WHERE id = ?1",
                    {answer.id}));
  // The stored text has characters after the array, so it does not parse, and the read still
  // succeeds with an empty list.
  EXPECT_TRUE(must(select_messages(db(), "m"))[1].citations.empty());
  // A blob in the citations column is refused, with index 4 as the fifth selected column.
  must(db().execute("UPDATE messages SET citations = x'5b5d' WHERE id = ?1", {answer.id}));
  auto failed = select_messages(db(), "m");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Invalid column type Blob at index: 4, name: citations");
}

// Inserted as ordinal 2 before 1, the chunks must come back sorted by ordinal; the other
// document's chunk is left out of the matter read but returned by the document read.
TEST_F(DatabaseTest, ChunksReadBackByOrdinalWithDocumentNameAndExactEmbedding) {
  const Matter matter = must(insert_matter(db(), "M"));
  const Document doc = must(insert_document(db(), matter.id, "Brief.pdf", std::nullopt));
  const Document other = must(insert_document(db(), "elsewhere", "Other.pdf", std::nullopt));
  // The negative zero and the very small value are compared bit for bit below, which only an exact
  // byte copy of each float passes.
  const std::vector<float> embedding = {1.5f, -0.0f, 3.25e-12f, -7.0f};
  must(insert_chunk(db(), doc.id, matter.id, 2, "second", embedding));
  must(insert_chunk(db(), doc.id, matter.id, 1, "first", std::vector<float>{}));
  must(insert_chunk(db(), other.id, "elsewhere", 1, "not mine", embedding));

  const auto chunks = must(select_matter_chunks(db(), matter.id));
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].ordinal, 1);
  EXPECT_EQ(chunks[0].text, "first");
  EXPECT_TRUE(chunks[0].embedding.empty());
  EXPECT_EQ(chunks[1].ordinal, 2);
  EXPECT_EQ(chunks[1].document_id, doc.id);
  EXPECT_EQ(chunks[1].document_name, "Brief.pdf");
  ASSERT_EQ(chunks[1].embedding.size(), embedding.size());
  // 16 bytes are the four 4-byte floats of the embedding.
  EXPECT_EQ(std::memcmp(chunks[1].embedding.data(), embedding.data(), 16), 0);  // bit for bit

  const auto of_document = must(select_document_chunks(db(), other.id));
  ASSERT_EQ(of_document.size(), 1u);
  EXPECT_EQ(of_document[0].text, "not mine");
  EXPECT_EQ(of_document[0].document_name, "Other.pdf");
}

TEST_F(DatabaseTest, ChunkEmbeddingMustBeABlobAndTrailingBytesAreIgnored) {
  const Matter matter = must(insert_matter(db(), "M"));
  const Document doc = must(insert_document(db(), matter.id, "d", std::nullopt));
  // 1.0f little-endian followed by two stray bytes.
  must(db().execute("INSERT INTO chunks VALUES ('c1', ?1, ?2, 1, 't', x'0000803f0102', 'now')",
                    {doc.id, matter.id}));
  // Six stored bytes hold one whole 4-byte float, so the read keeps that one float and drops the
  // two left over.
  auto chunks = must(select_matter_chunks(db(), matter.id));
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].embedding, std::vector<float>{1.0f});

  must(db().execute("INSERT INTO chunks VALUES ('c2', ?1, ?2, 2, 't', 'text', 'now')",
                    {doc.id, matter.id}));
  // Both chunk reads refuse a text embedding with the same message, naming index 5.
  for (auto read : {select_matter_chunks(db(), matter.id), select_document_chunks(db(), doc.id)}) {
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), "Invalid column type Text at index: 5, name: embedding");
  }
}

TEST_F(DatabaseTest, ColumnReadsAreStrictAboutStorageClasses) {
  struct Case {
    const char* sql;
    const char* error;
  };
  // The three cases hit a wrong class, a NULL and text that is not valid UTF-8, and each message
  // names the problem with the column's index and name.
  const Case cases[] = {
      {"INSERT INTO matters VALUES ('m', 'n', 20250101)",
       "Invalid column type Integer at index: 2, name: created_at"},
      {"INSERT INTO matters VALUES ('m', NULL, 't')",
       "Invalid column type Null at index: 1, name: name"},
      {"INSERT INTO matters VALUES ('m', CAST(x'ff' AS TEXT), 't')",
       "Invalid UTF-8 text at index: 1, name: name"},
  };
  for (const Case& c : cases) {
    must(db().execute("DROP TABLE matters"));
    // Columns with no declared type have no affinity in SQLite, so the integer and the NULL are
    // kept as written instead of being converted.
    must(db().execute("CREATE TABLE matters (id TEXT, name, created_at)"));
    must(db().execute(c.sql));
    auto read = select_matters(db());
    ASSERT_FALSE(read.ok()) << c.sql;
    EXPECT_EQ(read.error(), c.error);
  }
  // An INTEGER ordinal stored as REAL fails too.
  must(db().execute("INSERT INTO documents VALUES ('d', 'm', 'n', NULL, 't')"));
  // 1.5 has no exact integer form, so the schema's integer ordinal column keeps it as REAL, and
  // the read refuses it.
  must(db().execute("INSERT INTO chunks VALUES ('c', 'd', 'm', 1.5, 't', x'', 't')"));
  auto chunks = select_document_chunks(db(), "d");
  ASSERT_FALSE(chunks.ok());
  EXPECT_EQ(chunks.error(), "Invalid column type Real at index: 3, name: ordinal");
}

// Of three entries, limit 0 gives none, 2 gives the newest two in reverse order of insertion, and
// 100 gives the three that exist.
TEST_F(DatabaseTest, AuditEntriesNewestFirstWithinTheLimit) {
  EXPECT_TRUE(must(select_audit_entries(db(), 10)).empty());
  must(insert_audit_entry(db(), "m1", "documents_imported", "local", std::nullopt, "2 files"));
  must(insert_audit_entry(db(), std::nullopt, "matter_deleted", "local", std::nullopt, "gone"));
  must(insert_audit_entry(db(), "m2", "question_answered", "openai", "gpt-5", "Q"));

  EXPECT_TRUE(must(select_audit_entries(db(), 0)).empty());
  const auto entries = must(select_audit_entries(db(), 2));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].action, "question_answered");
  EXPECT_EQ(entries[0].model, "gpt-5");
  EXPECT_EQ(entries[0].destination, "openai");
  EXPECT_EQ(entries[1].action, "matter_deleted");
  EXPECT_EQ(entries[1].matter_id, std::nullopt);
  EXPECT_EQ(entries[1].model, std::nullopt);
  EXPECT_EQ(entries[1].detail, "gone");
  // Strictly earlier, so consecutive inserts get distinct stamps that order the list.
  EXPECT_LT(entries[1].created_at, entries[0].created_at);
  EXPECT_EQ(must(select_audit_entries(db(), 100)).size(), 3u);
}

TEST_F(DatabaseTest, SettingsUpsertReplaceAndDelete) {
  EXPECT_EQ(select_setting(db(), "gen_model"), std::nullopt);
  must(upsert_setting(db(), "gen_model", "first"));
  const std::string stamp = query_text(db(), "SELECT updated_at FROM settings");
  // Writing the same key again replaces its row instead of adding one, and the empty string is
  // stored as a value, not taken as a delete.
  must(upsert_setting(db(), "gen_model", ""));
  EXPECT_EQ(select_setting(db(), "gen_model"), "");  // an empty value is a value
  EXPECT_EQ(count_rows(db(), "settings"), 1);
  // The replace also refreshes updated_at; the comparison is on text, so the stamps must sort as
  // text in time order.
  EXPECT_GT(query_text(db(), "SELECT updated_at FROM settings"), stamp);
  must(delete_setting(db(), "gen_model"));
  // Deleting a key that no longer exists still succeeds.
  must(delete_setting(db(), "gen_model"));
  EXPECT_EQ(select_setting(db(), "gen_model"), std::nullopt);

  // Reads of one text report no error: a missing table or a non-text value is absence.
  must(db().execute("INSERT INTO settings VALUES ('n', x'35', 't')"));
  EXPECT_EQ(select_setting(db(), "n"), std::nullopt);
  must(db().execute("DROP TABLE settings"));
  EXPECT_EQ(select_setting(db(), "n"), std::nullopt);
  // Unlike the read, a write to the missing table reports its error.
  EXPECT_FALSE(upsert_setting(db(), "k", "v").ok());
}

// Deleting one matter removes its documents, chunks and messages but no audit entry, and a repeat
// delete of the same id succeeds with nothing to remove.
TEST_F(DatabaseTest, DeletesRemoveOnlyTheirRowsAndKeepAuditEntries) {
  const Matter keep = must(insert_matter(db(), "Keep"));
  const Matter drop = must(insert_matter(db(), "Drop"));
  for (const Matter* m : {&keep, &drop}) {
    const Document d = must(insert_document(db(), m->id, "d", std::nullopt));
    must(insert_chunk(db(), d.id, m->id, 1, "t", std::vector<float>{1.0f}));
    must(insert_message(db(), m->id, "user", "q", {}));
  }
  must(insert_audit_entry(db(), drop.id, "documents_imported", "local", std::nullopt, ""));

  must(delete_matter_rows(db(), drop.id));
  must(delete_matter_rows(db(), drop.id));  // again: nothing left, still success
  must(insert_audit_entry(db(), std::nullopt, "matter_deleted", "local", std::nullopt, "Drop"));
  EXPECT_EQ(count_rows(db(), "matters"), 1);
  EXPECT_EQ(count_rows(db(), "documents"), 1);
  EXPECT_EQ(count_rows(db(), "chunks"), 1);
  EXPECT_EQ(count_rows(db(), "messages"), 1);
  // The entry naming the deleted matter survives, plus the one added afterwards, so there are two.
  EXPECT_EQ(must(select_audit_entries(db(), 10)).size(), 2u);

  const Document doc = must(select_documents(db(), keep.id))[0];
  // Only the chunks go; the document row stays, with a chunk count of 0.
  must(delete_document_chunks(db(), doc.id));
  EXPECT_EQ(must(select_document_by_id(db(), doc.id))->chunk_count, 0);
  must(insert_chunk(db(), doc.id, keep.id, 1, "t", std::vector<float>{1.0f}));
  must(delete_document_rows(db(), doc.id));
  // An unknown document id deletes nothing and still succeeds.
  must(delete_document_rows(db(), "missing"));
  EXPECT_EQ(count_rows(db(), "documents"), 0);
  EXPECT_EQ(count_rows(db(), "chunks"), 0);
  EXPECT_EQ(count_rows(db(), "matters"), 1);
}

// With messages dropped, the delete runs its chunk step and then fails on messages; nothing rolls
// back the chunk step, and the documents and the matter stay.
TEST_F(DatabaseTest, MatterDeleteStopsAtTheFirstFailingStatement) {
  const Matter matter = must(insert_matter(db(), "M"));
  const Document d = must(insert_document(db(), matter.id, "d", std::nullopt));
  must(insert_chunk(db(), d.id, matter.id, 1, "t", std::vector<float>{1.0f}));
  must(db().execute("DROP TABLE messages"));

  auto deleted = delete_matter_rows(db(), matter.id);
  ASSERT_FALSE(deleted.ok());
  EXPECT_EQ(deleted.error(), "no such table: messages");
  EXPECT_EQ(count_rows(db(), "chunks"), 0);  // the statement before the failure stays done
  EXPECT_EQ(count_rows(db(), "documents"), 1);
  EXPECT_EQ(count_rows(db(), "matters"), 1);
}

}  // namespace
}  // namespace quorvane
