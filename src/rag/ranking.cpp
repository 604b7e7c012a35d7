#include "rag/ranking.h"

namespace quorvane {

std::vector<ScoredChunk> score_chunks(std::span<const ChunkRow> rows, std::span<const float>) {
  std::vector<ScoredChunk> scored;
  for (const auto& row : rows) scored.push_back({0.0F, &row});
  return scored;
}
float cosine_score(std::span<const float>, std::span<const float>) {
  return 0.0F;
}
void sort_scored_chunks(std::vector<ScoredChunk>&) {}
std::vector<const ChunkRow*> take_top_chunks(std::span<const ScoredChunk>, std::size_t) {
  return {};
}
std::vector<ContextSource> build_context_sources(std::span<const ChunkRow* const>) {
  return {};
}
std::string build_prompt(std::string_view, std::span<const ContextSource>) {
  return {};
}
std::vector<Citation> build_citations(std::span<const ChunkRow* const>) {
  return {};
}
std::string cut_snippet(std::string_view text) {
  return std::string(text);
}

}  // namespace quorvane
