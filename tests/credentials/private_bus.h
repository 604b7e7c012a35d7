// A D-Bus session daemon of a test program's own, so that what the test does to the
// Secret Service on it never reaches the session's keyring or another test.
#pragma once

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace quorvane::testing {

struct PrivateBus {
  std::string address;  // empty when the daemon did not start
  int pid = 0;
};

// Starts the daemon and points DBUS_SESSION_BUS_ADDRESS at it (before GLib first connects).
inline PrivateBus start_private_bus() {
  PrivateBus bus;
  FILE* out = popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
  if (out == nullptr) return bus;
  char address[512] = {};
  char pid[32] = {};
  const bool read = fgets(address, sizeof address, out) && fgets(pid, sizeof pid, out);
  pclose(out);
  if (!read) return bus;
  address[strcspn(address, "\n")] = '\0';
  bus.address = address;
  bus.pid = std::atoi(pid);
  setenv("DBUS_SESSION_BUS_ADDRESS", address, 1);
  return bus;
}

inline void stop_private_bus(const PrivateBus& bus) {
  if (bus.pid > 0) kill(bus.pid, SIGTERM);
}

}  // namespace quorvane::testing
