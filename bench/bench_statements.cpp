// The statements on the sizes an import and a question meet: 10,000 passages of 180 words
// with 768-float embeddings (the default embedding model), in an encrypted WAL database.
// Inserts run one statement at a time, each committing on its own, as the import does.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "credentials/memory_store.h"
#include "db/encrypted_database.h"
#include "db/statements.h"

namespace {

namespace fs = std::filesystem;
using quorvane::Connection;

constexpr int kPassages = 10'000;
constexpr int kDimensions = 768;

// Owns a fresh encrypted database in its own temporary folder, with the schema applied and one
// matter and one document created, so each instance starts with no passages.
class BenchDatabase {
 public:
  BenchDatabase() {
    std::string pattern = (fs::temp_directory_path() / "quorvane-bench-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    auto opened = quorvane::open_encrypted_database(store_, dir_ / "quorvane.db",
                                                    dir_ / quorvane::kKeyLockName);
    if (!opened) throw std::runtime_error(opened.error());
    // Held in an optional so that the destructor can close the connection before the folder is
    // deleted.
    db_.emplace(std::move(*opened));
    if (auto schema = quorvane::apply_schema(*db_); !schema) {
      throw std::runtime_error(schema.error());
    }
    matter_ = quorvane::insert_matter(*db_, "Bench")->id;
    // The matter and document ids are kept for insert_chunk, which needs both for every passage.
    document_ = quorvane::insert_document(*db_, matter_, "Bench.pdf", std::nullopt)->id;
  }
  ~BenchDatabase() {
    // Closing the connection first releases the database files before remove_all deletes them.
    db_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  const Connection& db() const { return *db_; }
  const std::string& matter() const { return matter_; }
  const std::string& document() const { return document_; }

 private:
  fs::path dir_;
  quorvane::MemoryCredentialStore store_;
  std::optional<Connection> db_;
  std::string matter_, document_;
};

// 180 phrases, "agreement " at i = 0, 7, …, 175 (26 times) and "the party " at the other 154; both
// are 10 characters, so the text is 1,800 bytes.
std::string passage_text() {
  std::string text;
  for (int i = 0; i < 180; ++i) text += (i % 7 == 0) ? "agreement " : "the party ";
  return text;
}

// Draws from the caller's generator, so the seed chosen by the caller fixes the values.
std::vector<float> embedding(std::mt19937& rng) {
  std::normal_distribution<float> normal;
  std::vector<float> values(kDimensions);
  for (float& v : values) v = normal(rng);
  return values;
}

// Every passage reuses the same text and the same vector, with ordinals 1 to `count`; the first
// failed insert throws and ends the run.
void insert_passages(const BenchDatabase& bench, int count) {
  std::mt19937 rng(7);
  const std::string text = passage_text();
  const std::vector<float> vector = embedding(rng);
  for (int ordinal = 1; ordinal <= count; ++ordinal) {
    auto done =
        quorvane::insert_chunk(bench.db(), bench.document(), bench.matter(), ordinal, text, vector);
    if (!done) throw std::runtime_error(done.error());
  }
}

// Creating and destroying the database happen while timing is paused, so only the 10,000 inserts
// are timed; the inner block makes the destructor run before timing resumes.
void BM_InsertChunk10k(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    {
      BenchDatabase bench;
      state.ResumeTiming();
      insert_passages(bench, kPassages);
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kPassages);
}
// Three iterations on the wall clock, so time spent waiting on the disk for commits is counted.
BENCHMARK(BM_InsertChunk10k)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The database is filled once, outside the loop; each iteration reads back all 10,000 passages of
// the matter.
void BM_SelectMatterChunks10k(benchmark::State& state) {
  BenchDatabase bench;
  insert_passages(bench, kPassages);
  for (auto _ : state) {
    auto chunks = quorvane::select_matter_chunks(bench.db(), bench.matter());
    // A failed read or a wrong row count marks the run failed, and the loop carries on to the next
    // iteration.
    if (!chunks || chunks->size() != kPassages) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(chunks);
  }
  state.SetItemsProcessed(state.iterations() * kPassages);
}
BENCHMARK(BM_SelectMatterChunks10k)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
