#include "lib/reindex.h"

#include <string>
#include <utility>
#include <vector>

#include "common/memory_failure.h"
#include "db/statements.h"
#include "db/transaction.h"
#include "lib/app.h"
#include "lib/passage_store.h"
#include "lib/require_stored.h"
#include "lib/settings.h"
#include "lib/states.h"
#include "ollama/ollama_client.h"
#include "rag/chunking.h"
#include "rag/extract.h"

namespace quorvane {
namespace {

// Reads and cuts the file and embeds every passage; nothing stored is touched. Errors: the
// extraction's text, kNoSearchableText, the first failed embedding's text, kClosingText.
// May throw std::bad_alloc or std::length_error.
Result<std::vector<EmbeddedPassage>> embed_file(const std::string& path,
                                                const SettingsView& settings,
                                                const std::stop_token& stop) {
  std::vector<Passage> passages;
  {
    auto text = extract_document_text(path);
    if (!text) return text.err();
    passages = chunk_text(*text);
  }
  if (passages.empty()) return fail(std::string(kNoSearchableText));
  return embed_passages(std::move(passages), settings.ollama_url, settings.embed_model,
                        PassageFailure::kEnds, stop);
}

// The old passages out and the new ones in, as one transaction, and only while the document
// is still stored: a document deleted meanwhile gets no passages back.
Result<void> replace_passages(const Connection& db, const Document& document,
                              const std::vector<EmbeddedPassage>& passages) {
  return run_transaction(db, [&]() -> Result<void> {
    if (auto stored = require_document(db, document.id); !stored) return stored;
    if (auto deleted = delete_document_chunks(db, document.id); !deleted) return deleted;
    auto inserted =
        insert_passages(db, document.id, document.matter_id, passages, PassageFailure::kEnds);
    if (!inserted) return inserted.err();
    return ok_result();
  });
}

}  // namespace

Result<Document> reindex_document(DbState& state, CredentialStore& keychain,
                                  std::string_view document_id, std::stop_token stop) {
  Document document;
  SettingsView settings;
  {
    auto lock = state.lock();
    if (!lock) return lock.err();
    auto found = select_document_by_id(lock->db(), document_id);
    if (!found) return found.err();
    if (!*found) return fail(std::string(kDocumentGoneText));
    document = std::move(**found);
    settings = load_settings_view(lock->db(), keychain);
  }
  if (!document.path) return fail(std::string(kNoStoredFileText));
  if (!ping_ollama(settings.ollama_url, stop)) {
    // A probe cut by the exit says nothing of the server.
    if (auto open = unless_closing(stop); !open) return open.err();
    return fail(std::string(kReindexEngineUnreachableText));
  }

  auto read = unless_out_of_memory([&] { return embed_file(*document.path, settings, stop); });
  if (!read) return fail(std::string(kOutOfMemoryText));
  auto& embedded = *read;
  if (!embedded) return embedded.err();
  if (auto open = unless_closing(stop); !open) return open.err();

  {
    auto lock = state.lock();
    if (!lock) return lock.err();
    if (auto replaced = replace_passages(lock->db(), document, *embedded); !replaced) {
      return replaced.err();
    }
  }

  auto lock = state.lock();
  if (!lock) return lock.err();
  const Connection& db = lock->db();
  const std::string detail =
      document.name + " (" + std::to_string(embedded->size()) + " passage(s))";
  // Read back first, in the entry's transaction: a document deleted since its passages were
  // replaced took them with it, and gets no entry. A failed entry is ignored: the passages are
  // replaced either way.
  return run_transaction_with_entry(
      db,
      [&]() -> Result<Document> {
        auto reread = select_document_by_id(db, document_id);
        if (!reread) return reread.err();
        if (!*reread) return fail(std::string(kDocumentGoneText));
        return std::move(**reread);
      },
      [&] {
        return insert_audit_entry(db, document.matter_id, audit_action::kDocumentReindexed, "local",
                                  settings.embed_model, detail);
      });
}

}  // namespace quorvane
