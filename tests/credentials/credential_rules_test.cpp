// The keychain rules (encoding, limit, error texts, API-key rule) over the in-memory
// backend, which can be told to fail each operation.
#include <gtest/gtest.h>

#include "credentials/credential_store.h"
#include "credentials/memory_store.h"

namespace quorvane {
namespace {

// Each 'k' is one UTF-16 unit, so units(n) encodes to exactly 2n bytes and makes the size
// arithmetic below exact.
std::string units(std::size_t count) {
  return std::string(count, 'k');
}

TEST(Utf16, EncodesLittleEndianAndRejectsBrokenText) {
  EXPECT_EQ(encode_utf16le("A\u00e9"), (std::vector<std::uint8_t>{0x41, 0x00, 0xe9, 0x00}));
  // U+1F600 takes a surrogate pair.
  EXPECT_EQ(encode_utf16le("\U0001F600"), (std::vector<std::uint8_t>{0x3d, 0xd8, 0x00, 0xde}));
  // Round trips cover the empty text, plain ASCII, and mixed text that needs two-, three- and
  // four-byte UTF-8 and one surrogate pair.
  for (std::string text : {"", "plain", "Gr\u00fc\u00dfe \u2014 \U0001F600 \u6f22"}) {
    EXPECT_EQ(decode_utf16le(encode_utf16le(text)), text);
  }
  // Three bytes cannot form whole two-byte units, so decoding fails rather than dropping the last
  // byte.
  EXPECT_EQ(decode_utf16le({0x41, 0x00, 0x42}), std::nullopt);        // odd size
  EXPECT_EQ(decode_utf16le({0x3d, 0xd8, 0x41, 0x00}), std::nullopt);  // lone high surrogate
  EXPECT_EQ(decode_utf16le({0x00, 0xde}), std::nullopt);              // lone low surrogate
  // The keychain target is the account name followed by ".Quorvane".
  EXPECT_EQ(credential_target(kClaudeKeyAccount), "claude_api_key.Quorvane");
}

// get_credential collapses a missing entry, an empty one, undecodable bytes and a failed read into
// nullopt; lookup_credential keeps the reason and the error text.
TEST(CredentialStore, ReadsAsNoneWhatIsNotANonEmptyText) {
  MemoryCredentialStore store;
  EXPECT_EQ(get_credential(store, "absent"), std::nullopt);
  ASSERT_TRUE(set_credential(store, "empty", "").ok());
  // An empty secret is stored as zero bytes, so the entry exists, but it still reads as none.
  EXPECT_EQ(store.raw("empty"), std::vector<std::uint8_t>{});
  EXPECT_EQ(get_credential(store, "empty"), std::nullopt);
  // put_raw skips encoding, which plants an odd-sized value that set_credential could never write.
  store.put_raw("odd", {0x41, 0x00, 0x42});
  EXPECT_EQ(get_credential(store, "odd"), std::nullopt);
  ASSERT_TRUE(set_credential(store, "key", " sk-1 ").ok());
  EXPECT_EQ(get_credential(store, "key"), " sk-1 ");  // no trimming
  store.fail_reads(StoreFailure{StoreFailure::Kind::kFailed, "boom"});
  EXPECT_EQ(get_credential(store, "key"), std::nullopt);
  // A read failure of kind kFailed is reported as "Platform secure storage failure: " followed by
  // the store's own text.
  EXPECT_EQ(lookup_credential(store, "key").error, "Platform secure storage failure: boom");
}

TEST(CredentialStore, RefusesSecretsOverTheLimitBeforeWriting) {
  MemoryCredentialStore store;
  // 1280 units is 2560 bytes of UTF-16LE, the most accepted; 1281 would be 2562 bytes and is
  // refused.
  ASSERT_TRUE(set_credential(store, "k", units(1280)).ok());
  EXPECT_EQ(get_credential(store, "k"), units(1280));
  auto refused = set_credential(store, "k", units(1281));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "Could not save to the system keychain: Attribute 'password encoded as UTF-16' is "
            "longer than platform limit of 2560 chars");
  EXPECT_EQ(get_credential(store, "k"), units(1280));
  // Only the first save reached the store: the size check refuses before any write, so the old
  // value stays.
  EXPECT_EQ(store.write_count(), 1u);
  // The limit counts UTF-16 units: 640 surrogate pairs fit, one more character does not.
  std::string pairs;
  // Each emoji is a surrogate pair, so 640 of them make 1280 units, exactly at the limit, and "x"
  // adds one unit too many.
  for (int i = 0; i < 640; ++i) pairs += "\U0001F600";
  EXPECT_TRUE(set_credential(store, "k", pairs).ok());
  EXPECT_FALSE(set_credential(store, "k", pairs + "x").ok());
}

// The failure kind picks the middle text. kFailed and kUnreachable keep the save or remove prefix,
// while kBadAddress replaces it with "Keychain unavailable: Couldn't create platform secure
// storage entry: ".
TEST(CredentialStore, WriteAndRemoveFailuresCarryPrefixAndStoreText) {
  struct Case {
    StoreFailure failure;
    std::string save_error;
    std::string remove_error;
  };
  const Case cases[] = {
      {{StoreFailure::Kind::kFailed, "No such secret collection at path: /"},
       "Could not save to the system keychain: Platform secure storage failure: No such secret "
       "collection at path: /",
       "Could not remove from the system keychain: Platform secure storage failure: No such "
       "secret collection at path: /"},
      {{StoreFailure::Kind::kUnreachable, "Could not connect: No such file or directory"},
       "Could not save to the system keychain: Couldn't access platform secure storage: Could "
       "not connect: No such file or directory",
       "Could not remove from the system keychain: Couldn't access platform secure storage: "
       "Could not connect: No such file or directory"},
      {{StoreFailure::Kind::kBadAddress, "bad target"},
       "Keychain unavailable: Couldn't create platform secure storage entry: bad target",
       "Keychain unavailable: Couldn't create platform secure storage entry: bad target"},
  };
  for (const Case& c : cases) {
    MemoryCredentialStore store;
    store.fail_writes(c.failure);
    store.fail_removes(c.failure);
    auto saved = set_credential(store, "k", "v");
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), c.save_error);
    auto removed = delete_credential(store, "k");
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error(), c.remove_error);
  }
  MemoryCredentialStore store;
  // An empty account name is refused as a bad address by the shared rules, with no failure set on
  // the store.
  auto unaddressable = set_credential(store, "", "v");
  ASSERT_FALSE(unaddressable.ok());
  EXPECT_EQ(unaddressable.error(),
            "Keychain unavailable: Couldn't create platform secure storage entry: the account "
            "name is empty");
}

// Removal is idempotent: deleting a missing entry, before any set or after a delete, reports
// success.
TEST(CredentialStore, RemovingAMissingEntrySucceeds) {
  MemoryCredentialStore store;
  EXPECT_TRUE(delete_credential(store, "never-set").ok());
  ASSERT_TRUE(set_credential(store, "k", "v").ok());
  EXPECT_TRUE(delete_credential(store, "k").ok());
  EXPECT_EQ(store.raw("k"), std::nullopt);
  EXPECT_TRUE(delete_credential(store, "k").ok());
}

// Absent leaves the stored key alone, the empty string removes the entry, and any other value is
// trimmed by Unicode white space before saving. Blanks only trim to an empty secret, which is
// saved and read as none.
TEST(ApplyApiKey, FollowsTheSettingsDialogRule) {
  struct Case {
    std::optional<std::string_view> value;
    std::optional<std::string> stored_after;  // get_credential afterwards
    bool entry_exists;
  };
  const Case cases[] = {
      {std::nullopt, "previous", true},       // absent: left alone
      {"", std::nullopt, false},              // empty: removed
      {"  sk-new \u3000\t", "sk-new", true},  // trimmed by Unicode white space
      {" \u00a0 ", std::nullopt, true},       // blanks only: an empty secret, read as none
  };
  for (const Case& c : cases) {
    MemoryCredentialStore store;
    ASSERT_TRUE(set_credential(store, kClaudeKeyAccount, "previous").ok());
    ASSERT_TRUE(apply_api_key(store, kClaudeKeyAccount, c.value).ok());
    EXPECT_EQ(get_credential(store, kClaudeKeyAccount), c.stored_after);
    EXPECT_EQ(store.raw(kClaudeKeyAccount).has_value(), c.entry_exists);
  }
  MemoryCredentialStore failing;
  // Only writes fail here, so the error comes from the save path with its usual prefix.
  failing.fail_writes(StoreFailure{StoreFailure::Kind::kFailed, "denied"});
  auto applied = apply_api_key(failing, kOpenaiKeyAccount, "sk");
  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(applied.error(),
            "Could not save to the system keychain: Platform secure storage failure: denied");
}

}  // namespace
}  // namespace quorvane
