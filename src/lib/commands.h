// The synchronous commands on matters, documents, conversations, the audit log and the
// settings view. Each takes the DbState lock around its statements and releases it before
// it answers; each error is the poisoned-lock text or the database's own message. They run
// on the main thread (the dispatcher calls them), but nothing here depends on which thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "credentials/credential_store.h"
#include "db/records.h"
#include "lib/settings.h"

namespace quorvane {

class DbState;

// Every matter with its document count, newest first.
Result<std::vector<Matter>> list_matters(DbState& state);

// A new matter with the name exactly as given (no trimming, empty allowed); no audit entry.
Result<Matter> create_matter(DbState& state, std::string_view name);

// The matter's documents with their passage counts, oldest first (empty for an unknown id).
Result<std::vector<Document>> list_documents(DbState& state, std::string_view matter_id);

// Deletes the document's passages and row; when the document existed, appends a
// "document_deleted" entry (its matter, detail = its name). One transaction: a failure or a
// kill part-way leaves the document as it was. A failed audit insert is ignored: the delete
// stands without its entry, also when the failure ended the transaction.
Result<void> delete_document(DbState& state, std::string_view document_id);

// Deletes the matter's passages, messages, documents and row, then appends a
// "matter_deleted" entry whose detail is the matter's name, or the id when no name was found
// (also when no matter had the id). One transaction: a failure or a kill part-way leaves the
// matter as it was. A failed audit insert is ignored: the delete stands without its entry.
Result<void> delete_matter(DbState& state, std::string_view matter_id);

// The matter's conversation, oldest first.
Result<std::vector<ConversationMessage>> list_messages(DbState& state, std::string_view matter_id);

// The audit log's row limit: 200 when absent, else clamped to 1..1000.
std::int64_t audit_log_limit(std::optional<std::int64_t> limit);

// The newest audit entries, newest first, at most audit_log_limit(limit).
Result<std::vector<AuditEntry>> list_audit_log(DbState& state, std::optional<std::int64_t> limit);

// The settings view (load_settings_view under the lock).
Result<SettingsView> get_settings(DbState& state, CredentialStore& keychain);

}  // namespace quorvane
