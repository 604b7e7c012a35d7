// The page provider the application installs against SQLCipher's built-in OpenSSL provider:
// a file written by either is read whole by the other (every page's MAC checks and decrypts),
// a wrong key is still refused, and connections on several threads read at once.
#include "crypto/page_crypto.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "db/encrypted_database.h"
#include "db_fixture.h"

namespace quorvane {
namespace {

using testing::TempDir;

constexpr const char* kKey = "x'00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff'";
constexpr const char* kOtherKey =
    "x'ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100'";
constexpr int kPassages = 120;  // about 100 pages of 4,096 bytes

Connection open_keyed(const std::filesystem::path& file, PageCryptoProvider provider,
                      const char* key = kKey) {
  select_page_crypto_for_testing(provider);
  auto db = Connection::open(file);
  if (!db) throw std::runtime_error(db.error());
  // The codec copies the registered provider when the key is applied.
  auto keyed = apply_key(*db, key);
  select_page_crypto_for_testing(PageCryptoProvider::reusing_contexts);
  if (!keyed) throw std::runtime_error(keyed.error());
  return std::move(*db);
}

std::string provider_name(const Connection& db) {
  auto row = db.query_first_row("PRAGMA cipher_provider");
  return row ? row->column_text(0).value_or("") : "";
}

std::vector<float> vector_for(int ordinal) {
  std::mt19937 rng(static_cast<unsigned>(ordinal));
  std::uniform_real_distribution<float> uniform(-1, 1);
  std::vector<float> values(768);
  for (float& v : values) v = uniform(rng);
  return values;
}

std::string matter_written_with(const std::filesystem::path& file, PageCryptoProvider provider) {
  Connection db = open_keyed(file, provider);
  EXPECT_TRUE(apply_schema(db));
  const std::string matter = insert_matter(db, "Crypto").value().id;
  const std::string document = insert_document(db, matter, "Lease.pdf", std::nullopt).value().id;
  for (int ordinal = 1; ordinal <= kPassages; ++ordinal) {
    EXPECT_TRUE(insert_chunk(db, document, matter, ordinal, "passage " + std::to_string(ordinal),
                             vector_for(ordinal)));
  }
  // Everything into the main file, so the reader decrypts pages written by this provider.
  EXPECT_TRUE(db.execute_batch("PRAGMA wal_checkpoint(TRUNCATE);"));
  return matter;
}

void expect_reads_whole(const Connection& db, const std::string& matter) {
  auto chunks = select_matter_chunks(db, matter);
  ASSERT_TRUE(chunks) << chunks.error();
  ASSERT_EQ(chunks->size(), static_cast<std::size_t>(kPassages));
  for (int i = 0; i < kPassages; ++i) {
    EXPECT_EQ((*chunks)[i].text, "passage " + std::to_string(i + 1));
    EXPECT_EQ((*chunks)[i].embedding, vector_for(i + 1));
  }
  // SQLCipher's own check of every page's MAC: no row means no page failed.
  auto failures = db.prepare("PRAGMA cipher_integrity_check");
  ASSERT_TRUE(failures);
  auto step = failures->step();
  ASSERT_TRUE(step);
  EXPECT_FALSE(*step);
}

struct Pairing {
  const char* name;
  PageCryptoProvider writer;
  PageCryptoProvider reader;
};

class PageCryptoPairing : public ::testing::TestWithParam<Pairing> {};

TEST_P(PageCryptoPairing, FileWrittenByOneIsReadWholeByTheOther) {
  TempDir dir;
  const auto file = dir.path() / "quorvane.db";
  const std::string matter = matter_written_with(file, GetParam().writer);
  Connection db = open_keyed(file, GetParam().reader);
  EXPECT_EQ(provider_name(db), GetParam().reader == PageCryptoProvider::built_in
                                   ? std::string("openssl")
                                   : std::string(kPageCryptoProviderName));
  expect_reads_whole(db, matter);
}

INSTANTIATE_TEST_SUITE_P(
    Providers, PageCryptoPairing,
    ::testing::Values(Pairing{"BuiltInThenReused", PageCryptoProvider::built_in,
                              PageCryptoProvider::reusing_contexts},
                      Pairing{"ReusedThenBuiltIn", PageCryptoProvider::reusing_contexts,
                              PageCryptoProvider::built_in},
                      Pairing{"ReusedOnly", PageCryptoProvider::reusing_contexts,
                              PageCryptoProvider::reusing_contexts}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(PageCrypto, WrongKeyIsStillRefused) {
  TempDir dir;
  const auto file = dir.path() / "quorvane.db";
  matter_written_with(file, PageCryptoProvider::reusing_contexts);
  Connection db = open_keyed(file, PageCryptoProvider::reusing_contexts, kOtherKey);
  EXPECT_FALSE(is_database_readable(db));
}

TEST(PageCrypto, ConnectionsOnSeveralThreadsReadAtOnce) {
  TempDir dir;
  const auto file = dir.path() / "quorvane.db";
  const std::string matter = matter_written_with(file, PageCryptoProvider::reusing_contexts);
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      auto db = Connection::open(file);
      ASSERT_TRUE(db);
      ASSERT_TRUE(apply_key(*db, kKey));
      for (int round = 0; round < 3; ++round) expect_reads_whole(*db, matter);
    });
  }
  for (auto& reader : readers) reader.join();
}

TEST(PageCrypto, InstalledProviderSurvivesClosingEveryConnection) {
  TempDir dir;
  { Connection first = open_keyed(dir.path() / "a.db", PageCryptoProvider::reusing_contexts); }
  // No connection is open now; the next one must still get the installed provider.
  auto db = Connection::open(dir.path() / "b.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE(apply_key(*db, kKey));
  EXPECT_EQ(provider_name(*db), kPageCryptoProviderName);
}

}  // namespace
}  // namespace quorvane
