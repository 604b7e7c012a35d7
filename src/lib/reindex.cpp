#include "lib/reindex.h"

#include <string>
#include <utility>
#include <vector>

#include "common/memory_failure.h"
#include "db/statements.h"
#include "lib/app.h"
#include "lib/settings.h"
#include "lib/states.h"
#include "ollama/ollama_client.h"
#include "rag/chunking.h"
#include "rag/extract.h"

namespace quorvane {
namespace {

struct EmbeddedPassage {
  Passage passage;
  std::vector<float> vector;
};

// The statements of the replacement: the old passages out, the new ones in, committed.
Result<void> insert_passages(const Connection& db, const Document& document,
                             const std::vector<EmbeddedPassage>& passages) {
  if (auto deleted = delete_document_chunks(db, document.id); !deleted) return deleted;
  for (const EmbeddedPassage& item : passages) {
    auto inserted = insert_chunk(db, document.id, document.matter_id, item.passage.ordinal,
                                 item.passage.text, item.vector);
    if (!inserted) return inserted;
  }
  return commit_transaction(db);
}

// Deletes the old passages and inserts the new ones as one transaction: either all new
// passages stand or the old ones do. A memory failure is a failed statement here, so that it
// never leaves the caller's lock guard by an exception (which would poison the lock).
Result<void> replace_passages(const Connection& db, const Document& document,
                              const std::vector<EmbeddedPassage>& passages) {
  if (auto begun = begin_transaction(db); !begun) return begun;
  auto inserted = unless_out_of_memory([&] { return insert_passages(db, document, passages); });
  Result<void> replaced = inserted ? *inserted : fail(std::string(kOutOfMemoryText));
  if (!replaced) {
    // The statement's own error is what the user needs; a failed rollback adds nothing.
    static_cast<void>(rollback_transaction(db));
  }
  return replaced;
}

// Reads, cuts and embeds the file's passages; nothing stored is touched. Errors: the
// extraction's text, kNoSearchableText, the first failed embedding's text, kClosingText when
// the stop is requested before a passage. May throw std::bad_alloc or std::length_error.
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

  std::vector<EmbeddedPassage> embedded;
  embedded.reserve(passages.size());
  for (Passage& passage : passages) {
    if (stop.stop_requested()) return fail(std::string(kClosingText));
    auto vector = embed_text(settings.ollama_url, settings.embed_model, passage.text, stop);
    if (!vector) {
      // A request cut short by the stop failed because of it, not of the server.
      if (stop.stop_requested()) return fail(std::string(kClosingText));
      return vector.err();
    }
    embedded.push_back({std::move(passage), std::move(*vector)});
  }
  return embedded;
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

  auto read = unless_out_of_memory([&] { return embed_file(*document.path, settings, stop); });
  if (!read) return fail(std::string(kOutOfMemoryText));
  auto& embedded = *read;
  if (!embedded) return embedded.err();
  if (stop.stop_requested()) return fail(std::string(kClosingText));

  {
    auto lock = state.lock();
    if (!lock) return lock.err();
    if (auto replaced = replace_passages(lock->db(), document, *embedded); !replaced) {
      return replaced.err();
    }
  }

  auto lock = state.lock();
  if (!lock) return lock.err();
  const std::string detail =
      document.name + " (" + std::to_string(embedded->size()) + " passage(s))";
  auto audited =
      insert_audit_entry(lock->db(), document.matter_id, audit_action::kDocumentReindexed, "local",
                         settings.embed_model, detail);
  static_cast<void>(audited);  // the passages are replaced either way
  auto reread = select_document_by_id(lock->db(), document_id);
  if (!reread) return reread.err();
  if (!*reread) return fail(std::string(kDocumentGoneText));
  return std::move(**reread);
}

}  // namespace quorvane
