#include "common/files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace quorvane {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  FilesTest() {
    std::string pattern = (fs::temp_directory_path() / "quorvane-files-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
  }
  ~FilesTest() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  void put(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  std::string get(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // Only the named files, no leftover temporary file.
  std::size_t entries() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {}));
  }
  fs::path dir_;
};

TEST_F(FilesTest, ReadsARegularFileWhole) {
  std::string bytes(200'000, 'x');
  bytes[0] = '\0';
  put(dir_ / "a.bin", bytes);
  auto read = read_regular_file(dir_ / "a.bin", bytes.size());
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, bytes);

  put(dir_ / "empty", "");
  auto empty = read_regular_file(dir_ / "empty", 10);
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ(*empty, "");
}

TEST_F(FilesTest, RefusesWhatIsNotARegularFileWithoutBlocking) {
  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  struct Case {
    fs::path path;
    std::string error;
  } cases[] = {
      {dir_ / "fifo", "not a regular file"},  // would wait for a writer if opened blocking
      {"/dev/zero", "not a regular file"},    // would be read until memory runs out
      {dir_, "Is a directory"},
      {dir_ / std::string("a\0b", 3), "Invalid argument"},
      {dir_ / "missing", "No such file or directory"},
  };
  for (const auto& c : cases) {
    auto read = read_regular_file(c.path, 1 << 20);
    ASSERT_FALSE(read.ok()) << c.path;
    EXPECT_EQ(read.error(), c.error) << c.path;
  }
}

TEST_F(FilesTest, RefusesAFileOverTheLimit) {
  put(dir_ / "big", std::string(11, 'x'));
  auto read = read_regular_file(dir_ / "big", 10);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), "file too large");
  EXPECT_TRUE(read_regular_file(dir_ / "big", 11).ok());
}

TEST_F(FilesTest, WriteReplacesTheContentWholeAndKeepsThePermissions) {
  put(dir_ / "logo.bin", "old content, longer than the new");
  fs::permissions(dir_ / "logo.bin", fs::perms(0640));
  auto written = write_file_atomically(dir_ / "logo.bin", "new");
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(get(dir_ / "logo.bin"), "new");
  EXPECT_EQ(fs::status(dir_ / "logo.bin").permissions(), fs::perms(0640));
  EXPECT_EQ(entries(), 1u);

  ASSERT_TRUE(write_file_atomically(dir_ / "fresh.pdf", std::string(3, '\0')).ok());
  EXPECT_EQ(get(dir_ / "fresh.pdf"), std::string(3, '\0'));
  EXPECT_EQ(entries(), 2u);
}

TEST_F(FilesTest, FailedWriteKeepsTheOldContentAndLeavesNoTemporaryFile) {
  put(dir_ / "logo.bin", "old");

  // A file where the folder should be, a missing folder, a directory in the file's place.
  put(dir_ / "plain", "x");
  fs::create_directory(dir_ / "taken");
  for (const fs::path& target :
       {dir_ / "plain" / "logo.bin", dir_ / "none" / "logo.bin", dir_ / "taken"}) {
    auto written = write_file_atomically(target, "new");
    EXPECT_FALSE(written.ok()) << target;
  }
  EXPECT_EQ(get(dir_ / "logo.bin"), "old");
  EXPECT_TRUE(fs::is_directory(dir_ / "taken"));
  EXPECT_EQ(entries(), 3u);
}

TEST_F(FilesTest, DiskFullHalfwayKeepsTheOldContent) {
  // Permissions do not stop root, so the failure is a file-size limit hit part way through the
  // write (EFBIG, like a full disk), in a child process so the limit stays there.
  put(dir_ / "logo.bin", "old");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {
      4096, 4096
    };
    setrlimit(RLIMIT_FSIZE, &limit);
    auto written = write_file_atomically(dir_ / "logo.bin", std::string(100'000, 'n'));
    _exit(written.ok() ? 0 : written.error() == "File too large" ? 3 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(get(dir_ / "logo.bin"), "old");
  EXPECT_EQ(entries(), 1u);
}

}  // namespace
}  // namespace quorvane
