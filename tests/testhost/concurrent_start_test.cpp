// Test hosts started at once as real processes on the session's real keychain, as a user who
// keeps one data folder per client may start two windows at login (`--data-dir` runs are not
// single-instance). The database key is the user's, shared by every folder, so first starts
// at once must all use the one key that is stored; and starts on one folder take turns, so a
// plain database is migrated once and the seed runs once.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "credentials/secret_service_store.h"
#include "db/statements.h"
#include "host_client.h"
#include "host_process.h"
#include "host_restart.h"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;

class ConcurrentStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
      GTEST_SKIP() << "no session bus (run inside scripts/with-session.sh)";
    }
  }

  // Hosts on `folders` (one each; a folder may be named twice), all spawned at once; each
  // entry is null when that host did not come up (its reason is on standard error).
  static std::vector<std::unique_ptr<HostProcess>> start_at_once(
      const std::vector<fs::path>& folders) {
    std::vector<std::unique_ptr<HostProcess>> hosts;
    for (std::size_t i = 0; i < folders.size(); ++i) {
      // Every other one without a runtime directory: the locks must not depend on one.
      const std::vector<std::string> env =
          i % 2 == 0 ? std::vector<std::string>{"XDG_RUNTIME_DIR="} : std::vector<std::string>{};
      hosts.push_back(std::make_unique<HostProcess>(folders[i], /*memory_keychain=*/false,
                                                    std::vector<std::string>{}, env));
    }
    for (auto& host : hosts) {
      if (host->line().rfind("listening ", 0) != 0) host.reset();
    }
    return hosts;
  }

  // Each running host writes a matter named after its place; all then stop by the exit signal.
  static void write_and_stop(std::vector<std::unique_ptr<HostProcess>>& hosts) {
    for (std::size_t i = 0; i < hosts.size(); ++i) {
      if (!hosts[i]) continue;
      HostClient(hosts[i]->line())
          .ok("create_matter", Json({{"name", "Written by " + std::to_string(i)}}).dump());
    }
    for (auto& host : hosts) {
      if (host) {
        EXPECT_EQ(host->terminate(SIGTERM), 0);
      }
    }
  }

  static void forget_database_key() {
    auto keychain = make_secret_service_store();
    ASSERT_TRUE(delete_credential(*keychain, kDbKeyAccount));
  }
};

std::size_t count(const std::vector<std::string>& names, const std::string& name) {
  return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
}

// Three fresh folders and a fourth started twice, five first starts at once with no key
// stored, round after round: after a restart every folder opens and holds what was written.
TEST_F(ConcurrentStartTest, FirstStartsAtOnceAllUseTheOneStoredKey) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    forget_database_key();
    TempDir a, b, c, shared;
    const std::vector<fs::path> folders = {a.path(), b.path(), c.path(), shared.path(),
                                           shared.path()};
    auto hosts = start_at_once(folders);
    for (std::size_t i = 0; i < hosts.size(); ++i) {
      EXPECT_NE(hosts[i], nullptr) << "host " << i << " did not start";
    }
    write_and_stop(hosts);

    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(count(matters_after_restart(folders[i]), "Written by " + std::to_string(i)), 1u)
          << folders[i];
    }
    const auto on_shared = matters_after_restart(shared.path());
    EXPECT_EQ(count(on_shared, "Written by 3"), 1u);
    EXPECT_EQ(count(on_shared, "Written by 4"), 1u);
    EXPECT_EQ(on_shared.size(), 5u) << "the demo matters are seeded once";
  }
}

// Two starts at once on a folder that holds an older plain database: one migrates it, the
// other waits and opens the encrypted result.
TEST_F(ConcurrentStartTest, TwoStartsOnAPlainDatabaseBothComeUpAndLoseNothing) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir folder;
    {
      auto plain = Connection::open(folder.path() / "quorvane.db");
      ASSERT_TRUE(plain);
      ASSERT_TRUE(apply_schema(*plain));
      for (const char* name : {"Plain one", "Plain two"}) ASSERT_TRUE(insert_matter(*plain, name));
    }
    auto hosts = start_at_once({folder.path(), folder.path()});
    EXPECT_NE(hosts[0], nullptr);
    EXPECT_NE(hosts[1], nullptr);
    write_and_stop(hosts);

    const auto names = matters_after_restart(folder.path());
    for (const char* name : {"Plain one", "Plain two", "Written by 0", "Written by 1"}) {
      EXPECT_EQ(count(names, name), 1u) << name;
    }
    EXPECT_TRUE(fs::exists(folder.path() / "quorvane.db.pre-encryption-backup"));
  }
}

}  // namespace
}  // namespace quorvane::testing
