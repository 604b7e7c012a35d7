// An entry in a keyring that is locked, where no unlock prompt can be shown: libsecret then
// answers a lookup with "nothing" and a removal with "nothing removed", both without an
// error. The entry must still read as unavailable (never as missing, or start-up would make
// a new database key over the only copy of the old one) and must not count as removed.
// Runs its own D-Bus daemon with its own gnome-keyring under a throw-away HOME, without a
// display, so the session's keyring and the other tests are never touched.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "../db/db_fixture.h"
#include "credentials/credential_store.h"
#include "credentials/secret_service_store.h"
#include "db/encrypted_database.h"
#include "private_bus.h"

namespace quorvane {
namespace {

constexpr std::string_view kLocked =
    "Couldn't access platform secure storage: the keyring that holds the entry is locked";

bool secret_service_owned() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    g_clear_error(&error);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

class LockedKeyring : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static testing::TempDir home;
    const std::string runtime = (home.path() / "runtime").string();
    std::filesystem::create_directories(runtime);
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("GNOME_KEYRING_CONTROL");

    bus_ = testing::start_private_bus();
    ASSERT_FALSE(bus_.address.empty()) << "dbus-daemon did not start";

    // The keyring daemon of this bus, its login keyring made and unlocked with a password.
    keyring_pid_ = fork();
    ASSERT_GE(keyring_pid_, 0);
    if (keyring_pid_ == 0) {
      const int devnull = open("/dev/null", O_WRONLY);
      if (devnull >= 0) {
        dup2(devnull, STDOUT_FILENO);
        dup2(devnull, STDERR_FILENO);
      }
      int password[2];
      if (pipe(password) != 0) _exit(127);
      if (write(password[1], "test", 4) != 4) _exit(127);
      close(password[1]);
      dup2(password[0], STDIN_FILENO);
      execlp("gnome-keyring-daemon", "gnome-keyring-daemon", "--foreground", "--unlock",
             "--components=secrets", static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 100 && !secret_service_owned(); ++i) g_usleep(50 * 1000);
    ASSERT_TRUE(secret_service_owned()) << "gnome-keyring-daemon did not start";
  }

  static void TearDownTestSuite() {
    if (keyring_pid_ > 0) {
      kill(keyring_pid_, SIGTERM);
      waitpid(keyring_pid_, nullptr, 0);
    }
    testing::stop_private_bus(bus_);
  }

  // Locks the default keyring; unlocking it again would need a prompt nobody can answer.
  static void lock_default_keyring() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    ASSERT_NE(service, nullptr) << error->message;
    SecretCollection* collection = secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_NE(collection, nullptr) << (error ? error->message : "no default keyring");
    GList* objects = g_list_append(nullptr, collection);
    const gint locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
    g_list_free(objects);
    g_object_unref(collection);
    g_object_unref(service);
    ASSERT_EQ(locked, 1) << (error ? error->message : "not locked");
  }

  std::unique_ptr<CredentialStore> store_ = make_secret_service_store(std::chrono::seconds(5));
  static inline testing::PrivateBus bus_;
  static inline pid_t keyring_pid_ = 0;
};

TEST_F(LockedKeyring, AnEntryThatCannotBeUnlockedIsNeitherMissingNorRemoved) {
  testing::TempDir dir;
  const auto path = dir.path() / "quorvane.db";
  {
    auto db = open_encrypted_database(*store_, path, path.parent_path() / kKeyLockName);
    ASSERT_TRUE(db.ok()) << db.error();
  }
  const auto key = get_credential(*store_, kDbKeyAccount);
  ASSERT_TRUE(key.has_value());
  lock_default_keyring();

  const CredentialLookup lookup = lookup_credential(*store_, kDbKeyAccount);
  EXPECT_EQ(lookup.status, CredentialLookup::Status::kFailed);
  EXPECT_EQ(lookup.error, kLocked);

  // Start-up ends; no new key is saved over the old one.
  auto opened = open_encrypted_database(*store_, path, path.parent_path() / kKeyLockName);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), "Keychain unavailable: " + std::string(kLocked));

  auto removed = delete_credential(*store_, kDbKeyAccount);
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error(), "Could not remove from the system keychain: " + std::string(kLocked));

  // An account with no entry at all still reads as none and removes as success.
  EXPECT_EQ(lookup_credential(*store_, kClaudeKeyAccount).status,
            CredentialLookup::Status::kNoEntry);
  EXPECT_TRUE(delete_credential(*store_, kClaudeKeyAccount).ok());
}

}  // namespace
}  // namespace quorvane
