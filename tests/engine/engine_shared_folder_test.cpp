// Two test hosts on one data folder (`--data-dir` runs are not single-instance) running the
// engine setup together, against the stand-in release server, with the local model server
// stand-in as the engine. Both share the encrypted database, so both use the session's real
// keychain.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../db/db_fixture.h"
#include "../testhost/host_client.h"
#include "../testhost/host_process.h"
#include "common/files.h"
#include "engine/engine_folder.h"
#include "release_standin.h"

namespace quorvane {
namespace {

using testing::HostClient;
using testing::HostProcess;
using testing::HostReply;
using testing::ReleaseStandin;
using testing::TempDir;
namespace fs = std::filesystem;

const std::string kAssetPath = "/v0.31.1/ollama-linux-amd64.tar.zst";

class EngineSetupSharedFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
      GTEST_SKIP() << "no session bus (run inside scripts/with-session.sh)";
    }
  }

  // A host on the shared folder. Spawned on the test's own thread, which outlives it.
  std::unique_ptr<HostProcess> start_host() {
    return std::make_unique<HostProcess>(
        folder_.path(), /*memory_keychain=*/false,
        std::vector<std::string>{"--release-base", release_.base_url(), "--engine-probe-pause-ms",
                                 "100"},
        std::vector<std::string>{"OLLAMA_URL=http://" + address_});
  }

  // The archive's downloads so far.
  long downloads() const {
    const auto requests = release_.requests();
    return std::count(requests.begin(), requests.end(), kAssetPath);
  }

  void wait_for_downloads(long count) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (downloads() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GE(downloads(), count);
  }

  // After every host on the folder has ended: a new one finds the engine installed and
  // starts it from the folder.
  void expect_installed_after_a_restart() {
    auto host = start_host();
    EXPECT_EQ(HostClient(host->line()).ok("get_engine_status", "{}", 60), "started");
    EXPECT_EQ(host->terminate(SIGTERM), 0);
  }

  static std::string standin_archive() {
    return testing::build_engine_archive(testing::read_file_bytes(QUORVANE_OLLAMA_STANDIN));
  }

  // A download that takes two seconds or so, so the other host's setup comes while it runs,
  // with room to spare on a busy machine.
  static ReleaseStandin::Behaviour paced(std::string archive, std::size_t pieces,
                                         std::chrono::milliseconds pause) {
    ReleaseStandin::Behaviour behaviour{.archive = std::move(archive)};
    behaviour.chunk_size = behaviour.archive.size() / pieces + 1;
    behaviour.chunk_pause = pause;
    return behaviour;
  }

  TempDir folder_;
  ReleaseStandin release_{{}};
  const std::string address_ = "127.0.0.1:" + std::to_string(testing::unused_loopback_port());
};

// The second setup waits for the first, which one host or the other may be, and answers with
// its outcome: one download, one install, both answers well.
TEST_F(EngineSetupSharedFolder, TwoHostsSetUpTogetherWithOneDownload) {
  release_.set(paced(standin_archive(), 8, std::chrono::milliseconds(250)));
  auto first = start_host();
  auto second = start_host();
  const HostClient a(first->line()), b(second->line());

  std::vector<HostReply> replies(2);
  std::thread one([&] { replies[0] = a.invoke("run_engine_setup", "{}", 120); });
  wait_for_downloads(1);
  std::thread other([&] { replies[1] = b.invoke("run_engine_setup", "{}", 120); });
  one.join();
  other.join();
  for (const auto& reply : replies) {
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, "null");
  }
  EXPECT_EQ(downloads(), 1) << "the release is fetched once";
  // The waiting host's page goes on to pull the models from the engine the other started.
  EXPECT_EQ(b.ok("get_engine_status", "{}", 60), "alreadyRunning");

  EXPECT_EQ(first->terminate(SIGTERM), 0);
  EXPECT_EQ(second->terminate(SIGTERM), 0);
  expect_installed_after_a_restart();
}

// A setup that fails gives its error to the setup that waited for it, which downloads nothing.
TEST_F(EngineSetupSharedFolder, AWaitingSetupAnswersWithTheOthersError) {
  ReleaseStandin::Behaviour failing = paced(standin_archive(), 8, std::chrono::milliseconds(250));
  failing.uppercase_hash = true;
  release_.set(failing);
  auto first = start_host();
  auto second = start_host();
  const HostClient a(first->line()), b(second->line());

  std::string refused;
  std::thread one([&] { refused = a.refused("run_engine_setup", "{}", 120); });
  wait_for_downloads(1);
  EXPECT_EQ(b.refused("run_engine_setup", "{}", 120),
            "Downloaded file failed checksum verification \xE2\x80\x94 please retry.");
  one.join();
  EXPECT_EQ(refused, "Downloaded file failed checksum verification \xE2\x80\x94 please retry.");
  EXPECT_EQ(downloads(), 1);

  // Asked again, the second host runs a setup of its own.
  release_.set({.archive = standin_archive()});
  EXPECT_EQ(b.ok("run_engine_setup", "{}", 120), nullptr);
  EXPECT_EQ(downloads(), 2);
  EXPECT_EQ(first->terminate(SIGTERM), 0);
  EXPECT_EQ(second->terminate(SIGTERM), 0);
}

// A setup cut short mid-download, by a kill of its process or by that process's own exit,
// leaves no outcome behind: the setup that was waiting for it on the same folder runs its own,
// from the start, and completes. (An outcome of the exit would read "The application is
// closing." to a host that is not closing.)
class EngineSetupCutInSharedFolder : public EngineSetupSharedFolder,
                                     public ::testing::WithParamInterface<int> {};

TEST_P(EngineSetupCutInSharedFolder, FreesTheWayForTheWaitingSetup) {
  const int signal = GetParam();
  const std::string archive = standin_archive();
  release_.set(paced(archive, 30, std::chrono::seconds(2)));  // a minute's download
  auto cut_host = start_host();
  auto waiting = start_host();
  const HostClient a(cut_host->line()), b(waiting->line());

  std::thread cut([&] { (void)a.invoke("run_engine_setup", "{}", 120); });
  wait_for_downloads(1);
  HostReply reply;
  std::thread next([&] { reply = b.invoke("run_engine_setup", "{}", 120); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the second is waiting
  release_.set({.archive = archive});
  EXPECT_EQ(cut_host->terminate(signal), signal == SIGKILL ? -1 : 0);
  // The waiting setup may have finished and left its own since; none is the cut one's.
  const std::string left =
      read_regular_file(engine_setup_outcome_path(folder_.path() / "engine"), 64 * 1024)
          .value_or("");
  EXPECT_TRUE(left.empty() || left.ends_with("\nok")) << left;
  cut.join();
  next.join();

  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, "null");
  EXPECT_EQ(downloads(), 2) << "the waiting setup downloads afresh";
  EXPECT_FALSE(fs::exists(folder_.path() / "engine.unpacking"));
  EXPECT_EQ(waiting->terminate(SIGTERM), 0);
  expect_installed_after_a_restart();
}

INSTANTIATE_TEST_SUITE_P(Signal, EngineSetupCutInSharedFolder, ::testing::Values(SIGKILL, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& param) {
                           return param.param == SIGTERM ? "ByItsExit" : "ByAKill";
                         });

}  // namespace
}  // namespace quorvane
