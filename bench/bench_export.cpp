// Exporting a long conversation: 1,000 messages (questions, and answers of about 120 words
// with three cited passages each), laid out, written by the PDF writer, and saved whole.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/files.h"
#include "db/records.h"
#include "export/matter_pdf.h"

namespace {

// Even indexes are user questions and odd indexes are assistant answers, so 1,000 messages give
// 500 of each; each answer repeats the paragraph three times and carries three citations.
std::vector<quorvane::ConversationMessage> make_conversation(int count) {
  // Curly quotes, a dash, an ellipsis and a non-ASCII letter put text outside ASCII into the
  // layout.
  const std::string answer_words =
      "Under clause 9.2 the agreement may be terminated by either party on ninety days\u2019 "
      "written notice; the \u201Cmaterial breach\u201D route in clause 9.3 needs a cure period "
      "of thirty days first \u2014 the Zürich counterparty never served one. ";
  std::vector<quorvane::ConversationMessage> messages;
  for (int i = 0; i < count; ++i) {
    quorvane::ConversationMessage m;
    if (i % 2 == 0) {
      m.role = "user";
      m.content = "Question " + std::to_string(i) + ": what notice does the MSA require?";
    } else {
      m.role = "assistant";
      m.content = answer_words + answer_words + answer_words;
      for (int c = 0; c < 3; ++c) {
        // Only the third value varies, from "passage 1" to "passage 3"; the last is 237 'x'
        // characters followed by an ellipsis.
        m.citations.push_back({"doc", "Master Services Agreement.pdf",
                               "passage " + std::to_string(c + 1),
                               std::string(237, 'x') + "\u2026"});
      }
    }
    messages.push_back(std::move(m));
  }
  return messages;
}

// Renders to memory only; writing the file is timed separately below.
void BM_RenderMatterPdf1000Messages(benchmark::State& state) {
  const auto messages = make_conversation(1000);
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto pdf = quorvane::render_matter_pdf("Tallard v. Meridian", messages, {});
    if (!pdf) {
      // A failed render stops the run and reports the writer's own message.
      state.SkipWithError(pdf.error().c_str());
      break;
    }
    // `bytes` keeps the size from the last successful iteration.
    bytes = pdf->size();
    benchmark::DoNotOptimize(pdf->data());
  }
  state.counters["pdf_bytes"] = static_cast<double>(bytes);
  // The page count comes from a second layout run after the timed loop, so it adds nothing to the
  // measured time.
  state.counters["pages"] = static_cast<double>(
      quorvane::lay_out_conversation("Tallard v. Meridian", messages, std::nullopt, "date").size());
}
BENCHMARK(BM_RenderMatterPdf1000Messages)->Unit(benchmark::kMillisecond);

// The same, with the file written the way the command writes it (temporary file, flushed,
// renamed over the destination).
void BM_ExportToFile1000Messages(benchmark::State& state) {
  const auto messages = make_conversation(1000);
  std::string pattern = (std::filesystem::temp_directory_path() / "quorvane-bench-XXXXXX").string();
  // The folder is created once, and every iteration writes to the same export.pdf inside it.
  const std::filesystem::path dir = ::mkdtemp(pattern.data());
  for (auto _ : state) {
    const auto pdf = quorvane::render_matter_pdf("Tallard v. Meridian", messages, {});
    // A failure to render and a failure to write both stop the run with one combined message.
    if (!pdf || !quorvane::write_file_atomically(dir / "export.pdf", *pdf)) {
      state.SkipWithError("render or write");
      break;
    }
  }
  // This overload of remove_all throws if the folder cannot be removed.
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ExportToFile1000Messages)->Unit(benchmark::kMillisecond);

}  // namespace
