// A start that turns an older plain database into an encrypted one, killed (SIGKILL) right
// after each of its file steps in turn: the next start must show every matter, never a new
// empty database with the demo matters. The kill comes from quorvane-kill-at-file-step, loaded
// into a real test host; the key lives in the session's real keychain, so it outlives the
// host that was killed. Run once as is and once on what a file system without hard links
// allows (link(2) refused), where the plain file is moved aside by name.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "db/statements.h"
#include "host_process.h"
#include "host_restart.h"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kMatters = 12;

class MigrationCrashTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
      GTEST_SKIP() << "no session bus (run inside scripts/with-session.sh)";
    }
  }
};

// A plain database as an older version left it: matters with a document, a passage and a
// question each. Returns the matters' names, sorted.
std::vector<std::string> make_plain_database(const fs::path& path) {
  const Connection db = must(Connection::open(path));
  must(db.execute_batch("PRAGMA journal_mode=WAL"));
  must(apply_schema(db));
  std::vector<std::string> names;
  for (int i = 1; i <= kMatters; ++i) {
    names.push_back("Matter " + std::to_string(100 + i));
    const Matter m = must(insert_matter(db, names.back()));
    const Document d = must(insert_document(db, m.id, "lease.pdf", "/docs/lease.pdf"));
    must(insert_chunk(db, d.id, m.id, 1, std::string(800, 'p'), std::vector<float>(64, 0.5f)));
    must(insert_message(db, m.id, "user", "What is the rent?", {}));
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string listing(const fs::path& folder) {
  std::string names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names += " " + entry.path().filename().string();
  }
  return names;
}

TEST_P(MigrationCrashTest, KilledAfterAnyFileStepTheNextStartShowsEveryMatter) {
  const bool links_refused = GetParam();
  TempDir work;
  const fs::path plain = work.path() / "plain.db";
  const std::vector<std::string> expected = make_plain_database(plain);
  // The sanitizers' runtime must come first among a program's libraries, unless told that
  // the preloaded library is fine.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string asan_options = std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                                   (asan != nullptr && *asan != 0 ? ":" : "") +
                                   "verify_asan_link_order=0";

  int killed_runs = 0;
  for (int step = 1;; ++step) {
    ASSERT_LE(step, 200) << "the start never came up";
    TempDir folder;
    fs::copy_file(plain, folder.path() / "quorvane.db");
    std::vector<std::string> env = {
        "LD_PRELOAD=" QUORVANE_KILL_AT_FILE_STEP, "QUORVANE_KILL_UNDER=" + folder.path().string(),
        "QUORVANE_KILL_AT_STEP=" + std::to_string(step),
        "QUORVANE_FILE_STEP_TRACE=" + (work.path() / "steps").string(), asan_options};
    if (links_refused) env.emplace_back("QUORVANE_REFUSE_LINKS=1");
    fs::remove(work.path() / "steps");
    bool came_up = false;
    {
      HostProcess host(folder.path(), /*memory_keychain=*/false, {}, env);
      came_up = host.line().rfind("listening ", 0) == 0;
      if (came_up) {
        // Every step of the start was taken; the exit's own steps may still meet the kill.
        (void)host.terminate(SIGTERM);
      } else {
        EXPECT_EQ(host.terminate(SIGKILL), -1) << "the host ended by itself at step " << step;
        ++killed_runs;
      }
    }
    const auto steps = read_bytes(work.path() / "steps");
    SCOPED_TRACE("killed before file step " + std::to_string(step) + ", leaving" +
                 listing(folder.path()) + "; the steps:\n" +
                 std::string(steps.begin(), steps.end()));
    auto names = matters_after_restart(folder.path());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, expected);
    EXPECT_TRUE(fs::exists(folder.path() / "quorvane.db.pre-encryption-backup"));
    EXPECT_FALSE(fs::exists(folder.path() / "quorvane.db.migrating-tmp"));
    if (came_up || ::testing::Test::HasFailure()) break;  // one trace of a failure says enough
  }
  // The copy is built and checked, the backup made and the copy moved in: a run that saw
  // fewer steps did not load the library.
  EXPECT_GE(killed_runs, 4);
}

INSTANTIATE_TEST_SUITE_P(HardLinks, MigrationCrashTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "Refused" : "Made";
                         });

}  // namespace
}  // namespace quorvane::testing
