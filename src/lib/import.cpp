#include "lib/import.h"

#include <optional>
#include <utility>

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

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

// The passages of one file, embedded. Errors: kClosingText only (the stop came while the
// file was read); a file that cannot be read, or a passage whose embedding fails, just leaves
// passages out. May throw std::bad_alloc or std::length_error (a text too big for the memory
// left); the caller keeps the file without passages then.
Result<std::vector<EmbeddedPassage>> read_passages(const std::string& path,
                                                   const SettingsView& settings,
                                                   const std::stop_token& stop) {
  std::vector<Passage> passages;
  {
    auto text = extract_document_text(path);
    if (!text) return std::vector<EmbeddedPassage>{};
    passages = chunk_text(*text);
  }  // the passages hold what is needed from here on
  return embed_passages(std::move(passages), settings.ollama_url, settings.embed_model,
                        PassageFailure::kSkips, stop);
}

// The document row and its passages, stored together while the matter is still there.
// Errors: kMatterGoneText; the database's text when the row cannot be inserted or the
// transaction does not stand (nothing of the file is stored then).
Result<Document> store_document(const Connection& db, std::string_view matter_id,
                                const std::string& path,
                                const std::vector<EmbeddedPassage>& passages) {
  return run_transaction(db, [&]() -> Result<Document> {
    if (auto stored = require_matter(db, matter_id); !stored) return stored.err();
    auto document = insert_document(db, matter_id, document_name_of(path), path);
    if (!document) return document.err();
    auto stored = insert_passages(db, document->id, matter_id, passages, PassageFailure::kSkips);
    if (!stored) return stored.err();
    document->chunk_count = *stored;
    return document;
  });
}

// Reads, embeds and stores each file in turn, appending each stored document to `imported`.
// A stop ends the work between files and the file it came on is not stored at all.
// Errors: kClosingText; kPoisonedLockText; kMatterGoneText; the database's text.
Result<void> store_files(DbState& state, std::string_view matter_id,
                         const std::vector<std::string>& paths, const SettingsView& settings,
                         bool reachable, const std::stop_token& stop,
                         std::vector<Document>& imported) {
  for (const std::string& path : paths) {
    if (auto open = unless_closing(stop); !open) return open;
    std::vector<EmbeddedPassage> passages;
    if (reachable) {
      auto read = unless_out_of_memory([&] { return read_passages(path, settings, stop); });
      if (read && !*read) return read->err();
      // A file that ran out of memory is kept without passages, like any unreadable file.
      if (read) passages = std::move(**read);
    }
    if (auto open = unless_closing(stop); !open) return open;
    auto lock = state.lock();
    if (!lock) return lock.err();
    auto stored = store_document(lock->db(), matter_id, path, passages);
    if (!stored) return stored.err();
    imported.push_back(std::move(*stored));
  }
  return ok_result();
}

// The one "documents_imported" entry, naming the documents of `imported` that are still
// stored; the reply holds the same ones. The check and the entry share one transaction; a
// failed entry is ignored (the documents are stored either way). Errors: kPoisonedLockText;
// kMatterGoneText (no entry); the database's text when it cannot tell which documents stand
// (no entry).
Result<std::vector<Document>> audit_import(DbState& state, std::string_view matter_id,
                                           std::vector<Document> imported,
                                           std::optional<std::string_view> model) {
  auto lock = state.lock();
  if (!lock) return lock.err();
  const Connection& db = lock->db();
  std::vector<Document> kept;
  return run_transaction_with_entry(
      db,
      [&]() -> Result<std::vector<Document>> {
        if (auto stored = require_matter(db, matter_id); !stored) return stored.err();
        // A document deleted while later files were read is not reported as imported.
        kept.clear();
        for (const Document& document : imported) {
          auto exists = select_document_exists(db, document.id);
          if (!exists) return exists.err();
          if (*exists) kept.push_back(document);
        }
        return kept;
      },
      [&]() -> Result<void> {
        if (kept.empty()) return ok_result();
        std::string detail = std::to_string(kept.size()) + " file(s): ";
        for (std::size_t i = 0; i < kept.size(); ++i) {
          if (i > 0) detail += ", ";
          detail += kept[i].name;
        }
        return insert_audit_entry(db, matter_id, audit_action::kDocumentsImported, "local", model,
                                  detail);
      });
}

}  // namespace

std::string document_name_of(std::string_view path) {
  std::size_t end = path.size();
  // Trailing separators and "." steps name nothing of their own.
  for (;;) {
    while (end > 0 && is_separator(path[end - 1])) --end;
    if (end >= 1 && path[end - 1] == '.' && (end == 1 || is_separator(path[end - 2]))) {
      if (end == 1) break;
      --end;
      continue;
    }
    break;
  }
  std::size_t start = end;
  while (start > 0 && !is_separator(path[start - 1])) --start;
  const std::string_view last = path.substr(start, end - start);
  const bool drive = last.size() == 2 && last[1] == ':' && start == 0;
  if (last.empty() || last == "." || last == ".." || drive) return std::string(path);
  return std::string(last);
}

Result<std::vector<Document>> import_documents(DbState& state, CredentialStore& keychain,
                                               std::string_view matter_id,
                                               const std::vector<std::string>& paths,
                                               std::stop_token stop) {
  SettingsView settings;
  {
    auto lock = state.lock();
    if (!lock) return lock.err();
    if (auto stored = require_matter(lock->db(), matter_id); !stored) return stored.err();
    settings = load_settings_view(lock->db(), keychain);
  }
  // One probe for the whole import, even for an empty list.
  const bool reachable = ping_ollama(settings.ollama_url, stop);

  std::vector<Document> imported;
  imported.reserve(paths.size());
  auto files = store_files(state, matter_id, paths, settings, reachable, stop, imported);
  // A database error ends the import without an entry; a stop still audits what was kept.
  if (!files && !stop.stop_requested()) return files.err();

  if (!imported.empty()) {
    const std::optional<std::string_view> model =
        reachable ? std::optional<std::string_view>(settings.embed_model) : std::nullopt;
    auto audited = audit_import(state, matter_id, std::move(imported), model);
    if (!audited) return audited.err();
    imported = std::move(*audited);
  }
  if (auto open = unless_closing(stop); !open) return open.err();
  return imported;
}

}  // namespace quorvane
