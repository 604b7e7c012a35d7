// The schema and one function per SQL statement: the only way the rest of the system reads
// and writes stored data.
//
// Every function takes the open connection, prepares its statement on each call (there is no
// statement cache, and none but the three transaction statements opens or ends a
// transaction), binds, runs, and copies what it read into owned records before returning,
// so no statement outlives the call. Errors are the database library's own message text (a
// failed prepare, bind or step, or a row whose column has the wrong storage class), which
// commands pass on unchanged.
//
// Threads: any thread, with the database mutex (DbState) held for the whole call.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "db/database.h"
#include "db/records.h"

namespace quorvane {

// The schema batch: WAL journal, foreign keys on, the six tables and five indexes, each
// CREATE with IF NOT EXISTS, so it is run at every start and leaves existing data alone.
extern const std::string_view SCHEMA_SQL;

// Runs SCHEMA_SQL as one batch; stops at (and returns) the first failing statement's error.
Result<void> apply_schema(const Connection& db);

// --- Row mappers: one result row of the current step into one record. ---------------------
Result<Matter> map_matter_row(const Statement& row);
Result<Document> map_document_row(const Statement& row);
// Citations text that does not parse gives an empty list; a non-TEXT value fails.
Result<ConversationMessage> map_message_row(const Statement& row);
Result<AuditEntry> map_audit_row(const Statement& row);
// The embedding column must be a BLOB; trailing 1 to 3 bytes are ignored when decoding.
Result<ChunkRow> map_matter_chunk_row(const Statement& row);
Result<ChunkRow> map_document_chunk_row(const Statement& row);

// --- Reads of one record: nullopt when no row matches, an error for anything else. --------
Result<std::optional<Matter>> select_matter_by_id(const Connection& db, std::string_view id);
Result<std::optional<Document>> select_document_by_id(const Connection& db, std::string_view id);

// --- Whether a row is there. Work that adds rows under a matter or a document asks this in
// the same locked step as its insert, so nothing is stored under a parent deleted meanwhile. --
Result<bool> select_matter_exists(const Connection& db, std::string_view id);
Result<bool> select_document_exists(const Connection& db, std::string_view id);

// --- Reads of one text: every failure (no row, a failed statement, a non-text value) gives
// nullopt; never reports an error. ----------------------------------------------------------
std::optional<std::string> select_setting(const Connection& db, std::string_view key);
std::optional<std::string> select_matter_name(const Connection& db, std::string_view id);

// --- Reads of lists: the first row that fails to map, or a failing step, ends the call with
// that error. An empty result is an empty list. -------------------------------------------
// All matters, newest first (created_at descending), each with its document count.
Result<std::vector<Matter>> select_matters(const Connection& db);
// The matter's documents, oldest first, each with its passage count.
Result<std::vector<Document>> select_documents(const Connection& db, std::string_view matter_id);
// The matter's conversation, oldest first.
Result<std::vector<ConversationMessage>> select_messages(const Connection& db,
                                                         std::string_view matter_id);
// Every passage of the matter with its document's name and decoded embedding, by ordinal
// (passages of different documents that share an ordinal come in no defined order).
Result<std::vector<ChunkRow>> select_matter_chunks(const Connection& db,
                                                   std::string_view matter_id);
// Every passage of one document, by ordinal.
Result<std::vector<ChunkRow>> select_document_chunks(const Connection& db,
                                                     std::string_view document_id);
// The newest `limit` audit entries, newest first (the caller bounds the limit).
Result<std::vector<AuditEntry>> select_audit_entries(const Connection& db, std::int64_t limit);

// --- Inserts: each makes its own new_id() and now_timestamp() for its row. ----------------
// The new matter, with documentCount 0.
Result<Matter> insert_matter(const Connection& db, std::string_view name);
// The new document, with the given path (nullopt for a document without a file) and
// chunkCount 0. No check that the matter exists (no foreign key): callers ask
// select_matter_exists in the same transaction.
Result<Document> insert_document(const Connection& db, std::string_view matter_id,
                                 std::string_view name, std::optional<std::string> path);
// The new message holding a copy of `citations` (stored as their column text, "[]" when the
// list cannot be written as JSON).
Result<ConversationMessage> insert_message(const Connection& db, std::string_view matter_id,
                                           std::string_view role, std::string_view content,
                                           const std::vector<Citation>& citations);
Result<void> insert_audit_entry(const Connection& db, std::optional<std::string_view> matter_id,
                                std::string_view action, std::string_view destination,
                                std::optional<std::string_view> model, std::string_view detail);
// Stores the embedding as little-endian 4-byte floats (BLOB), the ordinal as INTEGER.
Result<void> insert_chunk(const Connection& db, std::string_view document_id,
                          std::string_view matter_id, std::int64_t ordinal, std::string_view text,
                          std::span<const float> embedding);

// --- Writes and deletes. Deleting what does not exist succeeds. ---------------------------
// Inserts the row or replaces the value of an existing one; updated_at becomes now.
Result<void> upsert_setting(const Connection& db, std::string_view key, std::string_view value);
Result<void> delete_setting(const Connection& db, std::string_view key);
Result<void> delete_document_chunks(const Connection& db, std::string_view document_id);

// --- Transactions, opened and ended only by run_transaction (db/transaction.h): a document
// with its passages, a document's passages replaced, each delete, and every insert under a
// matter or a document together with the check that its parent is still stored (and with its
// audit entry, where it has one). Connection::in_transaction() tells whether a failed
// statement inside one left the rest standing. -------------------------------------------
// "BEGIN IMMEDIATE": takes the write lock now, so the group cannot fail half-way for a
// reader turning writer, and no other process writes between its check and its insert.
Result<void> begin_transaction(const Connection& db);
Result<void> commit_transaction(const Connection& db);
// Undoes everything since begin_transaction. One that fails (it could not even be prepared)
// leaves the transaction open.
Result<void> rollback_transaction(const Connection& db);
// The document's passages, then the document row; stops at the first failing statement
// (what was deleted before it stays deleted).
Result<void> delete_document_rows(const Connection& db, std::string_view document_id);
// The matter's passages, messages, documents, then the matter row; stops at the first
// failing statement. Audit entries stay.
Result<void> delete_matter_rows(const Connection& db, std::string_view matter_id);

}  // namespace quorvane
