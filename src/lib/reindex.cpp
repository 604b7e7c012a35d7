#include "lib/reindex.h"

#include <string>
#include <utility>
#include <vector>

#include "db/statements.h"
#include "lib/settings.h"
#include "lib/states.h"
#include "rag/chunking.h"
#include "rag/extract.h"
#include "ollama/ollama_client.h"

namespace quorvane {
namespace {

struct EmbeddedPassage {
  Passage passage;
  std::vector<float> vector;
};

// Deletes the old passages and inserts the new ones as one transaction: either all new
// passages stand or the old ones do.
Result<void> replace_passages(const Connection& db, const Document& document,
                              const std::vector<EmbeddedPassage>& passages) {
  if (auto begun = begin_transaction(db); !begun) return begun;
  auto replaced = [&]() -> Result<void> {
    if (auto deleted = delete_document_chunks(db, document.id); !deleted) return deleted;
    for (const EmbeddedPassage& item : passages) {
      auto inserted = insert_chunk(db, document.id, document.matter_id, item.passage.ordinal,
                                   item.passage.text, item.vector);
      if (!inserted) return inserted;
    }
    return commit_transaction(db);
  }();
  if (!replaced) {
    // The statement's own error is what the user needs; a failed rollback adds nothing.
    static_cast<void>(rollback_transaction(db));
  }
  return replaced;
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
    return fail(std::string(kReindexEngineUnreachableText));
  }

  auto text = extract_document_text(*document.path);
  if (!text) return text.err();
  std::vector<Passage> passages = chunk_text(*text);
  text = std::string();
  if (passages.empty()) return fail(std::string(kNoSearchableText));

  std::vector<EmbeddedPassage> embedded;
  embedded.reserve(passages.size());
  for (Passage& passage : passages) {
    auto vector = embed_text(settings.ollama_url, settings.embed_model, passage.text, stop);
    if (!vector) return vector.err();
    embedded.push_back({std::move(passage), std::move(*vector)});
  }

  {
    auto lock = state.lock();
    if (!lock) return lock.err();
    if (auto replaced = replace_passages(lock->db(), document, embedded); !replaced) {
      return replaced.err();
    }
  }

  auto lock = state.lock();
  if (!lock) return lock.err();
  const std::string detail =
      document.name + " (" + std::to_string(embedded.size()) + " passage(s))";
  auto audited = insert_audit_entry(lock->db(), document.matter_id, "document_reindexed", "local",
                                    settings.embed_model, detail);
  static_cast<void>(audited);  // the passages are replaced either way
  auto reread = select_document_by_id(lock->db(), document_id);
  if (!reread) return reread.err();
  if (!*reread) return fail(std::string(kDocumentGoneText));
  return std::move(**reread);
}

}  // namespace quorvane
