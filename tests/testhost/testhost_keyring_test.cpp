// The test host on the session's real Secret Service (skipped outside the test session).
#include <gtest/gtest.h>

#include <cstdlib>

#include "host_process.h"

namespace quorvane::testing {
namespace {

TEST(TestHostKeyringTest, RunsOnTheSystemKeychain) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    GTEST_SKIP() << "no session bus (run inside scripts/with-session.sh)";
  }
  TempDir dir;
  HostProcess host(dir.path(), /*memory_keychain=*/false);
  ASSERT_EQ(host.line().rfind("listening http://127.0.0.1:", 0), 0u) << host.line();
  EXPECT_EQ(host.terminate(SIGTERM), 0);
}

}  // namespace
}  // namespace quorvane::testing
