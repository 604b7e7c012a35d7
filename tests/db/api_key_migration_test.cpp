/*
 * Tests the one-time move of API keys from settings rows into the keychain. Each legacy row is
 * deleted only after its key is saved, and an empty row is simply deleted. A failed save leaves
 * the row so that a later run can try again.
 */
#include "db/api_key_migration.h"

#include <gtest/gtest.h>

#include "credentials/memory_store.h"
#include "db_fixture.h"

namespace quorvane {
namespace {

using testing::DatabaseTest;
using testing::must;

TEST_F(DatabaseTest, LegacyApiKeyRowsMoveIntoTheKeychain) {
  MemoryCredentialStore store;
  must(set_credential(store, kGoogleKeyAccount, "old google key"));
  // An empty row is dropped without any write; the other two overwrite or add keychain entries.
  must(upsert_setting(db(), "claude_api_key", ""));
  must(upsert_setting(db(), "openai_api_key", " sk-openai"));
  must(upsert_setting(db(), "google_api_key", "new google key"));

  migrate_api_keys_to_keychain(db(), store);
  // An empty row is dropped without touching the keychain.
  EXPECT_EQ(store.raw(kClaudeKeyAccount), std::nullopt);
  EXPECT_EQ(select_setting(db(), "claude_api_key"), std::nullopt);
  // A key is moved as stored (untrimmed), replacing what the keychain held.
  EXPECT_EQ(get_credential(store, kOpenaiKeyAccount), " sk-openai");
  EXPECT_EQ(select_setting(db(), "openai_api_key"), std::nullopt);
  EXPECT_EQ(get_credential(store, kGoogleKeyAccount), "new google key");
  EXPECT_EQ(select_setting(db(), "google_api_key"), std::nullopt);
}

TEST_F(DatabaseTest, LegacyApiKeyRowsStayWhenTheKeychainFails) {
  MemoryCredentialStore store;
  // Every write fails as unreachable, so the non-empty row must survive while the empty one is
  // still deleted.
  store.fail_writes(StoreFailure{StoreFailure::Kind::kUnreachable, "no bus"});
  must(upsert_setting(db(), "claude_api_key", "sk-ant"));
  must(upsert_setting(db(), "google_api_key", ""));
  migrate_api_keys_to_keychain(db(), store);
  EXPECT_EQ(select_setting(db(), "claude_api_key"), "sk-ant");
  EXPECT_EQ(select_setting(db(), "google_api_key"), std::nullopt);

  // Clearing the failure lets the second run move the surviving row.
  store.fail_writes(std::nullopt);  // the next start tries again
  migrate_api_keys_to_keychain(db(), store);
  EXPECT_EQ(select_setting(db(), "claude_api_key"), std::nullopt);
  EXPECT_EQ(get_credential(store, kClaudeKeyAccount), "sk-ant");
}

}  // namespace
}  // namespace quorvane
