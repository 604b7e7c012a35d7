#include "lib/import.h"

#include <optional>
#include <utility>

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

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

// What indexing one file came to.
struct Indexed {
  std::int64_t stored = 0;
  bool stopped = false;  // the stop was requested before a passage: the file is unfinished
};

// Stores the passages of one file that embed. Errors only for the lock: an extraction,
// embedding or insert failure just leaves that piece out. May throw std::bad_alloc or
// std::length_error, never under the lock (a text too big for the memory left); the caller
// skips the file then.
Result<Indexed> index_passages(DbState& state, const Document& document, const std::string& url,
                               const std::string& model, const std::stop_token& stop) {
  Indexed indexed;
  std::vector<Passage> passages;
  {
    auto text = extract_document_text(*document.path);
    if (!text) return indexed;
    passages = chunk_text(*text);
  }  // the passages hold what is needed from here on
  for (const Passage& passage : passages) {
    if (stop.stop_requested()) {
      indexed.stopped = true;
      return indexed;
    }
    auto vector = embed_text(url, model, passage.text, stop);
    if (!vector) {
      // A request cut short by the stop leaves the file unfinished, even at its last passage.
      indexed.stopped = stop.stop_requested();
      if (indexed.stopped) return indexed;
      continue;
    }
    auto lock = state.lock();
    if (!lock) return lock.err();
    // A memory failure here is a failed insert: not stored, not counted.
    const auto inserted = unless_out_of_memory([&] {
      return insert_chunk(lock->db(), document.id, document.matter_id, passage.ordinal,
                          passage.text, *vector);
    });
    if (inserted && *inserted) ++indexed.stored;
  }
  return indexed;
}

// Takes a file that was not imported back out: its passages, then its row.
Result<void> remove_document(DbState& state, const Document& document) {
  auto lock = state.lock();
  if (!lock) return lock.err();
  return delete_document_rows(lock->db(), document.id);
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
    settings = load_settings_view(lock->db(), keychain);
  }
  // One probe for the whole import, even for an empty list.
  const bool reachable = ping_ollama(settings.ollama_url, stop);

  std::vector<Document> imported;
  imported.reserve(paths.size());
  for (const std::string& path : paths) {
    // A stopped import ends between files: what was imported stays, nothing is half-done.
    if (stop.stop_requested()) return fail(std::string(kClosingText));
    Document document;
    {
      auto lock = state.lock();
      if (!lock) return lock.err();
      auto inserted = insert_document(lock->db(), matter_id, document_name_of(path), path);
      if (!inserted) return inserted.err();
      document = std::move(*inserted);
    }
    if (reachable) {
      auto indexed = unless_out_of_memory([&] {
        return index_passages(state, document, settings.ollama_url, settings.embed_model, stop);
      });
      if (indexed && !*indexed) return indexed->err();
      // A file that ran out of memory is skipped like any file that cannot be read, but
      // leaves no row behind: its passages may be cut off anywhere. A stopped file is taken
      // out too, and the import ends with the stop.
      if (!indexed || (*indexed)->stopped) {
        if (auto removed = remove_document(state, document); !removed) return removed.err();
        if (!indexed) continue;
        return fail(std::string(kClosingText));
      }
      document.chunk_count = (*indexed)->stored;
    }
    imported.push_back(std::move(document));
  }

  if (!imported.empty()) {
    std::string detail = std::to_string(imported.size()) + " file(s): ";
    for (std::size_t i = 0; i < imported.size(); ++i) {
      if (i > 0) detail += ", ";
      detail += imported[i].name;
    }
    const std::optional<std::string_view> model =
        reachable ? std::optional<std::string_view>(settings.embed_model) : std::nullopt;
    auto lock = state.lock();
    if (!lock) return lock.err();
    auto audited = insert_audit_entry(lock->db(), matter_id, audit_action::kDocumentsImported,
                                      "local", model, detail);
    static_cast<void>(audited);  // an import that stored its documents is not undone by this
  }
  return imported;
}

}  // namespace quorvane
