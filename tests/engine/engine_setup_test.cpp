// The release download against the stand-in release server, in process: progress pacing and
// the transfer failures.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "../db/db_fixture.h"
#include "engine/engine_setup.h"
#include "release_standin.h"

namespace quorvane {
namespace {

using testing::ReleaseStandin;
using testing::TempDir;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr const char* kAsset = "ollama-linux-amd64.tar.zst";

struct Recorded {
  std::vector<EngineSetupProgress> events;
  EngineProgressSink sink() {
    return [this](const EngineSetupProgress& progress) { events.push_back(progress); };
  }
  std::vector<std::uint64_t> downloading() const {
    std::vector<std::uint64_t> counts;
    for (const auto& e : events) {
      if (e.stage == "downloading") counts.push_back(e.downloaded);
    }
    return counts;
  }
};

TEST(ReleaseDownload, AfterALongStallOneChunkGivesExactlyOneEvent) {
  // Three pieces: the first right after the head, the others 250 ms apart.
  ReleaseStandin::Behaviour behaviour{.archive =
                                          testing::build_engine_archive(std::string(30'000, 'e'))};
  behaviour.chunk_size = behaviour.archive.size() / 3 + 1;
  behaviour.chunk_pause = milliseconds(250);
  ReleaseStandin release(behaviour);
  TempDir dir;
  const fs::path engine = dir.path() / "engine";
  fs::create_directories(engine);
  Recorded recorded;
  auto result =
      download_engine_release(engine, {.release_base = release.base_url()}, recorded.sink());
  ASSERT_TRUE(result) << result.error();
  const std::uint64_t size = behaviour.archive.size();
  const std::uint64_t piece = behaviour.chunk_size;
  EXPECT_EQ(recorded.downloading(), (std::vector<std::uint64_t>{2 * piece, size, size}));
  ASSERT_EQ(recorded.events.size(), 5u);
  EXPECT_EQ(recorded.events[0].total, size);
  EXPECT_EQ(recorded.events[3].stage, "verifying");
  EXPECT_EQ(recorded.events[4].stage, "extracting");
  EXPECT_FALSE(fs::exists(engine / kAsset));
  EXPECT_TRUE(fs::exists(engine / "bin" / "ollama"));
  // Unpacked beside the folder and moved into its place: nothing else is left there.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(ReleaseDownload, TransferFailuresLeaveNoArchive) {
  TempDir dir;
  Recorded recorded;
  // Nothing listens: the request is never answered.
  ReleaseStandin::Behaviour behaviour{.archive = testing::build_engine_archive("#!/bin/sh\n")};
  const std::string closed_base =
      "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port());
  auto refused =
      download_engine_release(dir.path(), {.release_base = closed_base}, recorded.sink());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Download failed to start: error sending request for url (" +
                                 closed_base + "/v0.31.1/" + kAsset + ")");
  EXPECT_FALSE(fs::exists(dir.path() / kAsset));

  // A body slower than the limit: interrupted with part of it written, the partial archive
  // removed, no event at the end.
  behaviour.chunk_size = behaviour.archive.size() / 4 + 1;
  behaviour.chunk_pause = milliseconds(200);
  ReleaseStandin slow(behaviour);
  auto interrupted = download_engine_release(
      dir.path(), {.release_base = slow.base_url(), .limit = milliseconds(300)}, recorded.sink());
  ASSERT_FALSE(interrupted);
  EXPECT_TRUE(interrupted.error().starts_with("Download interrupted: ")) << interrupted.error();
  EXPECT_FALSE(fs::exists(dir.path() / kAsset));
  for (const auto& e : recorded.events) EXPECT_NE(e.stage, "verifying");

  // An archive longer than the limit ends the download before it fills the disk.
  ReleaseStandin big(behaviour);
  const std::uint64_t under = behaviour.archive.size() - 1;
  auto too_long = download_engine_release(
      dir.path(), {.release_base = big.base_url(), .archive_limit = under}, recorded.sink());
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "Download interrupted: the body is longer than the limit of " +
                                  std::to_string(under) + " bytes");
  EXPECT_FALSE(fs::exists(dir.path() / kAsset));
}

}  // namespace
}  // namespace quorvane
