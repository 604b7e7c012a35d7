// get_document_view of a 500-page PDF, the whole call as the window's thread runs it: lock,
// document row, extraction, normalisation and the search of a snippet from the last page.
// Goal: under 1 s.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "credentials/memory_store.h"
#include "db/encrypted_database.h"
#include "db/statements.h"
#include "lib/document_view.h"
#include "lib/states.h"
#include "text_pdf.h"

namespace {

namespace fs = std::filesystem;

constexpr int kPages = 500;
constexpr int kLines = 50;

// Writes a generated PDF of 500 pages of 50 lines into a temporary folder, opens an encrypted
// database there with one matter and one document row pointing at that PDF, then times
// get_document_view and removes the folder.
void BM_DocumentView500Pages(benchmark::State& state) {
  std::string pattern = (fs::temp_directory_path() / "quorvane-bench-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, which is why it is given the string's mutable buffer.
  const fs::path dir = mkdtemp(pattern.data());
  const fs::path pdf = dir / "long.pdf";
  std::ofstream(pdf, std::ios::binary) << quorvane::bench::make_text_pdf(kPages, kLines);

  quorvane::MemoryCredentialStore store;
  auto opened =
      quorvane::open_encrypted_database(store, dir / "quorvane.db", dir / quorvane::kKeyLockName);
  // A failed set-up throws rather than skipping, so no figures are reported without a database.
  if (!opened) throw std::runtime_error(opened.error());
  if (auto schema = quorvane::apply_schema(*opened); !schema)
    throw std::runtime_error(schema.error());
  const std::string matter = quorvane::insert_matter(*opened, "Bench")->id;
  const std::string document =
      quorvane::insert_document(*opened, matter, "long.pdf", pdf.string())->id;
  // The connection is moved into DbState; `opened` is not used after this.
  quorvane::DbState db(std::move(*opened));
  // The snippet is bench_line(500, 49) and bench_line(500, 50) joined by a space and ended with an
  // ellipsis, so the search has to reach the last page.
  const std::optional<std::string> snippet = quorvane::bench::bench_line(kPages, kLines - 1) + " " +
                                             quorvane::bench::bench_line(kPages, kLines) + "\u2026";

  for (auto _ : state) {
    auto view = quorvane::get_document_view(db, document, snippet);
    // An iteration counts only if the view is in "full" mode and reports a match offset; otherwise
    // the run is marked failed and the loop stops, so a wrong result is never reported as a fast
    // one.
    if (!view || view->mode != "full" || !view->match_offset) {
      state.SkipWithError("the view did not find the snippet");
      break;
    }
    benchmark::DoNotOptimize(view->full_text->data());
  }
  // The error_code overload keeps a failed removal from throwing out of the benchmark.
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

// Timed by the wall clock, as a waiting user would see the call.
BENCHMARK(BM_DocumentView500Pages)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
