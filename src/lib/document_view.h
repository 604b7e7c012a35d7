// The document view: a cited document's current text with the cited passage located in it,
// or the document's stored passages when its file cannot be read.
//
// get_document_view re-extracts the file on every call (nothing is cached) and never writes.
// Positions count UTF-16 code units of "fullText", which is what the interface slices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "db/records.h"

namespace quorvane {

class DbState;

// {ordinal, text}: one stored passage as the viewer shows it.
struct ViewChunk {
  std::int64_t ordinal = 0;
  std::string text;
};

// {mode, fullText, chunks, matchOffset, matchLen, note}: all six keys always written.
struct DocumentView {
  std::string mode;  // "full" or "chunks"
  std::optional<std::string> full_text;
  std::optional<std::vector<ViewChunk>> chunks;
  std::optional<std::uint64_t> match_offset;
  std::optional<std::uint64_t> match_len;
  std::optional<std::string> note;
};

// Mode "full", a snippet was given but is empty after normalising or does not occur.
inline constexpr std::string_view kNoteChanged =
    "This document may have changed since it was indexed \u2014 showing current content "
    "without a highlight.";
// Mode "chunks", the document has a path (gone, or its text cannot be extracted).
inline constexpr std::string_view kNoteFileMissing =
    "The original file could not be found on disk \u2014 showing the indexed passages instead.";
// Mode "chunks", the document has no path.
inline constexpr std::string_view kNoteNoFile =
    "The original file isn't available for this document \u2014 showing the indexed passages "
    "instead.";

// The document's view. Holds the DbState lock throughout, the file's extraction included.
// In mode "full" the first occurrence of the prepared snippet (trailing "…" removed
// repeatedly, trimmed, whitespace normalised) is located in the normalised text.
// Errors: "poisoned lock: another task failed inside", the database's own text, and
// "That document no longer exists." for an unknown id. An extraction failure (a FIFO or
// device, a file over the extraction's size limit, a text too big for the memory left) is not
// an error: it falls back to mode "chunks". Never blocks on the file. Main thread
// (synchronous command); any thread works.
Result<DocumentView> get_document_view(DbState& state, std::string_view document_id,
                                       const std::optional<std::string>& snippet);

// The text's words (runs of non-White_Space characters) joined by single blanks.
std::string normalize_whitespace(std::string_view text);

// The passages' ordinals and texts, same order.
std::vector<ViewChunk> make_view_chunks(std::span<const ChunkRow> rows);

// The number of UTF-16 code units of well-formed UTF-8 text.
std::size_t utf16_length(std::string_view text);

Json serialize_view_chunk(const ViewChunk& chunk);
Json serialize_document_view(const DocumentView& view);
// The dispatcher's name for the writer.
inline Json to_json(const DocumentView& view) {
  return serialize_document_view(view);
}

}  // namespace quorvane
