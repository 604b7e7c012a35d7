// Ranking a matter of 100,000 passages of 768 floats (the default embedding model) against a
// question: scoring, stable sort and the top 8, next to the memory-bandwidth floor of one
// plain pass that only sums the same floats. Report the ratio of the two times.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "rag/ranking.h"

namespace {

constexpr int kPassages = 100'000;
constexpr int kDimensions = 768;

struct Matter {
  std::vector<quorvane::ChunkRow> rows;
  std::vector<float> question;
};

const Matter& matter() {
  static const Matter data = [] {
    Matter m;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> value(-1.0F, 1.0F);
    m.rows.resize(kPassages);
    for (int i = 0; i < kPassages; ++i) {
      auto& row = m.rows[static_cast<std::size_t>(i)];
      row.document_id = "doc";
      row.document_name = "Bench.pdf";
      row.ordinal = i + 1;
      row.embedding.resize(kDimensions);
      for (auto& x : row.embedding) x = value(rng);
    }
    m.question.resize(kDimensions);
    for (auto& x : m.question) x = value(rng);
    return m;
  }();
  return data;
}

void BM_ScoreSortTop8(benchmark::State& state) {
  const Matter& m = matter();
  for (auto _ : state) {
    auto scored = quorvane::score_chunks(m.rows, m.question);
    quorvane::sort_scored_chunks(scored);
    auto top = quorvane::take_top_chunks(scored, quorvane::kTopChunks);
    benchmark::DoNotOptimize(top.data());
  }
  state.SetItemsProcessed(state.iterations() * kPassages);
}

// The floor: every float read once and added, with eight independent sums so that the adds
// keep up with memory.
void BM_PlainSumFloor(benchmark::State& state) {
  const Matter& m = matter();
  for (auto _ : state) {
    float sums[8] = {};
    for (const auto& row : m.rows) {
      const float* c = row.embedding.data();
      const std::size_t n = row.embedding.size();
      for (std::size_t i = 0; i + 8 <= n; i += 8) {
        for (std::size_t k = 0; k < 8; ++k) sums[k] += c[i + k];
      }
    }
    benchmark::DoNotOptimize(sums);
  }
  state.SetItemsProcessed(state.iterations() * kPassages);
}

// The plain per-passage loop, for comparison with the vectorised pass.
void BM_ScorePlainLoop(benchmark::State& state) {
  const Matter& m = matter();
  for (auto _ : state) {
    float best = -2.0F;
    for (const auto& row : m.rows)
      best = std::max(best, quorvane::cosine_score(m.question, row.embedding));
    benchmark::DoNotOptimize(best);
  }
  state.SetItemsProcessed(state.iterations() * kPassages);
}

BENCHMARK(BM_PlainSumFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScoreSortTop8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScorePlainLoop)->Unit(benchmark::kMillisecond);

}  // namespace
