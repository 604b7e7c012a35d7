// Import overhead per passage: extraction, chunking, one embedding exchange with a stand-in
// server that answers at once, and the statements, for a text file and a PDF, into an
// encrypted database. "ms_per_passage" is the whole import per passage; the embedding
// exchange itself (measured alone in the same run, BM_EmbedExchange) is the model server's
// cost, not the import's, so "overhead_ms_per_passage" subtracts it: that is the figure to
// keep at or under 1 ms.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "../tests/support/ollama_standin.h"
#include "credentials/memory_store.h"
#include "db/encrypted_database.h"
#include "db/statements.h"
#include "lib/import.h"
#include "lib/states.h"
#include "ollama/ollama_client.h"
#include "text_pdf.h"

namespace {

namespace fs = std::filesystem;

class ImportBench {
 public:
  ImportBench() {
    std::string pattern = (fs::temp_directory_path() / "quorvane-bench-import-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    if (!standin_.start()) throw std::runtime_error("stand-in did not start");
    auto opened = quorvane::open_encrypted_database(store_, dir_ / "quorvane.db",
                                                    dir_ / quorvane::kKeyLockName);
    if (!opened) throw std::runtime_error(opened.error());
    if (!quorvane::apply_schema(*opened)) throw std::runtime_error("schema");
    if (!quorvane::upsert_setting(*opened, "ollama_url", standin_.url())) {
      throw std::runtime_error("setting");
    }
    matter_ = quorvane::insert_matter(*opened, "Bench")->id;
    state_.emplace(std::move(*opened));
    // 15,030 words: 100 passages.
    text_file_ = (dir_ / "long.txt").string();
    std::ofstream out(text_file_);
    for (int i = 0; i < 15'030; ++i) out << "clause" << (i % 997) << (i % 13 == 0 ? "\n" : " ");
  }
  ~ImportBench() {
    state_.reset();
    standin_.stop();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::int64_t import(const std::vector<std::string>& paths) {
    auto documents = quorvane::import_documents(*state_, store_, matter_, paths);
    if (!documents) throw std::runtime_error(documents.error());
    std::int64_t passages = 0;
    for (const auto& document : *documents) passages += document.chunk_count;
    return passages;
  }
  const std::string& text_file() const { return text_file_; }
  // A PDF of `pages` pages of plain text, written once into the bench folder.
  std::string pdf_file(int pages) {
    const std::string path = (dir_ / ("long-" + std::to_string(pages) + ".pdf")).string();
    std::ofstream(path, std::ios::binary) << quorvane::bench::make_text_pdf(pages, 45);
    return path;
  }
  std::string url() const { return standin_.url(); }

  // Seconds of one embedding exchange with the stand-in, the best of a few hundred.
  double embed_seconds() {
    double best = 1;
    for (int i = 0; i < 300; ++i) {
      const auto start = std::chrono::steady_clock::now();
      auto vector = quorvane::embed_text(standin_.url(), "nomic-embed-text",
                                         "clause1 clause2 clause3 the lessee shall pay");
      if (!vector) throw std::runtime_error(vector.error());
      best = std::min(
          best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
  }

 private:
  fs::path dir_;
  quorvane::testing::OllamaStandin standin_;
  quorvane::MemoryCredentialStore store_;
  std::optional<quorvane::DbState> state_;
  std::string matter_;
  std::string text_file_;
};

void report(benchmark::State& state, std::int64_t passages, double seconds, double embed) {
  const double per_passage = seconds / static_cast<double>(passages);
  state.counters["passages"] = static_cast<double>(passages);
  state.counters["ms_per_passage"] = per_passage * 1000.0;
  state.counters["embed_ms"] = embed * 1000.0;
  state.counters["overhead_ms_per_passage"] = (per_passage - embed) * 1000.0;
}

// Imports the file `choose(bench)` names, once per iteration.
template <class Choose>
void run(benchmark::State& state, Choose choose) {
  ImportBench bench;
  const std::string path = choose(bench);
  std::int64_t passages = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    passages += bench.import({path});
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  if (passages == 0) throw std::runtime_error("nothing was indexed");
  report(state, passages, seconds, bench.embed_seconds());
}

void BM_EmbedExchange(benchmark::State& state) {
  ImportBench bench;
  for (auto _ : state) {
    auto vector = quorvane::embed_text(bench.url(), "nomic-embed-text", "the lessee shall pay");
    benchmark::DoNotOptimize(vector);
  }
}

void BM_ImportTextFile(benchmark::State& state) {
  run(state, [](ImportBench& bench) { return bench.text_file(); });
}

// A three-passage PDF: the document's own fixed cost (opening it, its fonts) dominates.
void BM_ImportPdf(benchmark::State& state) {
  run(state, [](ImportBench&) { return std::string(QUORVANE_FIXTURES_DIR) + "/lease.pdf"; });
}

// A 40-page PDF (about 28,000 words), closer to a real contract.
void BM_ImportLongPdf(benchmark::State& state) {
  run(state, [](ImportBench& bench) { return bench.pdf_file(40); });
}

BENCHMARK(BM_EmbedExchange)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportTextFile)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ImportPdf)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_ImportLongPdf)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
