// The Secret Service backend against a real gnome-keyring. These tests run only inside the
// private test session of scripts/with-session.sh (its own D-Bus bus and throw-away keyring),
// never against a user's own keyring.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "../db/db_fixture.h"
#include "credentials/credential_store.h"
#include "credentials/secret_service_store.h"
#include "db/encrypted_database.h"
#include "db/statements.h"

namespace quorvane {
namespace {

// Both the flag set to exactly "1" and a session bus address are needed before a test may touch a
// keyring.
bool in_test_session() {
  const char* flag = std::getenv("QUORVANE_IN_SESSION");
  return flag != nullptr && std::string(flag) == "1" &&
         std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr;
}

// Expands to an if statement that skips the current test outside the private session.
#define REQUIRE_TEST_SESSION() \
  if (!in_test_session()) GTEST_SKIP() << "needs scripts/with-session.sh (private keyring)"

// Account names unique to this process, so parallel test processes never meet.
std::string account(std::string_view name) {
  // The process id in the name keeps parallel test processes on separate entries.
  return "test_" + std::to_string(getpid()) + "_" + std::string(name);
}

// Collects the command's standard output; if popen fails the pipe is null, the loop never runs and
// the result is empty. pclose is the deleter, so the pipe is always closed.
std::string run(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string output;
  std::array<char, 512> buffer{};
  while (pipe && fgets(buffer.data(), buffer.size(), pipe.get())) output += buffer.data();
  return output;
}

TEST(SecretService, StoresReplacesReadsAndRemoves) {
  REQUIRE_TEST_SESSION();
  auto store = make_secret_service_store();
  const std::string name = account("roundtrip");
  EXPECT_EQ(get_credential(*store, name), std::nullopt);
  // Before any write the account is reported as kNoEntry, not as a failure.
  EXPECT_EQ(lookup_credential(*store, name).status, CredentialLookup::Status::kNoEntry);

  const std::string secret = "sk-\u00e9\U0001F600-key";
  ASSERT_TRUE(set_credential(*store, name, secret).ok());
  EXPECT_EQ(get_credential(*store, name), secret);
  // Stored as the UTF-16LE bytes, NUL bytes included.
  const StoreRead raw = store->read(name);
  ASSERT_EQ(raw.status, StoreRead::Status::kFound);
  EXPECT_EQ(raw.secret, encode_utf16le(secret));

  ASSERT_TRUE(set_credential(*store, name, "second").ok());
  EXPECT_EQ(get_credential(*store, name), "second");
  // One item per account: replacing did not add a second one.
  const std::string items = run("secret-tool search --all user " + name + " 2>&1");
  // find equals rfind only when "[/" occurs at most once, so a replaced secret must not leave a
  // second item; the next line ensures there is one.
  EXPECT_EQ(items.find("[/"), items.rfind("[/")) << items;
  EXPECT_NE(items.find("attribute.target = " + name + ".Quorvane"), std::string::npos) << items;
  EXPECT_NE(items.find("schema = legal.quorvane.app.Credential"), std::string::npos) << items;

  ASSERT_TRUE(delete_credential(*store, name).ok());
  EXPECT_EQ(get_credential(*store, name), std::nullopt);
  EXPECT_TRUE(delete_credential(*store, name).ok());  // missing: still success
}

TEST(SecretService, EmptyAndOddSizedSecretsReadAsNone) {
  REQUIRE_TEST_SESSION();
  auto store = make_secret_service_store();
  const std::string empty = account("empty");
  ASSERT_TRUE(set_credential(*store, empty, "").ok());
  // The empty secret is a real item in the keyring, yet lookup reports kEmpty and get_credential
  // reports none.
  EXPECT_EQ(store->read(empty).status, StoreRead::Status::kFound);
  EXPECT_EQ(get_credential(*store, empty), std::nullopt);
  EXPECT_EQ(lookup_credential(*store, empty).status, CredentialLookup::Status::kEmpty);

  const std::string odd = account("odd");
  // write returns nullopt on success; three bytes cannot be decoded as UTF-16LE, so lookup gives
  // kUnreadable.
  ASSERT_EQ(store->write(odd, {0x41, 0x00, 0x42}), std::nullopt);
  EXPECT_EQ(get_credential(*store, odd), std::nullopt);
  EXPECT_EQ(lookup_credential(*store, odd).status, CredentialLookup::Status::kUnreadable);
  EXPECT_TRUE(delete_credential(*store, empty).ok());
  EXPECT_TRUE(delete_credential(*store, odd).ok());
}

TEST(SecretService, HoldsSecretsUpToTheLimit) {
  REQUIRE_TEST_SESSION();
  auto store = make_secret_service_store();
  const std::string name = account("limit");
  // The real backend enforces the same 2560-byte limit and error text as the in-memory store.
  ASSERT_TRUE(set_credential(*store, name, std::string(1280, 'k')).ok());
  EXPECT_EQ(get_credential(*store, name), std::string(1280, 'k'));
  auto refused = set_credential(*store, name, std::string(1281, 'k'));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "Could not save to the system keychain: Attribute 'password encoded as UTF-16' is "
            "longer than platform limit of 2560 chars");
  EXPECT_EQ(get_credential(*store, name), std::string(1280, 'k'));
  EXPECT_TRUE(delete_credential(*store, name).ok());
}

TEST(SecretService, TheDatabaseKeyIsMadeOnceAndReadBackOnEveryStart) {
  REQUIRE_TEST_SESSION();
  auto store = make_secret_service_store();
  testing::TempDir dir;
  const auto path = dir.path() / "quorvane.db";
  // Removing any previous database key first forces open_encrypted_database to make a new one.
  ASSERT_TRUE(delete_credential(*store, kDbKeyAccount).ok());
  {
    auto db = open_encrypted_database(*store, path, path.parent_path() / kKeyLockName);
    ASSERT_TRUE(db.ok()) << db.error();
    ASSERT_TRUE(apply_schema(*db).ok());
    ASSERT_TRUE(insert_matter(*db, "Kept across starts").ok());
  }
  const auto key = get_credential(*store, kDbKeyAccount);
  ASSERT_TRUE(key.has_value());
  // The generated key is stored as a 64-character text.
  EXPECT_EQ(key->size(), 64u);

  // A second store object reads the key back only through the keyring, as a later start would, and
  // must open the same data.
  auto fresh_store = make_secret_service_store();
  auto again = open_encrypted_database(*fresh_store, path, path.parent_path() / kKeyLockName);
  ASSERT_TRUE(again.ok()) << again.error();
  auto matters = select_matters(*again);
  ASSERT_TRUE(matters.ok());
  ASSERT_EQ(matters->size(), 1u);
  EXPECT_EQ((*matters)[0].name, "Kept across starts");
  EXPECT_EQ(get_credential(*fresh_store, kDbKeyAccount), key);
  EXPECT_TRUE(delete_credential(*store, kDbKeyAccount).ok());
}

}  // namespace
}  // namespace quorvane
