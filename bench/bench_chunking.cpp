// Passage cutting and the embedding storage format on realistic sizes: a 100,000-word
// document, and the 768-dimension vectors of the default embedding model.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "db/embedding_format.h"
#include "rag/chunking.h"

namespace {

// Builds a text of `words` tokens drawn from a fixed list by a generator with a fixed seed, so
// every run chunks the same input; some tokens carry punctuation, a section sign, a non-ASCII
// letter or a blank line.
std::string make_document(std::size_t words) {
  static const char* const kWords[] = {
      "The",      "court", "held",  "that",   "the",       "contract,", "signed", "on",
      "3 March,", "was",   "void;", "Müller", "appealed.", "§ 242",     "BGB",    "applies\n\n"};
  std::mt19937 rng(42);
  std::string text;
  for (std::size_t i = 0; i < words; ++i) {
    text += kWords[rng() % std::size(kWords)];
    // A line feed follows tokens 0, 17, 34 and so on, and a space follows the rest; with the
    // "applies\n\n" token this gives both line and paragraph breaks.
    text += (i % 17 == 0) ? "\n" : " ";
  }
  return text;
}

void BM_ChunkText100kWords(benchmark::State& state) {
  // The document is built once, outside the timed loop, so only chunk_text is measured.
  const std::string text = make_document(100'000);
  for (auto _ : state) {
    auto passages = quorvane::chunk_text(text);
    benchmark::DoNotOptimize(passages);
  }
  // Each iteration counts the whole text as bytes processed and 100,000 words, which kIsRate
  // divides by elapsed time.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["words/s"] = benchmark::Counter(
      100'000.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ChunkText100kWords)->Unit(benchmark::kMillisecond);

// 768 normally distributed floats from a fixed seed, so encoding and decoding see the same vector
// on every run.
std::vector<float> make_vector() {
  std::vector<float> v(768);
  std::mt19937 rng(7);
  std::normal_distribution<float> dist;
  for (auto& x : v) x = dist(rng);
  return v;
}

void BM_EncodeEmbedding768(benchmark::State& state) {
  const auto v = make_vector();
  for (auto _ : state) {
    auto bytes = quorvane::encode_embedding(v);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_EncodeEmbedding768);

void BM_DecodeEmbedding768(benchmark::State& state) {
  // The vector is encoded once before the loop, so only decoding is timed.
  const auto bytes = quorvane::encode_embedding(make_vector());
  for (auto _ : state) {
    auto v = quorvane::decode_embedding(bytes);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_DecodeEmbedding768);

}  // namespace
