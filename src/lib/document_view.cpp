#include "lib/document_view.h"

#include <filesystem>
#include <system_error>

#include "common/memory_failure.h"
#include "common/utf8.h"
#include "common/whitespace.h"
#include "db/statements.h"
#include "lib/app.h"
#include "lib/states.h"
#include "rag/extract.h"

namespace quorvane {

namespace {

constexpr std::string_view kEllipsis = "\u2026";

// The search text of a citation's snippet: its cut marks removed first, so that an ellipsis
// followed by a blank is kept as part of the text.
std::string prepare_snippet(std::string_view snippet) {
  while (snippet.ends_with(kEllipsis)) snippet.remove_suffix(kEllipsis.size());
  return normalize_whitespace(trim_white_space(snippet));
}

bool path_exists(const std::string& path) {
  std::error_code error;
  return std::filesystem::exists(path, error) && !error;
}

DocumentView full_view(std::string text, const std::optional<std::string>& snippet) {
  DocumentView view;
  view.mode = "full";
  if (snippet) {
    const std::string search = prepare_snippet(*snippet);
    const std::size_t found = search.empty() ? std::string::npos : text.find(search);
    if (found == std::string::npos) {
      view.note = std::string(kNoteChanged);
    } else {
      view.match_offset = utf16_length(std::string_view(text).substr(0, found));
      view.match_len = utf16_length(search);
    }
  }
  view.full_text = std::move(text);
  return view;
}

}  // namespace

std::string normalize_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const std::string_view word : split_words(text)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

std::vector<ViewChunk> make_view_chunks(std::span<const ChunkRow> rows) {
  std::vector<ViewChunk> chunks;
  chunks.reserve(rows.size());
  for (const auto& row : rows) chunks.push_back(ViewChunk{row.ordinal, row.text});
  return chunks;
}

std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char ch = decode_utf8_at(text, pos);
    units += ch.code_point >= 0x10000 ? 2 : 1;
    pos += ch.length;
  }
  return units;
}

Result<DocumentView> get_document_view(DbState& state, std::string_view document_id,
                                       const std::optional<std::string>& snippet) {
  auto lock = state.lock();
  if (!lock) return lock.err();
  const Connection& db = lock->db();
  auto document = select_document_by_id(db, document_id);
  if (!document) return document.err();
  if (!*document) return fail(std::string(kDocumentGoneText));

  const std::optional<std::string>& path = (*document)->path;
  if (path && path_exists(*path)) {
    // An extraction failure is shown as a missing file: the stored passages still serve. So
    // is a text too big for the memory left; it is caught here, under the lock, so that it
    // never leaves the lock guard by an exception (which would poison the lock).
    auto view = unless_out_of_memory([&]() -> std::optional<DocumentView> {
      auto text = extract_document_text(*path);
      if (!text) return std::nullopt;
      return full_view(normalize_whitespace(*text), snippet);
    });
    if (view && *view) return std::move(**view);
  }

  auto rows = select_document_chunks(db, document_id);
  if (!rows) return rows.err();
  DocumentView view;
  view.mode = "chunks";
  view.chunks = make_view_chunks(*rows);
  view.note = std::string(path ? kNoteFileMissing : kNoteNoFile);
  return view;
}

Json serialize_view_chunk(const ViewChunk& chunk) {
  Json json = Json::object();
  json["ordinal"] = chunk.ordinal;
  json["text"] = chunk.text;
  return json;
}

Json serialize_document_view(const DocumentView& view) {
  Json json = Json::object();
  json["mode"] = view.mode;
  json["fullText"] = view.full_text ? Json(*view.full_text) : Json(nullptr);
  if (view.chunks) {
    Json chunks = Json::array();
    for (const auto& chunk : *view.chunks) chunks.push_back(serialize_view_chunk(chunk));
    json["chunks"] = std::move(chunks);
  } else {
    json["chunks"] = nullptr;
  }
  json["matchOffset"] = view.match_offset ? Json(*view.match_offset) : Json(nullptr);
  json["matchLen"] = view.match_len ? Json(*view.match_len) : Json(nullptr);
  json["note"] = view.note ? Json(*view.note) : Json(nullptr);
  return json;
}

}  // namespace quorvane
