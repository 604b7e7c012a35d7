/*
 * Implements the synchronous commands declared in commands.h. Each takes the DbState lock, returns
 * the lock's error when the lock cannot be had, and runs its statements on the locked connection,
 * so the lock is released when the function returns. The two deletes pass two lambdas to
 * run_transaction_with_entry: the row work and the audit entry. A local captured by reference
 * carries what the first lambda learns into the second.
 */
#include "lib/commands.h"

#include <algorithm>
#include <string>

#include "db/statements.h"
#include "db/transaction.h"
#include "lib/states.h"

namespace quorvane {

Result<std::vector<Matter>> list_matters(DbState& state) {
  auto lock = state.lock();
  if (!lock) return lock.err();
  return select_matters(lock->db());
}

Result<Matter> create_matter(DbState& state, std::string_view name) {
  auto lock = state.lock();
  if (!lock) return lock.err();
  return insert_matter(lock->db(), name);
}

Result<std::vector<Document>> list_documents(DbState& state, std::string_view matter_id) {
  auto lock = state.lock();
  if (!lock) return lock.err();
  return select_documents(lock->db(), matter_id);
}

Result<void> delete_document(DbState& state, std::string_view document_id) {
  auto lock = state.lock();
  if (!lock) return lock.err();
  const Connection& db = lock->db();
  // Stays empty unless the select succeeded, because the first lambda returns before assigning it;
  // the entry lambda then writes nothing.
  std::optional<Document> found;
  return run_transaction_with_entry(
      db,
      [&]() -> Result<void> {
        auto selected = select_document_by_id(db, document_id);
        if (!selected) return selected.err();
        // Kept before the rows go, so the entry lambda can still name the document and its matter
        // after the delete.
        found = std::move(*selected);
        return delete_document_rows(db, document_id);
      },
      [&]() -> Result<void> {
        if (!found) return ok_result();  // nothing was deleted: no entry
        return insert_audit_entry(db, found->matter_id, audit_action::kDocumentDeleted, "local",
                                  std::nullopt, found->name);
      });
}

Result<void> delete_matter(DbState& state, std::string_view matter_id) {
  auto lock = state.lock();
  if (!lock) return lock.err();
  const Connection& db = lock->db();
  std::string name;
  return run_transaction_with_entry(
      db,
      [&]() -> Result<void> {
        // The name is read before the rows are deleted. An id with no name falls back to the id
        // itself: "m1" with no row gives the detail "m1".
        name = select_matter_name(db, matter_id).value_or(std::string(matter_id));
        return delete_matter_rows(db, matter_id);
      },
      [&]() -> Result<void> {
        // Written even when no matter had the id.
        return insert_audit_entry(db, std::nullopt, audit_action::kMatterDeleted, "local",
                                  std::nullopt, name);
      });
}

Result<std::vector<ConversationMessage>> list_messages(DbState& state, std::string_view matter_id) {
  auto lock = state.lock();
  if (!lock) return lock.err();
  return select_messages(lock->db(), matter_id);
}

std::int64_t audit_log_limit(std::optional<std::int64_t> limit) {
  // Worked values: absent gives 200, 0 gives 1, -3 gives 1, 5000 gives 1000, and 50 stays 50.
  if (!limit) return 200;
  return std::clamp<std::int64_t>(*limit, 1, 1000);
}

Result<std::vector<AuditEntry>> list_audit_log(DbState& state, std::optional<std::int64_t> limit) {
  auto lock = state.lock();
  if (!lock) return lock.err();
  return select_audit_entries(lock->db(), audit_log_limit(limit));
}

Result<SettingsView> get_settings(DbState& state, CredentialStore& keychain) {
  auto lock = state.lock();
  if (!lock) return lock.err();
  return load_settings_view(lock->db(), keychain);
}

}  // namespace quorvane
