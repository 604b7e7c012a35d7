// The test host on the session's real Secret Service (skipped outside the test session).
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <thread>

#include "frozen_secret_service.h"
#include "host_process.h"

namespace quorvane::testing {
namespace {

bool in_session() {
  return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr;
}

TEST(TestHostKeyringTest, RunsOnTheSystemKeychain) {
  if (!in_session()) GTEST_SKIP() << "no session bus (run inside scripts/with-session.sh)";
  TempDir dir;
  HostProcess host(dir.path(), /*memory_keychain=*/false);
  ASSERT_EQ(host.line().rfind("listening http://127.0.0.1:", 0), 0u) << host.line();
  EXPECT_EQ(host.terminate(SIGTERM), 0);
}

TEST(TestHostKeyringTest, AStopSignalEndsTheHostWhileAKeychainCallHangs) {
  if (!in_session()) GTEST_SKIP() << "no session bus (run inside scripts/with-session.sh)";
  TempDir dir;
  HostProcess host(dir.path(), /*memory_keychain=*/false);
  std::smatch match;
  static const std::regex kLine(R"(listening http://127\.0\.0\.1:(\d+) token=([0-9a-f]{32}))");
  const std::string line = host.line();
  ASSERT_TRUE(std::regex_match(line, match, kLine)) << line;
  FrozenSecretService frozen;
  ASSERT_TRUE(frozen.frozen()) << "no process owns org.freedesktop.secrets";
  SecretServiceCalls calls;
  ASSERT_TRUE(calls.watching()) << calls.why();
  // save_settings runs asynchronously and stores the key in the keychain, which now never
  // answers (its own limit is a minute).
  std::thread caller([port = std::stoi(match[1]), token = match[2].str()] {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(60, 0);
    client.Post("/invoke/save_settings", {{"Authorization", "Bearer " + token}},
                R"({"input":{"ollamaUrl":"http://127.0.0.1:11434","genModel":"g",)"
                R"("embedModel":"e","cloudEnabled":false,"cloudProvider":"anthropic",)"
                R"("claudeModel":"c","openaiModel":"o","googleModel":"gm",)"
                R"("claudeApiKey":"sk-ant-stuck"}})",
                "application/json");
  });
  ASSERT_TRUE(calls.wait_for(1, std::chrono::seconds(60)))
      << "the command never reached the keychain";

  // The exit's grace and its wait for the database lock take about 3 s; waiting for the
  // keychain call would take its minute.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(host.terminate(SIGTERM), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(host.next_line(std::chrono::seconds(1)), "exit handled, 1 command(s) still running");
  caller.join();  // answered (503) or cut off as the host ended
}

}  // namespace
}  // namespace quorvane::testing
