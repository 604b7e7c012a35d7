#include "common/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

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

TEST_F(FilesTest, MapsARegularFileWholeWithTheReadChecks) {
  put(dir_ / "doc", "mapped bytes");
  put(dir_ / "empty", "");
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  fs::create_directory(dir_ / "folder");
  auto mapped = map_regular_file(dir_ / "doc", 12);
  ASSERT_TRUE(mapped.ok()) << mapped.error();
  EXPECT_EQ(mapped->bytes(), "mapped bytes");
  MappedFile moved = std::move(*mapped);
  EXPECT_EQ(moved.bytes(), "mapped bytes");
  EXPECT_FALSE(moved.cut_short());
  auto empty = map_regular_file(dir_ / "empty", 12);
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ(empty->bytes(), "");

  struct Case {
    const char* name;
    std::uint64_t limit;
    const char* error;
  };
  for (const Case& c : std::vector<Case>{{"doc", 11, "file too large"},
                                         {"pipe", 100, "not a regular file"},
                                         {"folder", 100, "Is a directory"},
                                         {"gone", 100, "No such file or directory"}}) {
    auto refused = map_regular_file(dir_ / c.name, c.limit);
    ASSERT_FALSE(refused.ok()) << c.name;
    EXPECT_EQ(refused.error(), c.error) << c.name;
  }
}

// Another program cuts the file while it is mapped: reading the missing part gives zeros and
// says so, where it would otherwise end the process with SIGBUS. A SIGBUS that is not about a
// mapped file still ends the process. Run in children, so a failure cannot take the test
// program down with it.
TEST_F(FilesTest, AFileCutShortWhileMappedReadsAsZerosInsteadOfEndingTheProcess) {
  const fs::path path = dir_ / "doc";
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  put(path, std::string(4 * page, 'a'));
  const auto run = [](auto work) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(work());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  };

  const int survived = run([&] {
    auto mapped = map_regular_file(path, 4 * page);
    if (!mapped || mapped->bytes()[page] != 'a' || mapped->cut_short()) return 1;
    if (::truncate(path.c_str(), static_cast<off_t>(page)) != 0) return 2;
    const std::string_view bytes = mapped->bytes();
    // The page that stays reads as before; the three that went read as zeros.
    if (bytes.substr(0, page) != std::string(page, 'a')) return 3;
    if (bytes.substr(page) != std::string(3 * page, '\0')) return 4;
    return mapped->cut_short() ? 0 : 5;
  });
  ASSERT_TRUE(WIFEXITED(survived)) << "signal " << WTERMSIG(survived);
  EXPECT_EQ(WEXITSTATUS(survived), 0);

  put(path, std::string(4 * page, 'a'));
  const int killed = run([&] {
    const rlimit no_core{0, 0};  // the expected end leaves no core file behind
    ::setrlimit(RLIMIT_CORE, &no_core);
    auto mapped = map_regular_file(path, 4 * page);  // installs the handler
    if (!mapped) return 100;
    // A mapping of its own, outside the views the handler knows.
    const int fd = ::open(path.c_str(), O_RDONLY);
    auto* other =
        static_cast<volatile char*>(::mmap(nullptr, 4 * page, PROT_READ, MAP_PRIVATE, fd, 0));
    if (::truncate(path.c_str(), 0) != 0) return 101;
    return static_cast<int>(other[2 * page]);  // 0 if the fault were swallowed
  });
  // Killed by SIGBUS; under a sanitizer, which reports the fault itself, killed by its abort
  // or ended with its exit status 1.
  if (WIFSIGNALED(killed)) {
    EXPECT_TRUE(WTERMSIG(killed) == SIGBUS || WTERMSIG(killed) == SIGABRT) << WTERMSIG(killed);
  } else {
    EXPECT_EQ(WEXITSTATUS(killed), 1);
  }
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

TEST_F(FilesTest, WriteGoesThroughSymbolicLinksAndKeepsThem) {
  fs::create_directory(dir_ / "real");
  put(dir_ / "real" / "target.pdf", "old");
  fs::permissions(dir_ / "real" / "target.pdf", fs::perms(0640));
  // A link to a file elsewhere, a chain of two links (one relative), a link to nothing.
  fs::create_symlink(dir_ / "real" / "target.pdf", dir_ / "link.pdf");
  fs::create_symlink("link.pdf", dir_ / "chain.pdf");
  fs::create_symlink("real/new.pdf", dir_ / "dangling.pdf");

  struct Case {
    fs::path written, target;
  } cases[] = {
      {dir_ / "link.pdf", dir_ / "real" / "target.pdf"},
      {dir_ / "chain.pdf", dir_ / "real" / "target.pdf"},
      {dir_ / "dangling.pdf", dir_ / "real" / "new.pdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    auto written = write_file_atomically(c.written, "new " + c.written.filename().string());
    ASSERT_TRUE(written.ok()) << written.error();
    EXPECT_TRUE(fs::is_symlink(c.written));
    EXPECT_EQ(get(c.target), "new " + c.written.filename().string());
  }
  EXPECT_EQ(fs::read_symlink(dir_ / "chain.pdf"), "link.pdf");
  EXPECT_EQ(fs::status(dir_ / "real" / "target.pdf").permissions(), fs::perms(0640));
  // The temporary file was made beside the target, and is gone.
  EXPECT_EQ(entries(), 4u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "real"), {}), 2);
}

TEST_F(FilesTest, WriteRefusesWhatIsNotARegularFileAndLeavesItAlone) {
  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir_ / "fifo", dir_ / "to-fifo");
  fs::create_symlink("loop-b", dir_ / "loop-a");
  fs::create_symlink("loop-a", dir_ / "loop-b");
  fs::create_directory(dir_ / "folder");
  fs::create_symlink(dir_ / "folder", dir_ / "to-folder");
  // A device node of our own, the same as /dev/null; making one needs root (CAP_MKNOD).
  const bool have_device = mknod((dir_ / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;

  struct Case {
    fs::path path;
    std::string error;
  };
  std::vector<Case> cases = {
      {dir_ / "fifo", "not a regular file"},  // opening it to write would wait for a reader
      {dir_ / "to-fifo", "not a regular file"},
      {dir_ / "loop-a", "Too many levels of symbolic links"},
      {dir_ / "folder", "Is a directory"},
      {dir_ / "to-folder", "Is a directory"},
  };
  if (have_device) cases.push_back({dir_ / "null", "not a regular file"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto written = write_file_atomically(c.path, "new");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), c.error);
  }
  struct stat info {};
  ASSERT_EQ(lstat((dir_ / "fifo").c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
  EXPECT_TRUE(fs::is_symlink(dir_ / "to-fifo"));
  EXPECT_TRUE(fs::is_empty(dir_ / "folder"));
  if (have_device) {
    ASSERT_EQ(lstat((dir_ / "null").c_str(), &info), 0);
    EXPECT_TRUE(S_ISCHR(info.st_mode));
    EXPECT_EQ(info.st_rdev, makedev(1, 3));
  } else {
    std::cout << "[ NOTE     ] not root: no device node made, the device case is skipped\n";
  }
  EXPECT_EQ(entries(), have_device ? 7u : 6u);  // no temporary file left
}

TEST_F(FilesTest, WriteTakesNamesUpToTheSystemLimit) {
  for (std::size_t length : {244u, 250u, 255u}) {
    SCOPED_TRACE(length);
    const std::string name = std::string(length - 4, 'n') + ".pdf";
    ASSERT_TRUE(write_file_atomically(dir_ / name, "first").ok());
    auto again = write_file_atomically(dir_ / name, "second");
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(get(dir_ / name), "second");
  }
  EXPECT_EQ(entries(), 3u);
  auto too_long = write_file_atomically(dir_ / std::string(256, 'n'), "x");
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error(), "File name too long");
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
