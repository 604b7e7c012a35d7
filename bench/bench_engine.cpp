// The engine release's verification on a realistic size: the Linux release archive runs to
// several hundred megabytes, so its digest must be a matter of a second or two.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "engine/release_files.h"

namespace {

// A file of `megabytes` pseudo-random bytes in a private temporary folder.
class TempFile {
 public:
  explicit TempFile(std::size_t megabytes) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quorvane-bench-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    path_ = dir_ / "archive";
    std::ofstream out(path_, std::ios::binary);
    std::mt19937_64 rng(7);
    std::string block(1 << 20, '\0');
    for (std::size_t m = 0; m < megabytes; ++m) {
      for (auto& c : block) c = static_cast<char>(rng());
      out << block;
    }
  }
  ~TempFile() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path path_;
};

void BM_HashReleaseArchive(benchmark::State& state) {
  const auto megabytes = static_cast<std::size_t>(state.range(0));
  TempFile file(megabytes);
  for (auto _ : state) {
    auto digest = quorvane::hash_file_sha256(file.path());
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * megabytes << 20));
}
BENCHMARK(BM_HashReleaseArchive)->Arg(256)->Unit(benchmark::kMillisecond);

}  // namespace
