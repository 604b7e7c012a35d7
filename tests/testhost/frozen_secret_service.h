// A Secret Service that never answers, made from the session's real one: its process is
// stopped, so every call waits unanswered (as one stuck on an unlock prompt nobody sees).
// For exit tests of the test host and the window; needs the session bus of
// scripts/with-session.sh.
#pragma once

#include <gio/gio.h>
#include <signal.h>
#include <sys/types.h>

namespace quorvane::testing {

// The process that owns the Secret Service's name on the session bus; 0 when none.
inline pid_t secret_service_pid() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return 0;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", "org.freedesktop.secrets"),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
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

}  // namespace quorvane::testing
