// Ranking of a matter's passages against a question, citations, and the answer prompt.
//
// score_chunks gives each passage the cosine similarity of its embedding with the question's
// vector, in single precision with every product rounded before it is added (this file is
// built with -ffp-contract=off), sums in index order from 0, compared on the common prefix
// of the two vectors; an empty vector or a zero squared norm scores 0. Scores are the same
// bit for bit whichever code path computes them. The other functions order, cut and format
// what the language model and the user see. All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/records.h"

namespace quorvane {

// The ask pipeline keeps this many passages.
inline constexpr std::size_t kTopChunks = 8;
// Citation snippets and the audit detail of a question are cut at this many bytes.
inline constexpr std::size_t kSnippetBytes = 240;

// A score and the row it belongs to; the row is referenced, not copied, so the rows must
// outlive the list.
struct ScoredChunk {
  float score = 0.0F;
  const ChunkRow* chunk = nullptr;
};

// A numbered source of the prompt: "<document name> · excerpt <ordinal>" and the passage.
struct ContextSource {
  std::string label;
  std::string text;
};

// One scored passage per row, in the order of the rows. One pass, no allocation per row.
std::vector<ScoredChunk> score_chunks(std::span<const ChunkRow> rows,
                                      std::span<const float> question);

// The plain reference form of one score: the definition every fast path must equal bit for
// bit (exposed for tests and benchmarks).
float cosine_score(std::span<const float> question, std::span<const float> embedding);

// Stable sort, highest score first; equal scores keep their order. A NaN score (an embedding
// whose sums overflow) ranks after every number; NaN scores keep their order among themselves.
void sort_scored_chunks(std::vector<ScoredChunk>& scored);

// The rows of the first min(k, size) entries, in that order.
std::vector<const ChunkRow*> take_top_chunks(std::span<const ScoredChunk> sorted, std::size_t k);

// One source per kept row, same order; label "<name> · excerpt <ordinal>".
std::vector<ContextSource> build_context_sources(std::span<const ChunkRow* const> kept);

// The prompt for the language model: the fixed instruction, "CONTEXT:", the numbered sources
// ("[i] Source: <label>\n<text>\n\n"), "\nQUESTION: " + the question as given (not trimmed),
// and "\n\nANSWER:" with nothing after it.
std::string build_prompt(std::string_view question, std::span<const ContextSource> sources);

// One citation per kept row, same order: docId, docName, "excerpt <ordinal>", and the text
// cut by cut_snippet.
std::vector<Citation> build_citations(std::span<const ChunkRow* const> kept);

// `text` unchanged when at most 240 bytes; otherwise its longest prefix of at most 240 bytes
// that ends on a character boundary, followed by "…" (at most 243 bytes). Nothing is trimmed.
std::string cut_snippet(std::string_view text);

}  // namespace quorvane
