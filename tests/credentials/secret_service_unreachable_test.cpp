// With no Secret Service reachable (no session bus at all), every keychain call fails at
// once with the prefixes and store texts the user sees, and start-up ends without creating a
// database or a key. Its own program: the session bus address is fixed before GLib first
// connects, and no keyring is involved.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "../db/db_fixture.h"
#include "credentials/credential_store.h"
#include "credentials/secret_service_store.h"
#include "db/encrypted_database.h"

namespace quorvane {
namespace {

constexpr std::string_view kUnreachable = "Couldn't access platform secure storage: ";

class NoSecretService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static testing::TempDir dir;
    const std::string address = "unix:path=" + (dir.path() / "no-bus-here").string();
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    unsetenv("DISPLAY");
  }
  std::unique_ptr<CredentialStore> store_ = make_secret_service_store();
};

template <class F>
std::chrono::milliseconds time_of(F&& call) {
  const auto start = std::chrono::steady_clock::now();
  call();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

TEST_F(NoSecretService, WritesAndRemovesFailQuicklyWithTheirPrefixes) {
  Result<void> saved = ok_result();
  Result<void> removed = ok_result();
  EXPECT_LT(time_of([&] { saved = set_credential(*store_, kClaudeKeyAccount, "sk"); }).count(),
            3000);
  EXPECT_LT(time_of([&] { removed = delete_credential(*store_, kClaudeKeyAccount); }).count(),
            3000);
  ASSERT_FALSE(saved.ok());
  EXPECT_TRUE(saved.error().starts_with("Could not save to the system keychain: " +
                                        std::string(kUnreachable)))
      << saved.error();
  ASSERT_FALSE(removed.ok());
  EXPECT_TRUE(removed.error().starts_with("Could not remove from the system keychain: " +
                                          std::string(kUnreachable)))
      << removed.error();
  // An API key that cannot be read is simply no key.
  EXPECT_EQ(get_credential(*store_, kClaudeKeyAccount), std::nullopt);
}

TEST_F(NoSecretService, StartUpEndsWithoutMakingAKeyOrAFile) {
  testing::TempDir dir;
  const auto path = dir.path() / "quorvane.db";
  auto opened = open_encrypted_database(*store_, path, path.parent_path() / kKeyLockName);
  ASSERT_FALSE(opened.ok());
  EXPECT_TRUE(opened.error().starts_with("Keychain unavailable: " + std::string(kUnreachable)))
      << opened.error();
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace quorvane
