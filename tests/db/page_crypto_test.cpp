// Encrypted files written before SQLCipher's own page provider did all the page cryptography
// keep opening. data/earlier-provider.db was written by the page provider that earlier
// versions installed in its place (same file format: AES-256-CBC pages with an HMAC-SHA512
// each, raw key below) and cannot be made again; these tests open a copy of it through the
// application's own path, read every page back with its MAC checked, and add pages beside the
// earlier ones.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "credentials/credential_store.h"
#include "credentials/memory_store.h"
#include "db/encrypted_database.h"
#include "db_fixture.h"

namespace quorvane {
namespace {

using testing::TempDir;

constexpr std::string_view kKeyHex =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr std::string_view kOtherKeyHex =
    "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";
// The fixture holds one matter "Lease review" with one document and passages 1 to 12.
constexpr int kEarlierPassages = 12;
constexpr int kAddedPassages = 30;

// Exact in float, so a single flipped bit in a decrypted page shows.
std::vector<float> passage_vector(int ordinal) {
  std::vector<float> values(768);
  for (std::size_t i = 0; i < values.size(); ++i) {
    values[i] = static_cast<float>(ordinal) + static_cast<float>(i) / 1024.0f;
  }
  return values;
}

std::string passage_text(int ordinal) {
  return "passage " + std::to_string(ordinal);
}

class EarlierFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::copy_file(
        std::filesystem::path(QUORVANE_TEST_DATA_DIR) / "earlier-provider.db", path());
    ASSERT_TRUE(set_credential(store_, kDbKeyAccount, kKeyHex));
  }

  std::filesystem::path path() const { return dir_.path() / "quorvane.db"; }

  Connection open() {
    auto db = open_encrypted_database(store_, path(), path().parent_path() / kKeyLockName);
    if (!db) throw std::runtime_error(db.error());
    return std::move(*db);
  }

  TempDir dir_;
  MemoryCredentialStore store_;
};

// The matter, its document and passages 1..count, exactly; then SQLCipher's own check of
// every page's MAC, which yields no row when none failed.
void expect_reads_whole(const Connection& db, int count) {
  auto matters = select_matters(db);
  ASSERT_TRUE(matters) << matters.error();
  ASSERT_EQ(matters->size(), 1u);
  EXPECT_EQ(matters->front().name, "Lease review");
  auto chunks = select_matter_chunks(db, matters->front().id);
  ASSERT_TRUE(chunks) << chunks.error();
  ASSERT_EQ(chunks->size(), static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ((*chunks)[i].text, passage_text(i + 1));
    EXPECT_EQ((*chunks)[i].embedding, passage_vector(i + 1)) << "passage " << i + 1;
  }
  auto failures = db.prepare("PRAGMA cipher_integrity_check");
  ASSERT_TRUE(failures) << failures.error();
  auto step = failures->step();
  ASSERT_TRUE(step) << step.error();
  EXPECT_FALSE(*step) << "a page failed its MAC";
}

TEST_F(EarlierFile, OpensWithSqlcipherProviderAndReadsWhole) {
  Connection db = open();
  auto provider = db.query_first_row("PRAGMA cipher_provider");
  ASSERT_TRUE(provider) << provider.error();
  EXPECT_EQ(provider->column_text(0).value_or(""), "openssl");
  expect_reads_whole(db, kEarlierPassages);
  // Opened as it is: not taken for a plain file and migrated.
  const std::vector<char> head = testing::read_bytes(path());
  ASSERT_GE(head.size(), 16u);
  EXPECT_NE(std::string(head.data(), 15), "SQLite format 3");
}

TEST_F(EarlierFile, PagesWrittenNowSitBesideTheEarlierOnes) {
  {
    Connection db = open();
    auto matters = select_matters(db);
    ASSERT_TRUE(matters && matters->size() == 1u);
    auto documents = select_documents(db, matters->front().id);
    ASSERT_TRUE(documents && documents->size() == 1u);
    for (int ordinal = kEarlierPassages + 1; ordinal <= kEarlierPassages + kAddedPassages;
         ++ordinal) {
      ASSERT_TRUE(insert_chunk(db, documents->front().id, matters->front().id, ordinal,
                               passage_text(ordinal), passage_vector(ordinal)));
    }
    // Into the main file, so the next open decrypts pages of both writers from there.
    ASSERT_TRUE(db.execute_batch("PRAGMA wal_checkpoint(TRUNCATE);"));
  }
  expect_reads_whole(open(), kEarlierPassages + kAddedPassages);
}

TEST_F(EarlierFile, AnotherKeyIsRefused) {
  ASSERT_TRUE(set_credential(store_, kDbKeyAccount, kOtherKeyHex));
  auto db = open_encrypted_database(store_, path(), path().parent_path() / kKeyLockName);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error(), path().string() +
                            " could not be opened as an encrypted or plain database. It may be "
                            "corrupted.");
}

}  // namespace
}  // namespace quorvane
