// Reading every passage of a large matter from the encrypted file: select_matter_chunks over
// 100,000 passages with 768-float embeddings, against the floor of the cryptography alone
// (HMAC-SHA512 and AES-256-CBC decryption of as many 4,096-byte pages with OpenSSL's EVP,
// algorithms fetched once and contexts reused). Each read benchmark reports its ratio to that
// floor, measured beside it in the same iterations (CPU time of the reading thread), as the
// counter "x_floor".
// The pages are SQLCipher's own OpenSSL provider's work; the ratio is what SQLite, the
// provider's per-page set-up and the copying into records add to the cryptography.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <stdlib.h>
#include <time.h>

#include <array>
#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "credentials/memory_store.h"
#include "db/encrypted_database.h"
#include "db/statements.h"

namespace {

namespace fs = std::filesystem;
using quorvane::Connection;

constexpr int kPassages = 100'000;
constexpr int kDimensions = 768;
constexpr std::size_t kPageSize = 4096;

template <typename T>
T check(quorvane::Result<T> result) {
  if (!result) throw std::runtime_error(result.error());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// The encrypted file, written once per process and shared by every benchmark.
class LargeMatter {
 public:
  static LargeMatter& get() {
    static LargeMatter matter;
    return matter;
  }

  Connection open() {
    return check(quorvane::open_encrypted_database(store_, dir_ / "quorvane.db",
                                                   dir_ / quorvane::kKeyLockName));
  }
  const std::string& matter_id() const { return matter_; }
  std::int64_t pages() const { return pages_; }

  ~LargeMatter() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

 private:
  LargeMatter() {
    std::string pattern = (fs::temp_directory_path() / "quorvane-bench-read-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    Connection db = open();
    check(quorvane::apply_schema(db));
    matter_ = check(quorvane::insert_matter(db, "Bench")).id;
    const std::string document =
        check(quorvane::insert_document(db, matter_, "Bench.pdf", std::nullopt)).id;
    std::mt19937 rng(11);
    std::normal_distribution<float> normal;
    std::vector<float> vector(kDimensions);
    std::string text;
    for (int i = 0; i < 30; ++i) text += "the lessee shall ";
    // One transaction for the fixture only; the application's inserts commit one by one.
    check(db.execute("BEGIN"));
    for (int ordinal = 1; ordinal <= kPassages; ++ordinal) {
      for (float& v : vector) v = normal(rng);
      check(quorvane::insert_chunk(db, document, matter_, ordinal, text, vector));
    }
    check(db.execute("COMMIT"));
    check(db.execute_batch("PRAGMA wal_checkpoint(TRUNCATE);"));
    auto count = check(db.query_first_row("PRAGMA page_count"));
    pages_ = check(count.column_int64(0));
  }

 public:
  static void crypto_pages(std::int64_t count) {
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    static EVP_CIPHER* aes = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    EVP_MAC_CTX* hctx = EVP_MAC_CTX_new(mac);
    EVP_CIPHER_CTX* cctx = EVP_CIPHER_CTX_new();
    std::array<unsigned char, 32> key{};
    std::array<unsigned char, 16> iv{};
    std::vector<unsigned char> page(kPageSize, 0x5a), plain(kPageSize);
    std::array<unsigned char, 64> tag{};
    char digest[] = "SHA512";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    EVP_MAC_CTX_set_params(hctx, params);
    for (std::int64_t i = 0; i < count; ++i) {
      std::size_t written = 0;
      EVP_MAC_init(hctx, key.data(), key.size(), nullptr);
      EVP_MAC_update(hctx, page.data(), page.size());
      EVP_MAC_final(hctx, tag.data(), &written, tag.size());
      int out = 0;
      EVP_CipherInit_ex2(cctx, aes, key.data(), iv.data(), 0, nullptr);
      EVP_CIPHER_CTX_set_padding(cctx, 0);
      EVP_CipherUpdate(cctx, plain.data(), &out, page.data(), static_cast<int>(page.size()));
      benchmark::DoNotOptimize(plain.data());
      benchmark::DoNotOptimize(tag.data());
    }
    EVP_CIPHER_CTX_free(cctx);
    EVP_MAC_CTX_free(hctx);
  }

 private:
  fs::path dir_;
  quorvane::MemoryCredentialStore store_;
  std::string matter_;
  std::int64_t pages_ = 0;
};

// CPU time of the calling thread. The machine is shared with other builds, so wall time
// mostly measures who else ran on the core; the thread's own CPU time does not.
double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Runs `work` and returns the CPU seconds it took on this thread.
template <typename Work>
double cpu_seconds_of(Work&& work) {
  const double start = thread_cpu_seconds();
  work();
  return thread_cpu_seconds() - start;
}

std::string provider_of(const Connection& db) {
  auto name = check(db.query_first_row("PRAGMA cipher_provider"));
  return check(name.column_text(0));
}

void read_matter(const Connection& db) {
  auto rows = check(quorvane::select_matter_chunks(db, LargeMatter::get().matter_id()));
  if (rows.size() != kPassages) throw std::runtime_error("wrong passage count");
  benchmark::DoNotOptimize(rows.data());
}

void BM_CryptoFloor(benchmark::State& state) {
  LargeMatter& matter = LargeMatter::get();
  for (auto _ : state) LargeMatter::crypto_pages(matter.pages());
  state.counters["pages"] = static_cast<double>(matter.pages());
}

// Every iteration also runs the floor once (outside the timed part), so "x_floor" compares
// CPU times taken side by side.
void BM_SelectMatterChunks(benchmark::State& state) {
  LargeMatter& matter = LargeMatter::get();
  Connection db = matter.open();
  state.SetLabel(provider_of(db));
  double read = 0;
  double floor = 0;
  for (auto _ : state) {
    state.PauseTiming();
    floor += cpu_seconds_of([&] { LargeMatter::crypto_pages(matter.pages()); });
    state.ResumeTiming();
    read += cpu_seconds_of([&] { read_matter(db); });
  }
  state.counters["pages"] = static_cast<double>(matter.pages());
  state.counters["x_floor"] = read / floor;
}

BENCHMARK(BM_CryptoFloor)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SelectMatterChunks)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
