// PDF text extraction in pages per second, against the pdftotext program on the same file in
// the same run (its time includes starting the process, as a user running it would see).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "rag/extract.h"
#include "text_pdf.h"

namespace {

namespace fs = std::filesystem;

constexpr int kPages = 200;

const std::string& bench_pdf() {
  static const std::string path = [] {
    std::string pattern = (fs::temp_directory_path() / "quorvane-bench-XXXXXX").string();
    const fs::path dir = mkdtemp(pattern.data());
    const fs::path file = dir / "bench.pdf";
    std::ofstream(file, std::ios::binary) << quorvane::bench::make_text_pdf(kPages, 50);
    return file.string();
  }();
  return path;
}

void BM_ExtractPdf(benchmark::State& state) {
  const std::string& path = bench_pdf();
  for (auto _ : state) {
    auto text = quorvane::extract_document_text(path);
    if (!text) {
      state.SkipWithError(text.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(text->data());
  }
  state.counters["pages/s"] = benchmark::Counter(static_cast<double>(state.iterations() * kPages),
                                                 benchmark::Counter::kIsRate);
}

void BM_Pdftotext(benchmark::State& state) {
  const std::string command = "pdftotext -q '" + bench_pdf() + "' /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("pdftotext failed");
      return;
    }
  }
  state.counters["pages/s"] = benchmark::Counter(static_cast<double>(state.iterations() * kPages),
                                                 benchmark::Counter::kIsRate);
}

// The process's clock does not see the child's work: both are timed by the wall clock.
BENCHMARK(BM_ExtractPdf)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Pdftotext)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
