// Reading what the local model server sends.
//
// BM_EmbeddingReply: one 10 MB "/api/embeddings" reply (500,000 numbers written as the server
// writes doubles) parsed and read into floats, by the argument parser (/0, the way replies
// were read before) and by the reply parser (/1). "peak_MiB" is the most heap the parse and
// the read held at once, counted by the allocator below; "MB/s" the reply's bytes per second.
//
// BM_PullLongLines: a pull stream from the stand-in server in 256-byte chunks whose lines are
// the argument's KiB long. Intake must not fall as lines grow: the line feed search resumes
// where the previous chunk ended.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "../tests/support/ollama_standin.h"
#include "common/json.h"
#include "ollama/pull_stream.h"

namespace {

// Heap in use and its high-water mark, over every allocation of the program.
std::atomic<std::size_t> g_in_use{0};
std::atomic<std::size_t> g_peak{0};

void note_allocated(void* p) {
  const std::size_t now = g_in_use += malloc_usable_size(p);
  std::size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

void* allocate(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  note_allocated(p);
  return p;
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  g_in_use -= malloc_usable_size(p);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) {
  return allocate(size);
}
void* operator new[](std::size_t size) {
  return allocate(size);
}
void operator delete(void* p) noexcept {
  release(p);
}
void operator delete[](void* p) noexcept {
  release(p);
}
void operator delete(void* p, std::size_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  release(p);
}

namespace {

// {"embedding":[...]} of about `bytes` bytes, numbers like "-0.024958137050271034".
const std::string& embedding_reply(std::size_t bytes) {
  static const std::string reply = [bytes] {
    std::mt19937_64 random(42);
    std::normal_distribution<double> value(0.0, 0.05);
    std::string text = R"({"embedding":[)";
    char number[40];
    while (text.size() < bytes) {
      if (text.back() != '[') text += ',';
      std::snprintf(number, sizeof number, "%.17g", value(random));
      text += number;
    }
    text += "]}";
    return text;
  }();
  return reply;
}

void BM_EmbeddingReply(benchmark::State& state) {
  const bool reply_parser = state.range(0) == 1;
  const std::string& body = embedding_reply(10'000'000);
  std::size_t numbers = 0;
  std::size_t peak = 0;
  for (auto _ : state) {
    const std::size_t base = g_in_use.load();
    g_peak = base;
    auto parsed = reply_parser ? quorvane::parse_reply_json(body) : quorvane::parse_json(body);
    if (!parsed) throw std::runtime_error(parsed.error());
    auto reader = quorvane::ObjectReader::of(*parsed);
    auto vector = reader->required<std::vector<float>>("embedding");
    if (!vector) throw std::runtime_error(vector.error());
    numbers = vector->size();
    benchmark::DoNotOptimize(vector->data());
    peak = std::max(peak, g_peak.load() - base);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["numbers"] = static_cast<double>(numbers);
  state.counters["peak_MiB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
  state.SetLabel(reply_parser ? "reply parser" : "argument parser");
}
BENCHMARK(BM_EmbeddingReply)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_PullLongLines(benchmark::State& state) {
  const std::size_t line_bytes = static_cast<std::size_t>(state.range(0)) * 1024;
  constexpr std::size_t kStreamBytes = 8u << 20;
  constexpr std::size_t kChunk = 256;
  std::string stream;
  while (stream.size() < kStreamBytes) {
    stream += "{\"status\":\"" + std::string(line_bytes - 14, 'x') + "\"}\n";
  }
  std::vector<std::string> chunks;
  for (std::size_t at = 0; at < stream.size(); at += kChunk)
    chunks.push_back(stream.substr(at, kChunk));
  chunks.push_back("{\"status\":\"success\"}\n");  // a pull without it is a failure

  quorvane::testing::OllamaStandin standin;
  if (!standin.start()) throw std::runtime_error("stand-in did not start");
  standin.set_pull_script(
      quorvane::testing::PullScript{chunks, std::chrono::milliseconds(0), false});
  std::size_t events = 0;
  const quorvane::EventSink sink = [&](const std::string&, const std::string&) { ++events; };
  for (auto _ : state) {
    auto result = quorvane::pull_model(standin.url(), "m", sink);
    if (!result) throw std::runtime_error(result.error());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  state.counters["chunks"] = static_cast<double>(chunks.size());
  standin.stop();
}
BENCHMARK(BM_PullLongLines)
    ->Arg(4)
    ->Arg(64)
    ->Arg(512)
    ->Arg(1024)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
