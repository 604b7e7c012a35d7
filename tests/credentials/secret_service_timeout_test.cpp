// A Secret Service that never answers (as one waiting on an unlock prompt nobody sees):
// every keychain call must give up after its time limit with the user-facing texts, and
// start-up must end without making a key. Runs its own private D-Bus daemon, on which a
// stand-in owns "org.freedesktop.secrets" and silently drops every call.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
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

// Kept short so that each call gives up quickly; each test checks that it ends well under five
// seconds.
constexpr std::chrono::milliseconds kLimit{300};
constexpr std::string_view kTimedOut =
    "Couldn't access platform secure storage: the Secret Service did not answer in time";

// GDBus filter: an incoming method call is released and nullptr is returned, which drops it so no
// reply is ever sent. Every other message passes on unchanged.
GDBusMessage* drop_method_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                gpointer) {
  if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    g_object_unref(message);
    return nullptr;
  }
  return message;
}

class SilentSecretService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bus_ = testing::start_private_bus();
    ASSERT_FALSE(bus_.address.empty()) << "dbus-daemon did not start";
    // No display, so no unlock prompt can be shown.
    unsetenv("DISPLAY");

    GError* error = nullptr;
    // MESSAGE_BUS_CONNECTION makes this a normal bus client that can own a well-known name.
    stand_in_ = g_dbus_connection_new_for_address_sync(
        bus_.address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_NE(stand_in_, nullptr) << error->message;
    // Owning "org.freedesktop.secrets" sends every Secret Service call from the store to this
    // connection.
    GVariant* owned = g_dbus_connection_call_sync(
        stand_in_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 0u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    ASSERT_NE(owned, nullptr) << error->message;
    g_variant_unref(owned);
    // The filter is added after RequestName has been answered, so it only affects the store's
    // later calls.
    g_dbus_connection_add_filter(stand_in_, drop_method_calls, nullptr, nullptr);
  }

  static void TearDownTestSuite() {
    if (stand_in_ != nullptr) g_object_unref(stand_in_);
    testing::stop_private_bus(bus_);
  }

  template <class F>
  static auto timed(F&& call, std::chrono::milliseconds& took) {
    const auto start = std::chrono::steady_clock::now();
    auto result = call();
    took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
    return result;
  }

  // Each test gets a fresh store with the short limit kLimit.
  std::unique_ptr<CredentialStore> store_ = make_secret_service_store(kLimit);
  static inline GDBusConnection* stand_in_ = nullptr;
  static inline testing::PrivateBus bus_;
};

TEST_F(SilentSecretService, EveryCallGivesUpAtItsTimeLimit) {
  std::chrono::milliseconds took{};
  auto saved = timed([&] { return set_credential(*store_, kOpenaiKeyAccount, "sk"); }, took);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "Could not save to the system keychain: " + std::string(kTimedOut));
  // The save must wait at least the full limit before giving up, showing that the time limit is
  // what ends it.
  EXPECT_GE(took, kLimit);
  EXPECT_LT(took, std::chrono::seconds(5));

  auto removed = timed([&] { return delete_credential(*store_, kOpenaiKeyAccount); }, took);
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error(),
            "Could not remove from the system keychain: " + std::string(kTimedOut));
  EXPECT_LT(took, std::chrono::seconds(5));

  auto read = timed([&] { return lookup_credential(*store_, kOpenaiKeyAccount); }, took);
  // A lookup that times out is kFailed with the timeout text, never kNoEntry, so it is not taken
  // for a missing key.
  EXPECT_EQ(read.status, CredentialLookup::Status::kFailed);
  EXPECT_EQ(read.error, kTimedOut);
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST_F(SilentSecretService, StartUpEndsWithoutMakingAKey) {
  testing::TempDir dir;
  const auto path = dir.path() / "quorvane.db";
  auto opened = open_encrypted_database(*store_, path, path.parent_path() / kKeyLockName);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), "Keychain unavailable: " + std::string(kTimedOut));
  // The key lookup fails before the database file is created, so nothing is left on disk.
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace quorvane
