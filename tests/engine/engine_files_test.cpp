// The engine folder, the checksum list, the digest and the archive unpacking, on real files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "../db/db_fixture.h"
#include "engine/engine_folder.h"
#include "engine/engine_process.h"
#include "engine/release_files.h"
#include "release_standin.h"

namespace quorvane {
namespace {

using testing::ArchiveEntry;
using testing::TempDir;
namespace fs = std::filesystem;

TEST(ListenAddress, RemovesOnlyLeadingLowerCaseSchemesHttpFirst) {
  const struct {
    const char* url;
    const char* address;
  } cases[] = {
      {"http://127.0.0.1:11434", "127.0.0.1:11434"},
      {"https://localhost:8080", "localhost:8080"},
      {"http://127.0.0.1:11434/", "127.0.0.1:11434/"},
      {"127.0.0.1:11434", "127.0.0.1:11434"},
      {"HTTP://127.0.0.1:11434", "HTTP://127.0.0.1:11434"},
      {"http://http://host:1", "host:1"},
      {"https://http://host:1", "http://host:1"},
      {"http://https://host:1/api", "host:1/api"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(derive_listen_address(c.url), c.address) << c.url;
}

TEST(EngineJson, StatusAndProgressForms) {
  EXPECT_EQ(serialize_engine_status(EngineStatus::AlreadyRunning).dump(), R"("alreadyRunning")");
  EXPECT_EQ(serialize_engine_status(EngineStatus::Started).dump(), R"("started")");
  EXPECT_EQ(serialize_engine_status(EngineStatus::NeedsDownload).dump(), R"("needsDownload")");
  EXPECT_EQ(serialize_engine_setup_progress({"downloading", 5, 0}).dump(),
            R"({"stage":"downloading","downloaded":5,"total":0})");
  EXPECT_EQ(serialize_engine_setup_progress(EngineSetupProgress::at("verifying")).dump(),
            R"({"stage":"verifying","downloaded":0,"total":1})");
}

TEST(EngineFolder, CreatedOnResolveAndExecutableMustBeAnExecutableFile) {
  TempDir dir;
  auto engine = resolve_engine_dir(dir.path() / "data");
  ASSERT_TRUE(engine) << engine.error();
  EXPECT_TRUE(fs::is_directory(dir.path() / "data" / "engine"));
  EXPECT_FALSE(is_engine_executable(*engine));

  fs::create_directories(*engine / "bin" / "ollama");  // a directory of that name
  EXPECT_FALSE(is_engine_executable(*engine));
  fs::remove(*engine / "bin" / "ollama");
  testing::write_bytes(*engine / "bin" / "ollama", "#!/bin/sh\n");
  ::chmod((*engine / "bin" / "ollama").c_str(), 0644);
  EXPECT_FALSE(is_engine_executable(*engine)) << "no execute bit";
  ::chmod((*engine / "bin" / "ollama").c_str(), 0755);
  EXPECT_TRUE(is_engine_executable(*engine));

  // A file standing where the data directory's folder should be.
  testing::write_bytes(dir.path() / "file", "x");
  EXPECT_FALSE(resolve_engine_dir(dir.path() / "file"));
}

constexpr const char* kHash = "aaaa1111";
constexpr const char* kAsset = "ollama-linux-amd64.tar.zst";

TEST(ReleaseChecksum, FindsTheAssetsLineAsSha256sumWritesIt) {
  const struct {
    std::string list;
    std::optional<std::string> hash;
  } cases[] = {
      {std::string(kHash) + "  " + kAsset + "\n", kHash},
      {std::string(kHash) + " *" + kAsset + "\n", kHash},
      {std::string(kHash) + " ***" + kAsset, kHash},  // last line without a line feed
      {std::string(kHash) + "  ./dist/" + kAsset + "\r\n", kHash},
      {std::string(kHash) + "\t" + kAsset + "  trailing fields\n", kHash},
      {std::string("\xE2\x80\x83") + kHash + "\xC2\xA0" + kAsset + "\n", kHash},  // Unicode spaces
      {std::string("ABCDEF  ") + kAsset + "\n", "ABCDEF"},                        // no case change
      {std::string(kHash) + "  " + kAsset + ".sig\n", std::nullopt},
      {std::string(kHash) + "  OLLAMA-LINUX-AMD64.TAR.ZST\n", std::nullopt},
      {std::string(kHash) + "  " + kAsset + "/\n", std::nullopt},
      {std::string(kHash) + "\n" + kAsset + "\n", std::nullopt},  // hash-only lines skipped
      {"<html><body>Not Found</body></html>", std::nullopt},
      {"", std::nullopt},
      {std::string("first  ") + kAsset + "\nsecond  " + kAsset + "\n", "first"},
      {std::string("zzz  other.zip\n") + kHash + "  " + kAsset + "\n", kHash},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_release_checksum(c.list, kAsset), c.hash) << c.list;
  }
}

TEST(ReleaseChecksum, Sha256OfFilesInLowerCaseHex) {
  TempDir dir;
  testing::write_bytes(dir.path() / "empty", "");
  EXPECT_EQ(*hash_file_sha256(dir.path() / "empty"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Larger than one 65,536-byte block, not a multiple of it.
  const std::string big(200'003, 'q');
  testing::write_bytes(dir.path() / "big", big);
  EXPECT_EQ(*hash_file_sha256(dir.path() / "big"), testing::sha256_hex(big));

  auto missing = hash_file_sha256(dir.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}

class ExtractTest : public ::testing::Test {
 protected:
  // Writes the archive to a file beside the destination and unpacks it there.
  Result<void> extract(const std::string& bytes) {
    testing::write_bytes(dir_.path() / "archive", bytes);
    fs::create_directories(destination());
    return extract_engine_archive(dir_.path() / "archive", destination());
  }
  fs::path destination() const { return dir_.path() / "dest" / "engine"; }

  TempDir dir_;
};

TEST_F(ExtractTest, UnpacksTheReleaseWithItsModes) {
  ASSERT_TRUE(extract(testing::build_engine_archive("#!/bin/sh\nexit 0\n")));
  const fs::path executable = destination() / "bin" / "ollama";
  EXPECT_EQ(testing::read_file_bytes(executable), "#!/bin/sh\nexit 0\n");
  EXPECT_TRUE(is_engine_executable(destination()));
  const auto library = fs::status(destination() / "lib" / "ollama" / "libggml-base.so");
  EXPECT_EQ(library.permissions(), static_cast<fs::perms>(0644));
  EXPECT_EQ(fs::status(executable).permissions(), static_cast<fs::perms>(0755));

  // Unpacking again replaces what is there; a set-user-id bit is not kept.
  ASSERT_TRUE(extract(testing::build_tar_zst({{"bin/ollama", "#!/bin/sh\nexit 1\n", 04755}})));
  EXPECT_EQ(testing::read_file_bytes(executable), "#!/bin/sh\nexit 1\n");
  EXPECT_EQ(fs::status(executable).permissions(), static_cast<fs::perms>(0755));
}

TEST_F(ExtractTest, ARunningEngineIsReplaced) {
  // The local model server stand-in serves until it is killed.
  ASSERT_TRUE(
      extract(testing::build_engine_archive(testing::read_file_bytes(QUORVANE_OLLAMA_STANDIN))));
  auto running = EngineProcess::spawn(destination() / "bin" / "ollama", "127.0.0.1:0");
  ASSERT_TRUE(running) << running.error();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Still running (not a zombie) while its file is replaced.
  const std::string stat =
      testing::read_file_bytes("/proc/" + std::to_string(running->pid()) + "/stat");
  ASSERT_EQ(stat.find(") Z "), std::string::npos) << stat;
  // A busy executable cannot be opened for writing; a repeated setup must still unpack.
  auto again = extract(testing::build_engine_archive("#!/bin/sh\n"));
  EXPECT_TRUE(again) << again.error();
  EXPECT_EQ(testing::read_file_bytes(destination() / "bin" / "ollama"), "#!/bin/sh\n");
}

TEST_F(ExtractTest, EntriesThatLeaveTheFolderAreRefused) {
  using Kind = ArchiveEntry::Kind;
  const fs::path outside = dir_.path() / "dest" / "x";
  const struct {
    std::vector<ArchiveEntry> extra;
    const char* error;
  } cases[] = {
      {{{"../x", "escaped", 0644, Kind::File}}, "Zip extraction failed: Path contains '..'"},
      {{{"bin/../../x", "escaped", 0644, Kind::File}}, "Zip extraction failed: Path contains '..'"},
      {{{outside.string(), "escaped", 0644, Kind::File}},
       "Zip extraction failed: Path is absolute"},
  };
  for (const auto& c : cases) {
    auto result = extract(testing::build_engine_archive("#!/bin/sh\n", c.extra));
    ASSERT_FALSE(result) << c.error;
    EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
    EXPECT_FALSE(fs::exists(outside)) << c.error;
  }
}

TEST_F(ExtractTest, NothingIsWrittenThroughASymlink) {
  using Kind = ArchiveEntry::Kind;
  const fs::path outside = dir_.path() / "dest" / "x";
  // The archive's own link pointing out is skipped, so its file lands inside.
  ASSERT_TRUE(extract(testing::build_engine_archive(
      "#!/bin/sh\n", {{"out", dir_.path().string() + "/dest", 0777, Kind::Symlink},
                      {"out/x", "inside", 0644, Kind::File}})));
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_EQ(testing::read_file_bytes(destination() / "out" / "x"), "inside");

  // A link already in the folder is not followed either.
  fs::remove_all(destination() / "out");
  fs::create_directory_symlink(dir_.path() / "dest", destination() / "out");
  auto result = extract(
      testing::build_engine_archive("#!/bin/sh\n", {{"out/x", "escaped", 0644, Kind::File}}));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Zip extraction failed: Cannot extract through symlink"))
      << result.error();
  EXPECT_FALSE(fs::exists(outside));
}

TEST_F(ExtractTest, SymlinksAreSkipped) {
  using Kind = ArchiveEntry::Kind;
  ASSERT_TRUE(extract(testing::build_engine_archive(
      "#!/bin/sh\n", {{"lib/ollama/libcuda.so", "libggml-base.so", 0777, Kind::Symlink},
                      {"etc-link", "/etc", 0777, Kind::Symlink}})));
  EXPECT_FALSE(fs::exists(fs::symlink_status(destination() / "lib/ollama/libcuda.so")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(destination() / "etc-link")));
  EXPECT_TRUE(is_engine_executable(destination()));
}

TEST_F(ExtractTest, UnreadableInputsGiveTheirOwnTexts) {
  EXPECT_EQ(extract_engine_archive(dir_.path() / "missing", dir_.path()).error(),
            "No such file or directory");
  auto not_archive = extract("this is no archive at all, just text");
  ASSERT_FALSE(not_archive);
  EXPECT_FALSE(not_archive.error().starts_with("Zip extraction failed: ")) << not_archive.error();
  EXPECT_FALSE(not_archive.error().empty());
}

}  // namespace
}  // namespace quorvane
