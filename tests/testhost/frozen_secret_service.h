// A Secret Service that never answers, made from the session's real one: its process is
// stopped, so every call waits unanswered (as one stuck on an unlock prompt nobody sees); and
// a watch that sees the calls made to it, so a test knows when a command has reached the
// keychain instead of guessing a time. For exit tests of the test host and the window; needs
// the session bus of scripts/with-session.sh.
#pragma once

#include <gio/gio.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace quorvane::testing {

inline constexpr const char* kSecretServiceName = "org.freedesktop.secrets";

// The process that owns the Secret Service's name on the session bus; 0 when none.
inline pid_t secret_service_pid() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return 0;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", kSecretServiceName), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  g_object_unref(bus);
  if (reply == nullptr) return 0;
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return static_cast<pid_t>(pid);
}

// Stops the Secret Service's process for its lifetime, and lets it go on when the test
// ends, however it ends.
class FrozenSecretService {
 public:
  FrozenSecretService() : pid_(secret_service_pid()) {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
  }
  ~FrozenSecretService() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
  }
  FrozenSecretService(const FrozenSecretService&) = delete;
  FrozenSecretService& operator=(const FrozenSecretService&) = delete;

  // False when no process owns the Secret Service (nothing was stopped).
  bool frozen() const { return pid_ > 0; }

 private:
  pid_t pid_;
};

// Counts the method calls sent to the Secret Service from its construction on, by any process
// on the session bus: a connection of its own is made a bus monitor, to which the bus copies
// every method call. Calls are counted whether the service answers them or not (a frozen one
// does not).
class SecretServiceCalls {
 public:
  SecretServiceCalls() : seen_(std::make_shared<Seen>()) {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address == nullptr) {
      fail(error);
      return;
    }
    monitor_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (monitor_ == nullptr) {
      fail(error);
      return;
    }
    // A proxy addresses the service by its owner's unique name once it knows it.
    GVariant* owner = g_dbus_connection_call_sync(
        monitor_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetNameOwner", g_variant_new("(s)", kSecretServiceName), G_VARIANT_TYPE("(s)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (owner == nullptr) {
      fail(error);
      return;
    }
    const gchar* unique = nullptr;
    g_variant_get(owner, "(&s)", &unique);
    seen_->owner = unique;
    g_variant_unref(owner);
    // The filter's data is freed by GDBus once no filter call can still be using it.
    filter_ = g_dbus_connection_add_filter(
        monitor_, &SecretServiceCalls::filter, new std::shared_ptr<Seen>(seen_),
        [](gpointer data) { delete static_cast<std::shared_ptr<Seen>*>(data); });
    GVariantBuilder rules;
    g_variant_builder_init(&rules, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&rules, "s", "type='method_call'");
    GVariant* monitoring = g_dbus_connection_call_sync(
        monitor_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus.Monitoring", "BecomeMonitor", g_variant_new("(asu)", &rules, 0u),
        nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (monitoring == nullptr) {
      fail(error);
      return;
    }
    g_variant_unref(monitoring);
    watching_ = true;
  }
  ~SecretServiceCalls() {
    if (monitor_ == nullptr) return;
    if (filter_ != 0) g_dbus_connection_remove_filter(monitor_, filter_);
    g_dbus_connection_close_sync(monitor_, nullptr, nullptr);
    g_object_unref(monitor_);
  }
  SecretServiceCalls(const SecretServiceCalls&) = delete;
  SecretServiceCalls& operator=(const SecretServiceCalls&) = delete;

  // False when the bus refused the monitor (why() says what went wrong).
  bool watching() const { return watching_; }
  const std::string& why() const { return why_; }

  // The calls seen so far.
  int count() const {
    std::lock_guard lock(seen_->mutex);
    return seen_->calls;
  }
  // Waits until at least `n` calls have been seen; false when `limit` passes first.
  bool wait_for(int n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(seen_->mutex);
    return seen_->changed.wait_for(lock, limit, [&] { return seen_->calls >= n; });
  }

 private:
  struct Seen {
    std::string owner;  // set before the filter is added
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
  };

  // Runs on GDBus's worker thread. Method calls copied to the monitor are counted and dropped
  // (nothing here answers them); everything else (the replies to this connection's own calls)
  // goes on.
  static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                              gpointer data) {
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      return message;
    }
    Seen& seen = **static_cast<std::shared_ptr<Seen>*>(data);
    const gchar* destination = g_dbus_message_get_destination(message);
    if (destination != nullptr &&
        (g_strcmp0(destination, kSecretServiceName) == 0 || seen.owner == destination)) {
      std::lock_guard lock(seen.mutex);
      ++seen.calls;
      seen.changed.notify_all();
    }
    g_object_unref(message);
    return nullptr;
  }

  void fail(GError* error) {
    why_ = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
  }

  std::shared_ptr<Seen> seen_;
  GDBusConnection* monitor_ = nullptr;
  guint filter_ = 0;
  bool watching_ = false;
  std::string why_;
};

}  // namespace quorvane::testing
