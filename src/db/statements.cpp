/*
 * Holds the schema and the text of every SQL statement the data layer runs, and wraps each
 * statement in a typed function over a Connection. Reads go through query_list or query_first,
 * which prepare, bind, step, and hand each row to a mapper. The mapper reads columns by position
 * into a record, and the first failing column or step ends the call with its error. Inserts make
 * the row's id and timestamp here and return the record as written. The tables declare no foreign
 * keys, so deleting a document or matter runs one statement per child table in a fixed order.
 * Callers that want those deletes to be atomic bracket them with the begin, commit and rollback
 * calls.
 */
#include "db/statements.h"

#include <utility>

#include "common/ids.h"
#include "db/embedding_format.h"

namespace quorvane {

// One statement per CREATE; the journal-mode pragma's result row is discarded by the batch.
const std::string_view SCHEMA_SQL =
    "PRAGMA journal_mode = WAL;\n"
    "         PRAGMA foreign_keys = ON;\n"
    "         CREATE TABLE IF NOT EXISTS matters (\n"
    "             id          TEXT PRIMARY KEY,\n"
    "             name        TEXT NOT NULL,\n"
    "             created_at  TEXT NOT NULL\n"
    "         );\n"
    "         CREATE TABLE IF NOT EXISTS documents (\n"
    "             id          TEXT PRIMARY KEY,\n"
    "             matter_id   TEXT NOT NULL,\n"
    "             name        TEXT NOT NULL,\n"
    "             path        TEXT,\n"
    "             added_at    TEXT NOT NULL\n"
    "         );\n"
    "         CREATE INDEX IF NOT EXISTS idx_documents_matter ON documents(matter_id);\n"
    "         CREATE TABLE IF NOT EXISTS messages (\n"
    "             id          TEXT PRIMARY KEY,\n"
    "             matter_id   TEXT NOT NULL,\n"
    "             role        TEXT NOT NULL,\n"
    "             content     TEXT NOT NULL,\n"
    "             citations   TEXT NOT NULL DEFAULT '[]',\n"
    "             created_at  TEXT NOT NULL\n"
    "         );\n"
    "         CREATE INDEX IF NOT EXISTS idx_messages_matter ON messages(matter_id);\n"
    "         CREATE TABLE IF NOT EXISTS chunks (\n"
    "             id          TEXT PRIMARY KEY,\n"
    "             document_id TEXT NOT NULL,\n"
    "             matter_id   TEXT NOT NULL,\n"
    "             ordinal     INTEGER NOT NULL,\n"
    "             text        TEXT NOT NULL,\n"
    "             embedding   BLOB NOT NULL,\n"
    "             created_at  TEXT NOT NULL\n"
    "         );\n"
    "         CREATE INDEX IF NOT EXISTS idx_chunks_matter ON chunks(matter_id);\n"
    "         CREATE INDEX IF NOT EXISTS idx_chunks_document ON chunks(document_id);\n"
    "         CREATE TABLE IF NOT EXISTS settings (\n"
    "             key         TEXT PRIMARY KEY,\n"
    "             value       TEXT NOT NULL,\n"
    "             updated_at  TEXT NOT NULL\n"
    "         );\n"
    "         CREATE TABLE IF NOT EXISTS audit_log (\n"
    "             id          TEXT PRIMARY KEY,\n"
    "             matter_id   TEXT,\n"
    "             action      TEXT NOT NULL,\n"
    "             destination TEXT NOT NULL,\n"
    "             model       TEXT,\n"
    "             detail      TEXT NOT NULL DEFAULT '',\n"
    "             created_at  TEXT NOT NULL\n"
    "         );\n"
    "         CREATE INDEX IF NOT EXISTS idx_audit_created ON audit_log(created_at);";

namespace {

// The statement texts, exactly as they are run (continuation lines keep their indentation).
constexpr std::string_view kSelectMatterById =
    "SELECT m.id, m.name, m.created_at,\n"
    "                (SELECT COUNT(*) FROM documents d WHERE d.matter_id = m.id) AS doc_count\n"
    "         FROM matters m WHERE m.id = ?1";
// chunk_count is worked out by a subquery on every read and is not stored. It must stay column 5,
// because map_document_row reads it by that index.
constexpr std::string_view kSelectDocumentById =
    "SELECT id, matter_id, name, path, added_at,\n"
    "                (SELECT COUNT(*) FROM chunks c WHERE c.document_id = documents.id) AS "
    "chunk_count\n"
    "         FROM documents WHERE id = ?1";
// Read through select_text_or_none, so a missing key and a failed query both come back as nullopt.
constexpr std::string_view kSelectSetting = "SELECT value FROM settings WHERE key = ?1";
constexpr std::string_view kSelectMatterName = "SELECT name FROM matters WHERE id = ?1";
// Selects a constant 1 because only whether a row comes back matters.
constexpr std::string_view kSelectMatterExists = "SELECT 1 FROM matters WHERE id = ?1";
constexpr std::string_view kSelectDocumentExists = "SELECT 1 FROM documents WHERE id = ?1";
// Newest first by comparing the created_at text that now_timestamp wrote. The column order matches
// map_matter_row, with doc_count at index 3.
constexpr std::string_view kSelectMatters =
    "SELECT m.id, m.name, m.created_at,\n"
    "                (SELECT COUNT(*) FROM documents d WHERE d.matter_id = m.id) AS doc_count\n"
    "         FROM matters m\n"
    "         ORDER BY m.created_at DESC";
// Oldest first. It shares its column layout with kSelectDocumentById, so both can use
// map_document_row.
constexpr std::string_view kSelectDocuments =
    "SELECT id, matter_id, name, path, added_at,\n"
    "                (SELECT COUNT(*) FROM chunks c WHERE c.document_id = documents.id) AS "
    "chunk_count\n"
    "         FROM documents WHERE matter_id = ?1 ORDER BY added_at ASC";
// Oldest first. The citations text is column 4, which map_message_row reads first.
constexpr std::string_view kSelectMessages =
    "SELECT id, matter_id, role, content, citations, created_at\n"
    "         FROM messages WHERE matter_id = ?1 ORDER BY created_at ASC";
// The inner join supplies the document's name as column 2, and a chunk whose document row is gone
// is left out. Ordering is by ordinal across every document of the matter, so chunks from
// different documents interleave, and rows with equal ordinals come in no fixed order.
constexpr std::string_view kSelectMatterChunks =
    "SELECT c.id, c.document_id, d.name, c.ordinal, c.text, c.embedding\n"
    "         FROM chunks c JOIN documents d ON d.id = c.document_id\n"
    "         WHERE c.matter_id = ?1 ORDER BY c.ordinal ASC";
// It has the same six columns as kSelectMatterChunks, so both share map_chunk_row.
constexpr std::string_view kSelectDocumentChunks =
    "SELECT c.id, c.document_id, d.name, c.ordinal, c.text, c.embedding\n"
    "         FROM chunks c JOIN documents d ON d.id = c.document_id\n"
    "         WHERE c.document_id = ?1 ORDER BY c.ordinal ASC";
// Newest entries first, at most ?1 of them. In SQLite a negative LIMIT means no limit, so -1
// returns every entry.
constexpr std::string_view kSelectAuditEntries =
    "SELECT id, matter_id, action, destination, model, detail, created_at\n"
    "         FROM audit_log ORDER BY created_at DESC LIMIT ?1";
constexpr std::string_view kInsertMatter =
    "INSERT INTO matters (id, name, created_at) VALUES (?1, ?2, ?3)";
constexpr std::string_view kInsertDocument =
    "INSERT INTO documents (id, matter_id, name, path, added_at) VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr std::string_view kInsertMessage =
    "INSERT INTO messages (id, matter_id, role, content, citations, created_at)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
constexpr std::string_view kInsertAuditEntry =
    "INSERT INTO audit_log (id, matter_id, action, destination, model, detail, created_at)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
// The embedding (?6) is bound as the encoded BLOB from embedding_format.h.
constexpr std::string_view kInsertChunk =
    "INSERT INTO chunks (id, document_id, matter_id, ordinal, text, embedding, created_at)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
// A second write to the same key updates the existing row in place; excluded names the values of
// the insert that conflicted. This way updated_at always records the latest write.
constexpr std::string_view kUpsertSetting =
    "INSERT INTO settings (key, value, updated_at) VALUES (?1, ?2, ?3)\n"
    "         ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = "
    "excluded.updated_at";
constexpr std::string_view kDeleteSetting = "DELETE FROM settings WHERE key = ?1";
// Used both by a document's reindex (delete_document_chunks) and by its full removal
// (delete_document_rows).
constexpr std::string_view kDeleteChunksOfDocument = "DELETE FROM chunks WHERE document_id = ?1";
constexpr std::string_view kDeleteDocument = "DELETE FROM documents WHERE id = ?1";
// This and the next three statements are run in this order by delete_matter_rows.
constexpr std::string_view kDeleteChunksOfMatter = "DELETE FROM chunks WHERE matter_id = ?1";
constexpr std::string_view kDeleteMessagesOfMatter = "DELETE FROM messages WHERE matter_id = ?1";
constexpr std::string_view kDeleteDocumentsOfMatter = "DELETE FROM documents WHERE matter_id = ?1";
constexpr std::string_view kDeleteMatter = "DELETE FROM matters WHERE id = ?1";

// Runs a query and maps every row; the first failure ends the call.
template <class Mapper>
auto query_list(const Connection& db, std::string_view sql, std::initializer_list<SqlParam> params,
                Mapper map)
    -> Result<std::vector<typename decltype(map(std::declval<const Statement&>()))::value_type>> {
  using Record = typename decltype(map(std::declval<const Statement&>()))::value_type;
  // The record type comes from the mapper's Result: a mapper returning Result<Matter> makes this
  // Result<std::vector<Matter>>.
  auto stmt = db.prepare(sql);
  if (!stmt) return stmt.err();
  // Every parameter is bound before the first step; a bind failure returns before any row is read.
  if (auto bound = stmt->bind_all(params); !bound) return bound.err();
  std::vector<Record> records;
  while (true) {
    auto row = stmt->step();
    if (!row) return row.err();
    // A step that reports no row ends the loop, so a query that matches nothing gives an empty
    // vector and not an error.
    if (!*row) return records;
    auto record = map(*stmt);
    // A failing row discards the records already collected; callers get either every row or an
    // error.
    if (!record) return record.err();
    records.push_back(std::move(*record));
  }
}

// Runs a query and maps its first row only; nullopt when there is none.
template <class Mapper>
auto query_first(const Connection& db, std::string_view sql, std::initializer_list<SqlParam> params,
                 Mapper map)
    -> Result<std::optional<typename decltype(map(std::declval<const Statement&>()))::value_type>> {
  using Record = typename decltype(map(std::declval<const Statement&>()))::value_type;
  auto stmt = db.prepare(sql);
  if (!stmt) return stmt.err();
  if (auto bound = stmt->bind_all(params); !bound) return bound.err();
  auto row = stmt->step();
  if (!row) return row.err();
  // An empty result is a success holding nullopt, which lets callers tell "not found" apart from a
  // failed query.
  if (!*row) return std::optional<Record>();
  // Only the first row is mapped; the statement is never stepped past it.
  auto record = map(*stmt);
  if (!record) return record.err();
  return std::optional<Record>(std::move(*record));
}

// A one-text read where every failure counts as absence.
std::optional<std::string> select_text_or_none(const Connection& db, std::string_view sql,
                                               std::string_view param) {
  // Prepare, bind, step and column errors all become nullopt, so the caller cannot tell a missing
  // row from a failed read.
  auto found =
      query_first(db, sql, {param}, [](const Statement& row) { return row.column_text(0); });
  if (!found) return std::nullopt;
  return std::move(*found);
}

// Shared by both chunk queries, which select the same six columns in the same order.
Result<ChunkRow> map_chunk_row(const Statement& row) {
  // The embedding first: a row whose embedding is not a BLOB fails before anything else.
  auto bytes = row.column_blob(5);
  if (!bytes) return bytes.err();
  ChunkRow chunk;
  auto id = row.column_text(0);
  if (!id) return id.err();
  auto document_id = row.column_text(1);
  if (!document_id) return document_id.err();
  auto document_name = row.column_text(2);
  if (!document_name) return document_name.err();
  auto ordinal = row.column_int64(3);
  if (!ordinal) return ordinal.err();
  auto text = row.column_text(4);
  if (!text) return text.err();
  chunk.id = std::move(*id);
  chunk.document_id = std::move(*document_id);
  chunk.document_name = std::move(*document_name);
  chunk.ordinal = *ordinal;
  chunk.text = std::move(*text);
  // The blob is read as whole 4-byte floats: 1536 bytes give 384 values, and a 10-byte blob gives
  // 2, with its last 2 bytes ignored.
  chunk.embedding = decode_embedding(*bytes);
  return chunk;
}

}  // namespace

// Every CREATE uses IF NOT EXISTS, so this can run on each open of an existing file. Tables that
// already exist are left as they are, and no columns are added to them.
Result<void> apply_schema(const Connection& db) {
  return db.execute_batch(SCHEMA_SQL);
}

// --- Row mappers ---------------------------------------------------------------------------

Result<Matter> map_matter_row(const Statement& row) {
  // Columns 0 to 3 follow kSelectMatterById and kSelectMatters; index 3 is the doc_count subquery.
  auto id = row.column_text(0);
  if (!id) return id.err();
  auto name = row.column_text(1);
  if (!name) return name.err();
  auto created_at = row.column_text(2);
  if (!created_at) return created_at.err();
  auto count = row.column_int64(3);
  if (!count) return count.err();
  return Matter{std::move(*id), std::move(*name), std::move(*created_at), *count};
}

Result<Document> map_document_row(const Statement& row) {
  auto id = row.column_text(0);
  if (!id) return id.err();
  auto matter_id = row.column_text(1);
  if (!matter_id) return matter_id.err();
  auto name = row.column_text(2);
  if (!name) return name.err();
  // The path column allows NULL, which comes back here as an absent path.
  auto path = row.column_optional_text(3);
  if (!path) return path.err();
  auto added_at = row.column_text(4);
  if (!added_at) return added_at.err();
  auto count = row.column_int64(5);
  if (!count) return count.err();
  return Document{std::move(*id),   std::move(*matter_id), std::move(*name),
                  std::move(*path), std::move(*added_at),  *count};
}

Result<ConversationMessage> map_message_row(const Statement& row) {
  // The citations are read first. A column that is text but not valid citation JSON still maps,
  // with an empty list, because citations_from_column_text never fails.
  auto citations = row.column_text(4);
  if (!citations) return citations.err();
  auto id = row.column_text(0);
  if (!id) return id.err();
  auto matter_id = row.column_text(1);
  if (!matter_id) return matter_id.err();
  auto role = row.column_text(2);
  if (!role) return role.err();
  auto content = row.column_text(3);
  if (!content) return content.err();
  auto created_at = row.column_text(5);
  if (!created_at) return created_at.err();
  return ConversationMessage{std::move(*id),
                             std::move(*matter_id),
                             std::move(*role),
                             std::move(*content),
                             citations_from_column_text(*citations),
                             std::move(*created_at)};
}

Result<AuditEntry> map_audit_row(const Statement& row) {
  auto id = row.column_text(0);
  if (!id) return id.err();
  // matter_id and model are the audit_log's two nullable columns, so both are read as optional.
  auto matter_id = row.column_optional_text(1);
  if (!matter_id) return matter_id.err();
  auto action = row.column_text(2);
  if (!action) return action.err();
  auto destination = row.column_text(3);
  if (!destination) return destination.err();
  auto model = row.column_optional_text(4);
  if (!model) return model.err();
  auto detail = row.column_text(5);
  if (!detail) return detail.err();
  auto created_at = row.column_text(6);
  if (!created_at) return created_at.err();
  return AuditEntry{std::move(*id),          std::move(*matter_id), std::move(*action),
                    std::move(*destination), std::move(*model),     std::move(*detail),
                    std::move(*created_at)};
}

// Both names lead to the same mapper; they stay separate only as the mapper each chunk query is
// paired with.
Result<ChunkRow> map_matter_chunk_row(const Statement& row) {
  return map_chunk_row(row);
}
Result<ChunkRow> map_document_chunk_row(const Statement& row) {
  return map_chunk_row(row);
}

// --- Reads ---------------------------------------------------------------------------------

Result<std::optional<Matter>> select_matter_by_id(const Connection& db, std::string_view id) {
  // An unknown id gives a success holding nullopt.
  return query_first(db, kSelectMatterById, {id}, map_matter_row);
}

Result<std::optional<Document>> select_document_by_id(const Connection& db, std::string_view id) {
  return query_first(db, kSelectDocumentById, {id}, map_document_row);
}

std::optional<std::string> select_setting(const Connection& db, std::string_view key) {
  return select_text_or_none(db, kSelectSetting, key);
}

std::optional<std::string> select_matter_name(const Connection& db, std::string_view id) {
  return select_text_or_none(db, kSelectMatterName, id);
}

namespace {

Result<bool> row_exists(const Connection& db, std::string_view sql, std::string_view id) {
  // The mapper ignores the row and yields true, so the answer is just whether a first row existed.
  auto found = query_first(db, sql, {id}, [](const Statement&) { return Result<bool>(true); });
  if (!found) return found.err();
  return found->has_value();
}

}  // namespace

Result<bool> select_matter_exists(const Connection& db, std::string_view id) {
  return row_exists(db, kSelectMatterExists, id);
}

Result<bool> select_document_exists(const Connection& db, std::string_view id) {
  return row_exists(db, kSelectDocumentExists, id);
}

Result<std::vector<Matter>> select_matters(const Connection& db) {
  return query_list(db, kSelectMatters, {}, map_matter_row);
}

Result<std::vector<Document>> select_documents(const Connection& db, std::string_view matter_id) {
  return query_list(db, kSelectDocuments, {matter_id}, map_document_row);
}

Result<std::vector<ConversationMessage>> select_messages(const Connection& db,
                                                         std::string_view matter_id) {
  return query_list(db, kSelectMessages, {matter_id}, map_message_row);
}

Result<std::vector<ChunkRow>> select_matter_chunks(const Connection& db,
                                                   std::string_view matter_id) {
  return query_list(db, kSelectMatterChunks, {matter_id}, map_matter_chunk_row);
}

Result<std::vector<ChunkRow>> select_document_chunks(const Connection& db,
                                                     std::string_view document_id) {
  return query_list(db, kSelectDocumentChunks, {document_id}, map_document_chunk_row);
}

Result<std::vector<AuditEntry>> select_audit_entries(const Connection& db, std::int64_t limit) {
  // The limit is bound as an integer into the query's LIMIT ?1.
  return query_list(db, kSelectAuditEntries, {limit}, map_audit_row);
}

// --- Inserts -------------------------------------------------------------------------------

Result<Matter> insert_matter(const Connection& db, std::string_view name) {
  // A new matter has no documents yet, so its count is 0 without a query.
  Matter matter{new_id(), std::string(name), now_timestamp(), 0};
  auto done = db.execute(kInsertMatter, {matter.id, matter.name, matter.created_at});
  if (!done) return done.err();
  return matter;
}

Result<Document> insert_document(const Connection& db, std::string_view matter_id,
                                 std::string_view name, std::optional<std::string> path) {
  // chunk_count starts at 0, because chunks are added later through insert_chunk.
  Document document{new_id(),        std::string(matter_id), std::string(name),
                    std::move(path), now_timestamp(),        0};
  auto done = db.execute(kInsertDocument, {document.id, document.matter_id, document.name,
                                           document.path, document.added_at});
  if (!done) return done.err();
  return document;
}

Result<ConversationMessage> insert_message(const Connection& db, std::string_view matter_id,
                                           std::string_view role, std::string_view content,
                                           const std::vector<Citation>& citations) {
  ConversationMessage message{new_id(),          std::string(matter_id),
                              std::string(role), std::string(content),
                              citations,         now_timestamp()};
  // The citations are written once as column text, and the returned message keeps the vector as
  // given without reading the column back.
  const std::string citations_text = citations_to_column_text(citations);
  auto done = db.execute(kInsertMessage, {message.id, message.matter_id, message.role,
                                          message.content, citations_text, message.created_at});
  if (!done) return done.err();
  return message;
}

Result<void> insert_audit_entry(const Connection& db, std::optional<std::string_view> matter_id,
                                std::string_view action, std::string_view destination,
                                std::optional<std::string_view> model, std::string_view detail) {
  // Unlike the other inserts, nothing is returned, so the new id and time stay inside this call.
  const std::string id = new_id();
  const std::string created_at = now_timestamp();
  return db.execute(kInsertAuditEntry,
                    {id, matter_id, action, destination, model, detail, created_at});
}

Result<void> insert_chunk(const Connection& db, std::string_view document_id,
                          std::string_view matter_id, std::int64_t ordinal, std::string_view text,
                          std::span<const float> embedding) {
  // Each float becomes 4 little-endian bytes, so an embedding of 384 values is stored as a
  // 1536-byte BLOB.
  const std::vector<std::uint8_t> bytes = encode_embedding(embedding);
  const std::string id = new_id();
  const std::string created_at = now_timestamp();
  return db.execute(kInsertChunk, {id, document_id, matter_id, ordinal, text,
                                   std::span<const std::uint8_t>(bytes), created_at});
}

// --- Writes and deletes --------------------------------------------------------------------

Result<void> upsert_setting(const Connection& db, std::string_view key, std::string_view value) {
  // updated_at is set from now_timestamp on every write, both for new keys and for existing ones.
  const std::string updated_at = now_timestamp();
  return db.execute(kUpsertSetting, {key, value, updated_at});
}

Result<void> delete_setting(const Connection& db, std::string_view key) {
  return db.execute(kDeleteSetting, {key});
}

Result<void> delete_document_chunks(const Connection& db, std::string_view document_id) {
  return db.execute(kDeleteChunksOfDocument, {document_id});
}

Result<void> begin_transaction(const Connection& db) {
  // IMMEDIATE takes the write lock at BEGIN, so a competing writer is turned away here and not at
  // a later write inside the transaction.
  return db.execute("BEGIN IMMEDIATE");
}

Result<void> commit_transaction(const Connection& db) {
  return db.execute("COMMIT");
}

Result<void> rollback_transaction(const Connection& db) {
  return db.execute("ROLLBACK");
}

Result<void> delete_document_rows(const Connection& db, std::string_view document_id) {
  // Chunks go before their document. Without a surrounding transaction, a failure on the second
  // statement leaves the document row without its chunks.
  for (std::string_view sql : {kDeleteChunksOfDocument, kDeleteDocument}) {
    // The failing Result is passed on unchanged, and the statements after it do not run.
    if (auto done = db.execute(sql, {document_id}); !done) return done;
  }
  return ok_result();
}

Result<void> delete_matter_rows(const Connection& db, std::string_view matter_id) {
  // Children go before the matter itself: chunks, messages, documents, then the matter row. Audit
  // log rows are not deleted and keep the matter's id.
  for (std::string_view sql :
       {kDeleteChunksOfMatter, kDeleteMessagesOfMatter, kDeleteDocumentsOfMatter, kDeleteMatter}) {
    if (auto done = db.execute(sql, {matter_id}); !done) return done;
  }
  return ok_result();
}

}  // namespace quorvane
