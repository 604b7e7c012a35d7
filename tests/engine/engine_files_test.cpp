// The engine folder, the checksum list, the digest and the archive unpacking, on real files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../db/db_fixture.h"
#include "engine/engine_folder.h"
#include "engine/engine_process.h"
#include "engine/release_files.h"
#include "release_standin.h"
#include "release_standin_layout.h"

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

// Statuses serialize as bare strings in lower camel case; EngineSetupProgress::at gives downloaded
// 0 and total 1, while a hand-built value keeps its total of 0.
TEST(EngineJson, StatusAndProgressForms) {
  EXPECT_EQ(serialize_engine_status(EngineStatus::AlreadyRunning).dump(), R"("alreadyRunning")");
  EXPECT_EQ(serialize_engine_status(EngineStatus::Started).dump(), R"("started")");
  EXPECT_EQ(serialize_engine_status(EngineStatus::NeedsDownload).dump(), R"("needsDownload")");
  EXPECT_EQ(serialize_engine_setup_progress({"downloading", 5, 0}).dump(),
            R"({"stage":"downloading","downloaded":5,"total":0})");
  EXPECT_EQ(serialize_engine_setup_progress(EngineSetupProgress::at("verifying")).dump(),
            R"({"stage":"verifying","downloaded":0,"total":1})");
}

// Resolving creates data/engine, and the executable check needs bin/ollama to be a regular file
// with an execute bit: a directory of that name or a 0644 file both fail.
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
  // The engine folder cannot be made under a plain file, so resolving gives an error.
  EXPECT_FALSE(resolve_engine_dir(dir.path() / "file"));
}

// The hash field comes back as written, with no length or case check, so a short value serves for
// these cases.
constexpr const char* kHash = "aaaa1111";
constexpr const char* kAsset = "ollama-linux-amd64.tar.zst";

// Lines follow sha256sum's form: hash, white space, optional stars, then the name. A leading
// folder such as ./dist/ and later fields are ignored. A suffix, upper case or a trailing slash
// stops a match, and the first matching line wins.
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
  // The expected text is the standard SHA-256 of empty input, in lower-case hex.
  EXPECT_EQ(*hash_file_sha256(dir.path() / "empty"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Larger than one 65,536-byte block, not a multiple of it.
  const std::string big(200'003, 'q');
  // 200,003 bytes are three full blocks of 65,536 and a final short read of 3,395.
  testing::write_bytes(dir.path() / "big", big);
  EXPECT_EQ(*hash_file_sha256(dir.path() / "big"), testing::sha256_hex(big));

  auto missing = hash_file_sha256(dir.path() / "missing");
  ASSERT_FALSE(missing);
  // The error is the system's text for the missing file, with no prefix.
  EXPECT_EQ(missing.error(), "No such file or directory");
}

// Each test gets a temporary folder holding the archive file, dest/engine as the target and dest
// beside it, where anything that escapes would show up.
class ExtractTest : public ::testing::Test {
 protected:
  // Writes the archive to a file beside the destination and unpacks it there.
  Result<void> extract(const std::string& bytes) {
    testing::write_bytes(dir_.path() / "archive", bytes);
    // The target exists before each unpacking, and repeated calls unpack over what is already
    // there.
    fs::create_directories(destination());
    return extract_engine_archive(dir_.path() / "archive", destination());
  }
  fs::path destination() const { return dir_.path() / "dest" / "engine"; }
  // Beside the engine folder: where an escaping entry would land.
  fs::path outside() const { return dir_.path() / "dest"; }

  // Every symbolic link in the engine folder that leads (or would lead) out of it.
  std::vector<std::string> links_out() const {
    std::vector<std::string> out;
    // The root is made canonical so the prefix comparison uses real paths, even if the temporary
    // folder sits behind a link.
    const fs::path root = fs::canonical(destination());
    for (const auto& item : fs::recursive_directory_iterator(destination())) {
      if (!item.is_symlink()) continue;
      // weakly_canonical follows the link but tolerates a missing target, so a dangling link that
      // points out is still caught.
      const fs::path target = fs::weakly_canonical(item.path());
      const auto [end, unused] =
          std::mismatch(root.begin(), root.end(), target.begin(), target.end());
      // The link leads out when the root is not a full prefix of its resolved path.
      if (end != root.end()) out.push_back(item.path().string() + " -> " + target.string());
    }
    return out;
  }

  TempDir dir_;
};

TEST_F(ExtractTest, UnpacksTheReleaseWithItsLinksAndModesAndAgainOverIt) {
  const std::string archive = testing::build_engine_archive("#!/bin/sh\nexit 0\n");
  // The second round unpacks over the files and links left by the first, so existing entries must
  // be replaced.
  for (const char* round : {"first", "second, over the links of the first"}) {
    SCOPED_TRACE(round);
    auto result = extract(archive);
    ASSERT_TRUE(result) << result.error();
    const fs::path executable = destination() / "bin" / "ollama";
    EXPECT_EQ(testing::read_file_bytes(executable), "#!/bin/sh\nexit 0\n");
    EXPECT_EQ(fs::status(executable).permissions(), static_cast<fs::perms>(0755));
    EXPECT_TRUE(is_engine_executable(destination()));

    const fs::path lib = destination() / "lib" / "ollama";
    EXPECT_EQ(fs::read_symlink(lib / "libggml-base.so"), "libggml-base.so.0");
    EXPECT_EQ(fs::read_symlink(lib / "libggml-base.so.0"), "libggml-base.so.0.0.0");
    EXPECT_EQ(fs::read_symlink(lib / "cuda_v12" / "libcublas.so.12"), "libcublas.so.12.8.4.1");
    EXPECT_EQ(testing::read_file_bytes(lib / "cuda_v12" / "libggml-base.so"), "ggml base");
    // A hard link in the archive becomes a second name for the same file, giving a link count of
    // 2.
    EXPECT_TRUE(fs::equivalent(lib / "libggml-cpu-haswell.so", lib / "libggml-cpu-x64.so"));
    EXPECT_EQ(fs::hard_link_count(lib / "libggml-cpu-x64.so"), 2u);
    for (const auto library : testing::kEngineLibraries) {
      EXPECT_TRUE(fs::is_regular_file(destination() / library)) << library;
    }
    EXPECT_EQ(fs::status(lib / "libggml-base.so").permissions(), static_cast<fs::perms>(0644));
    EXPECT_TRUE(links_out().empty());
  }
}

// Modes are clamped: group and other write bits, setuid, setgid and sticky are dropped, so 0777,
// 06777 and 01777 all become 0755. A directory with mode 0 gets 0700 so it can still be entered,
// while a file with 0 stays 0. The "." and "./" entries leave the folder's 0750 alone.
TEST_F(ExtractTest, NothingIsLeftWritableByOthersAndTheFolderKeepsItsMode) {
  using Kind = ArchiveEntry::Kind;
  fs::create_directories(destination());
  ::chmod(destination().c_str(), 0750);
  ASSERT_TRUE(extract(testing::build_tar_zst({
      {".", "", 0, Kind::Directory},
      {"./", "", 0777, Kind::Directory},
      {"bin", "", 0777, Kind::Directory},
      {"bin/ollama", "#!/bin/sh\n", 0777, Kind::File},
      {"bin/setuid", "x", 06777, Kind::File},
      {"locked", "", 0, Kind::Directory},
      {"locked/file", "x", 0, Kind::File},
      {"sticky", "", 01777, Kind::Directory},
  })));
  EXPECT_EQ(fs::status(destination()).permissions(), static_cast<fs::perms>(0750));
  const struct {
    const char* path;
    unsigned mode;
  } expected[] = {
      {"bin", 0755},    {"bin/ollama", 0755}, {"bin/setuid", 0755},
      {"locked", 0700}, {"locked/file", 0},   {"sticky", 0755},
  };
  for (const auto& e : expected) {
    EXPECT_EQ(fs::status(destination() / e.path).permissions(), static_cast<fs::perms>(e.mode))
        << e.path;
  }
  // And a second unpacking over the locked folder still works.
  auto again = extract(testing::build_tar_zst({{"locked/file", "y", 0644, Kind::File}}));
  // The second unpacking writes into the 0700 folder, and the mode-0 file left there must not
  // block its new contents.
  EXPECT_TRUE(again) << again.error();
}

TEST_F(ExtractTest, ARunningEngineIsReplaced) {
  // The local model server stand-in serves until it is killed.
  ASSERT_TRUE(
      extract(testing::build_engine_archive(testing::read_file_bytes(QUORVANE_OLLAMA_STANDIN))));
  // Port 0 lets the system choose a free port.
  auto running = EngineProcess::spawn(destination() / "bin" / "ollama", "127.0.0.1:0");
  ASSERT_TRUE(running) << running.error();
  // A short pause lets the process start before its state is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Still running (not a zombie) while its file is replaced.
  const std::string stat =
      testing::read_file_bytes("/proc/" + std::to_string(running->pid()) + "/stat");
  // A Z state in /proc/<pid>/stat would mean the process had already exited.
  ASSERT_EQ(stat.find(") Z "), std::string::npos) << stat;
  // A busy executable cannot be opened for writing; a repeated setup must still unpack.
  auto again = extract(testing::build_engine_archive("#!/bin/sh\n"));
  EXPECT_TRUE(again) << again.error();
  EXPECT_EQ(testing::read_file_bytes(destination() / "bin" / "ollama"), "#!/bin/sh\n");
}

// For each library, unpack in full, remove that one file and run the server: it must exit with
// 127, not run until timeout ends it with 124.
TEST_F(ExtractTest, TheStandinEngineRefusesToStartWithoutEachOfItsLibraries) {
  const std::string archive =
      testing::build_engine_archive(testing::read_file_bytes(QUORVANE_OLLAMA_STANDIN));
  for (const auto library : testing::kEngineLibraries) {
    // Each round's unpacking restores the library removed in the round before.
    ASSERT_TRUE(extract(archive));
    fs::remove(destination() / library);
    // A stand-in that started anyway would serve until the time limit (status 124).
    const std::string command = "OLLAMA_HOST=127.0.0.1:0 timeout 20 '" +
                                (destination() / "bin" / "ollama").string() +
                                "' serve >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    EXPECT_EQ(WEXITSTATUS(status), 127) << library;
  }
}

// Each case adds entries to a valid release archive. The unpacking must fail with the case's text,
// leave no file beside the engine folder, add no hard link to the secret file and leave no link
// pointing out.
TEST_F(ExtractTest, EntriesAndLinksThatLeaveTheFolderAreRefused) {
  using Kind = ArchiveEntry::Kind;
  const fs::path escaped = outside() / "x";
  const fs::path secret = outside() / "secret";
  const struct {
    std::vector<ArchiveEntry> extra;
    std::string error;
  } cases[] = {
      {{{"../x", "escaped", 0644, Kind::File}}, "Path contains '..'"},
      {{{"bin/../../x", "escaped", 0644, Kind::File}}, "Path contains '..'"},
      {{{escaped.string(), "escaped", 0644, Kind::File}}, "Path is absolute"},
      {{{"out", outside().string(), 0777, Kind::Symlink}, {"out/x", "escaped", 0644, Kind::File}},
       "Link target is absolute: out -> " + outside().string()},
      {{{"lib/up", "../..", 0777, Kind::Symlink}, {"lib/up/x", "escaped", 0644, Kind::File}},
       "Link target leaves the folder: lib/up -> ../.."},
      {{{"lib/ollama/cuda_v12/up", "../../../../x", 0777, Kind::Symlink}},
       "Link target leaves the folder: lib/ollama/cuda_v12/up -> ../../../../x"},
      // Lexically inside, but "ollama" could be a link to a deeper folder.
      {{{"lib/b", "ollama/../../..", 0777, Kind::Symlink}},
       "Link target leaves the folder: lib/b -> ollama/../../.."},
      // Within the count of its folder's depth, but "b" climbs itself, so "b/.." climbs
      // twice: a/c would lead to the folder above the engine folder.
      {{{"a/b", "..", 0777, Kind::Symlink}, {"a/c", "b/..", 0777, Kind::Symlink}},
       "Link target leaves the folder: a/c -> b/.."},
      {{{"bin/secret", "../secret", 0644, Kind::HardLink}},
       "Link target leaves the folder: bin/secret -> ../secret"},
      {{{"bin/secret", secret.string(), 0644, Kind::HardLink}},
       "Link target is absolute: bin/secret -> " + secret.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Each case starts from an empty engine folder, so links from a failed case do not carry over.
    fs::remove_all(destination());
    fs::create_directories(outside());
    testing::write_bytes(secret, "secret");
    auto result = extract(testing::build_engine_archive("#!/bin/sh\n", c.extra));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Zip extraction failed: " + c.error);
    EXPECT_FALSE(fs::exists(escaped));
    // A link count of 1 shows that no hard link to the secret file was made.
    EXPECT_EQ(fs::hard_link_count(secret), 1u);
    EXPECT_EQ(links_out(), std::vector<std::string>{});
  }
}

// Links already present or added by the archive must be replaced by a real folder or file when an
// entry lands on or below them, so nothing is written through a link.
TEST_F(ExtractTest, AnEntryBelowOrOnALinkReplacesTheLinkItself) {
  using Kind = ArchiveEntry::Kind;
  // Links left in the folder (as if by an earlier unpacking) that point out of it.
  fs::create_directories(destination() / "bin");
  testing::write_bytes(outside() / "victim", "untouched");
  fs::create_directory_symlink(outside(), destination() / "out");
  fs::create_symlink(outside() / "victim", destination() / "bin" / "ollama");
  auto result = extract(testing::build_engine_archive(
      "#!/bin/sh\n", {{"out/x", "inside", 0644, Kind::File},
                      // The archive's own link inside, then an entry below it.
                      {"lib/alias", "ollama", 0777, Kind::Symlink},
                      {"lib/alias/x", "inside", 0644, Kind::File}}));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(testing::read_file_bytes(outside() / "victim"), "untouched");
  EXPECT_FALSE(fs::exists(outside() / "x"));
  EXPECT_FALSE(fs::is_symlink(destination() / "out"));
  EXPECT_EQ(testing::read_file_bytes(destination() / "out" / "x"), "inside");
  EXPECT_FALSE(fs::is_symlink(destination() / "bin" / "ollama"));
  EXPECT_EQ(testing::read_file_bytes(destination() / "bin" / "ollama"), "#!/bin/sh\n");
  EXPECT_FALSE(fs::is_symlink(destination() / "lib" / "alias"));
  // The entry below lib/alias lands in a new lib/alias folder, not in the folder the link named.
  EXPECT_FALSE(fs::exists(destination() / "lib" / "ollama" / "x"));
}

// Two 600-byte files make 1,200 bytes, and with bin there are three entries; both limits are
// inclusive, so 1,200 and 3 pass and one less fails.
TEST_F(ExtractTest, TheArchiveIsUnpackedWithinItsLimits) {
  using Kind = ArchiveEntry::Kind;
  testing::write_bytes(dir_.path() / "archive",
                       testing::build_tar_zst({
                           {"bin", "", 0755, Kind::Directory},
                           {"bin/a", std::string(600, 'a'), 0644, Kind::File},
                           {"bin/b", std::string(600, 'b'), 0644, Kind::File},
                       }));
  fs::create_directories(destination());
  const auto unpack = [&](ExtractionLimits limits) {
    return extract_engine_archive(dir_.path() / "archive", destination(), limits);
  };
  EXPECT_TRUE(unpack({.bytes = 1200, .entries = 3}));
  EXPECT_EQ(unpack({.bytes = 1199, .entries = 3}).error(),
            "Zip extraction failed: the archive unpacks to more than 1199 bytes");
  EXPECT_EQ(unpack({.bytes = 1200, .entries = 2}).error(),
            "Zip extraction failed: the archive holds more than 2 entries");
}

// A missing archive gives the file error, and text that is no archive gives a nonempty error;
// neither carries the prefix, which marks only failures during unpacking.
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
