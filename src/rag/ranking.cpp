#include "rag/ranking.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

// Every score is defined by one order of single-precision operations: products rounded,
// then added in index order from 0. A SIMD pass may therefore never split one passage's sum
// across lanes (that reorders the additions); it instead gives each lane its own passage, so
// every lane performs exactly the scalar sequence of operations of its passage.

namespace quorvane {

namespace {

// prefix[m] = the question's squared norm over its first m components, summed in index
// order: one pass serves every passage whatever its length.
std::vector<float> squared_norm_prefixes(std::span<const float> question) {
  std::vector<float> prefix;
  prefix.reserve(question.size() + 1);
  float sum = 0.0F;
  prefix.push_back(sum);
  for (const float q : question) {
    sum += q * q;
    prefix.push_back(sum);
  }
  return prefix;
}

float finish_score(float dot, float cc, float qq) {
  if (qq == 0.0F || cc == 0.0F) return 0.0F;
  return dot / (std::sqrt(cc) * std::sqrt(qq));
}

// Continues one passage's two sums from component `from` up to `m`, in order.
void continue_sums(std::span<const float> question, const float* embedding, std::size_t from,
                   std::size_t m, float& dot, float& cc) {
  for (std::size_t i = from; i < m; ++i) {
    const float c = embedding[i];
    dot += question[i] * c;
    cc += c * c;
  }
}

float score_one(std::span<const float> question, std::span<const float> embedding,
                const std::vector<float>& qq_prefix) {
  const std::size_t m = std::min(question.size(), embedding.size());
  if (m == 0) return 0.0F;
  float dot = 0.0F;
  float cc = 0.0F;
  continue_sums(question, embedding.data(), 0, m, dot, cc);
  return finish_score(dot, cc, qq_prefix[m]);
}

#if defined(__SSE2__)
// Lanes per SSE register, and registers interleaved per step so that the adds of one group
// do not wait for the previous add of the same group.
constexpr std::size_t kLanes = 4;
constexpr std::size_t kGroups = 2;
constexpr std::size_t kBlock = kLanes * kGroups;

// Scores rows[0..kBlock) together, one passage per lane. The components that every passage of
// the block shares are summed in SIMD, four at a time after a 4x4 transpose; each lane then
// finishes its own tail with the same scalar operations.
void score_block(const ChunkRow* rows, std::span<const float> question,
                 const std::vector<float>& qq_prefix, ScoredChunk* out) {
  std::size_t m[kBlock];
  const float* data[kBlock];
  std::size_t common = question.size();
  for (std::size_t j = 0; j < kBlock; ++j) {
    data[j] = rows[j].embedding.data();
    m[j] = std::min(question.size(), rows[j].embedding.size());
    common = std::min(common, m[j]);
  }

  __m128 dot[kGroups];
  __m128 cc[kGroups];
  for (std::size_t g = 0; g < kGroups; ++g) {
    dot[g] = _mm_setzero_ps();
    cc[g] = _mm_setzero_ps();
  }
  const float* q = question.data();
  std::size_t i = 0;
  for (; i + 4 <= common; i += 4) {
    for (std::size_t g = 0; g < kGroups; ++g) {
      const float* const* lane = data + g * kLanes;
      __m128 r0 = _mm_loadu_ps(lane[0] + i);
      __m128 r1 = _mm_loadu_ps(lane[1] + i);
      __m128 r2 = _mm_loadu_ps(lane[2] + i);
      __m128 r3 = _mm_loadu_ps(lane[3] + i);
      _MM_TRANSPOSE4_PS(r0, r1, r2, r3);  // r_t now holds component i + t of the four lanes
      const __m128 comps[4] = {r0, r1, r2, r3};
      for (std::size_t t = 0; t < 4; ++t) {
        const __m128 qv = _mm_set1_ps(q[i + t]);
        dot[g] = _mm_add_ps(dot[g], _mm_mul_ps(qv, comps[t]));
        cc[g] = _mm_add_ps(cc[g], _mm_mul_ps(comps[t], comps[t]));
      }
    }
  }
  alignas(16) float dot_lanes[kBlock];
  alignas(16) float cc_lanes[kBlock];
  for (std::size_t g = 0; g < kGroups; ++g) {
    _mm_store_ps(dot_lanes + g * kLanes, dot[g]);
    _mm_store_ps(cc_lanes + g * kLanes, cc[g]);
  }
  for (std::size_t j = 0; j < kBlock; ++j) {
    float score = 0.0F;
    if (m[j] != 0) {
      continue_sums(question, data[j], i, m[j], dot_lanes[j], cc_lanes[j]);
      score = finish_score(dot_lanes[j], cc_lanes[j], qq_prefix[m[j]]);
    }
    out[j] = ScoredChunk{score, &rows[j]};
  }
}
#endif

}  // namespace

float cosine_score(std::span<const float> question, std::span<const float> embedding) {
  const std::size_t m = std::min(question.size(), embedding.size());
  if (m == 0) return 0.0F;
  float dot = 0.0F;
  float qq = 0.0F;
  float cc = 0.0F;
  for (std::size_t i = 0; i < m; ++i) {
    dot += question[i] * embedding[i];
    qq += question[i] * question[i];
    cc += embedding[i] * embedding[i];
  }
  return finish_score(dot, cc, qq);
}

std::vector<ScoredChunk> score_chunks(std::span<const ChunkRow> rows,
                                      std::span<const float> question) {
  const std::vector<float> qq_prefix = squared_norm_prefixes(question);
  std::vector<ScoredChunk> scored(rows.size());
  std::size_t r = 0;
#if defined(__SSE2__)
  for (; r + kBlock <= rows.size(); r += kBlock) {
    score_block(rows.data() + r, question, qq_prefix, scored.data() + r);
  }
#endif
  for (; r < rows.size(); ++r) {
    scored[r] = ScoredChunk{score_one(question, rows[r].embedding, qq_prefix), &rows[r]};
  }
  return scored;
}

void sort_scored_chunks(std::vector<ScoredChunk>& scored) {
  if (scored.size() < 2) return;
  // `>` alone is no strict weak order once a score is NaN (an embedding that overflows single
  // precision): NaN would be "equal" to every score, and the sort could keep worse passages
  // ahead of better ones. NaN scores therefore rank after every number, among themselves in
  // their input order.
  std::stable_sort(scored.begin(), scored.end(), [](const ScoredChunk& a, const ScoredChunk& b) {
    if (std::isnan(a.score)) return false;
    if (std::isnan(b.score)) return true;
    return a.score > b.score;
  });
}

std::vector<const ChunkRow*> take_top_chunks(std::span<const ScoredChunk> sorted, std::size_t k) {
  const std::size_t count = std::min(k, sorted.size());
  std::vector<const ChunkRow*> kept;
  kept.reserve(count);
  for (std::size_t i = 0; i < count; ++i) kept.push_back(sorted[i].chunk);
  return kept;
}

std::vector<ContextSource> build_context_sources(std::span<const ChunkRow* const> kept) {
  std::vector<ContextSource> sources;
  sources.reserve(kept.size());
  for (const ChunkRow* row : kept) {
    sources.push_back(ContextSource{
        row->document_name + " \u00B7 excerpt " + std::to_string(row->ordinal), row->text});
  }
  return sources;
}

std::string build_prompt(std::string_view question, std::span<const ContextSource> sources) {
  std::string prompt =
      "You are a careful legal research assistant. Answer the QUESTION using ONLY the CONTEXT "
      "passages below. If the answer is not in the context, say you could not find it in the "
      "provided documents. Be concise and precise, and do not invent facts or citations."
      "\n\nCONTEXT:\n";
  std::size_t number = 1;
  for (const auto& source : sources) {
    prompt += '[';
    prompt += std::to_string(number++);
    prompt += "] Source: ";
    prompt += source.label;
    prompt += '\n';
    prompt += source.text;
    prompt += "\n\n";
  }
  prompt += "\nQUESTION: ";
  prompt += question;
  prompt += "\n\nANSWER:";
  return prompt;
}

std::vector<Citation> build_citations(std::span<const ChunkRow* const> kept) {
  std::vector<Citation> citations;
  citations.reserve(kept.size());
  for (const ChunkRow* row : kept) {
    citations.push_back(Citation{row->document_id, row->document_name,
                                 "excerpt " + std::to_string(row->ordinal),
                                 cut_snippet(row->text)});
  }
  return citations;
}

std::string cut_snippet(std::string_view text) {
  if (text.size() <= kSnippetBytes) return std::string(text);
  // A UTF-8 continuation byte (10xxxxxx) never begins a character: step back over them.
  std::size_t cut = kSnippetBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0U) == 0x80U) --cut;
  std::string snippet(text.substr(0, cut));
  snippet += "\u2026";
  return snippet;
}

}  // namespace quorvane
