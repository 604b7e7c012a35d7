#include "lib/import.h"

#include <optional>
#include <utility>

#include "db/statements.h"
#include "lib/settings.h"
#include "lib/states.h"
#include "rag/chunking.h"
#include "rag/extract.h"
#include "ollama/ollama_client.h"

namespace quorvane {
namespace {

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

// Stores the passages of one file that embed; returns how many were stored. Errors only for
// the lock: an extraction, embedding or insert failure just leaves that piece out.
Result<std::int64_t> index_passages(DbState& state, const Document& document,
                                    const std::string& url, const std::string& model,
                                    const std::stop_token& stop) {
  auto text = extract_document_text(*document.path);
  if (!text) return std::int64_t{0};
  const std::vector<Passage> passages = chunk_text(*text);
  text = std::string();  // the passages hold what is needed from here on
  std::int64_t stored = 0;
  for (const Passage& passage : passages) {
    auto vector = embed_text(url, model, passage.text, stop);
    if (!vector) continue;
    auto lock = state.lock();
    if (!lock) return lock.err();
    if (insert_chunk(lock->db(), document.id, document.matter_id, passage.ordinal, passage.text,
                     *vector)) {
      ++stored;
    }
  }
  return stored;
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
    Document document;
    {
      auto lock = state.lock();
      if (!lock) return lock.err();
      auto inserted = insert_document(lock->db(), matter_id, document_name_of(path), path);
      if (!inserted) return inserted.err();
      document = std::move(*inserted);
    }
    if (reachable) {
      auto stored =
          index_passages(state, document, settings.ollama_url, settings.embed_model, stop);
      if (!stored) return stored.err();
      document.chunk_count = *stored;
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
    auto audited =
        insert_audit_entry(lock->db(), matter_id, "documents_imported", "local", model, detail);
    static_cast<void>(audited);  // an import that stored its documents is not undone by this
  }
  return imported;
}

}  // namespace quorvane
