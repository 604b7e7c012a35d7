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

// --- A SIGBUS that is no view's, under each disposition the process had before ---------------

// What an earlier handler saw, for the child to check after the signals.
volatile sig_atomic_t g_calls = 0;
volatile sig_atomic_t g_codes[3] = {};
volatile sig_atomic_t g_queued_value = 0;
volatile sig_atomic_t g_sender_was_self = 0;
volatile sig_atomic_t g_had_context = 0;
char* volatile g_fault_address = nullptr;

void earlier_plain_handler(int signal) {
  if (signal == SIGBUS) g_calls = g_calls + 1;
}

void earlier_info_handler(int signal, siginfo_t* info, void* context) {
  if (signal != SIGBUS) return;
  if (info->si_code == BUS_ADRERR) {
    // The touch would fault again on return: the handler that owns the fault ends here.
    ::_exit(info->si_addr == g_fault_address && context != nullptr ? 0 : 40);
  }
  if (g_calls < 3) g_codes[g_calls] = info->si_code;
  g_calls = g_calls + 1;
  if (info->si_code == SI_QUEUE) g_queued_value = info->si_value.sival_int;
  if (info->si_code == SI_USER) g_sender_was_self = info->si_pid == ::getpid();
  g_had_context = context != nullptr;
}

enum class Earlier { Default, Ignored, IgnoredWithInfoFlag, PlainHandler, InfoHandler };
enum class Cause {
  Sent,   // by raise(), kill() and sigqueue(), one after the other
  Fault,  // a touch past the end of a file mapped outside any view
};

// The child's part: sets the earlier disposition, maps a file (installing the handler), then
// has SIGBUS come as `cause` says. Returns 0 when the process lives on and what an earlier
// handler saw is right; other values name the step that went wrong.
int sigbus_child(Earlier earlier, Cause cause) {
  // A fault retried for ever ends the process with SIGALRM rather than hanging the test.
  ::alarm(60);
  struct sigaction action {};
  ::sigemptyset(&action.sa_mask);
  switch (earlier) {
    case Earlier::Default:
      action.sa_handler = SIG_DFL;
      break;
    case Earlier::Ignored:
      action.sa_handler = SIG_IGN;
      break;
    case Earlier::IgnoredWithInfoFlag:  // the flag means nothing beside SIG_IGN
      action.sa_handler = SIG_IGN;
      action.sa_flags = SA_SIGINFO;
      break;
    case Earlier::PlainHandler:
      action.sa_handler = earlier_plain_handler;
      break;
    case Earlier::InfoHandler:
      action.sa_sigaction = earlier_info_handler;
      action.sa_flags = SA_SIGINFO;
      break;
  }
  if (::sigaction(SIGBUS, &action, nullptr) != 0) return 10;

  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const int fd = ::memfd_create("sigbus-test", MFD_CLOEXEC);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(page)) != 0) return 11;
  auto view = map_regular_file("/proc/self/fd/" + std::to_string(fd), page);
  if (!view || view->bytes().size() != page) return 12;
  struct sigaction installed {};
  if (::sigaction(SIGBUS, nullptr, &installed) != 0 || installed.sa_handler == action.sa_handler) {
    return 13;  // the handler is not in place: the case would prove nothing
  }

  if (cause == Cause::Sent) {
    if (::raise(SIGBUS) != 0) return 20;
    if (::kill(::getpid(), SIGBUS) != 0) return 21;
    if (::sigqueue(::getpid(), SIGBUS, sigval{.sival_int = 42}) != 0) return 22;
  } else {
    // Two pages of a file one page long, mapped outside any view: the second has no file
    // behind it.
    void* other = ::mmap(nullptr, 2 * page, PROT_READ, MAP_SHARED, fd, 0);
    if (other == MAP_FAILED) return 23;
    g_fault_address = static_cast<char*>(other) + page;
    const char touched = *static_cast<volatile char*>(g_fault_address);
    return 30 + (touched != 0);  // the fault was swallowed
  }

  if (earlier == Earlier::PlainHandler && g_calls != 3) return 50;
  if (earlier == Earlier::InfoHandler) {
    if (g_calls != 3 || g_codes[0] != SI_TKILL || g_codes[1] != SI_USER || g_codes[2] != SI_QUEUE) {
      return 51;
    }
    if (g_queued_value != 42 || g_sender_was_self == 0 || g_had_context == 0) return 52;
  }
  return 0;
}

// The handler installed with the first view hands a SIGBUS that is about no view on as the
// disposition before it says. An ignored SIGBUS sent by a process stays ignored; a real fault
// ends the process even then, as the kernel does for a fault whose signal is ignored (the
// touch would otherwise be retried for ever). Each case runs in a fresh process: the handler
// is installed once per process and stays, so the child is started anew rather than forked
// from a process that may have mapped a file already.
TEST(MappedFileSigbusTest, ASigbusThatIsNoViewsIsHandedOnAsTheEarlierDispositionSays) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto lives = [](int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; };
  const auto killed = [](int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS; };
  struct Case {
    const char* name;
    Earlier earlier;
    Cause cause;
    bool ends_killed;
  };
  const Case cases[] = {
      {"ignored, sent", Earlier::Ignored, Cause::Sent, false},
      {"ignored with SA_SIGINFO, sent", Earlier::IgnoredWithInfoFlag, Cause::Sent, false},
      {"ignored, a fault", Earlier::Ignored, Cause::Fault, true},
      {"default, sent", Earlier::Default, Cause::Sent, true},
      {"default, a fault", Earlier::Default, Cause::Fault, true},
      {"plain handler, sent", Earlier::PlainHandler, Cause::Sent, false},
      {"SA_SIGINFO handler, sent", Earlier::InfoHandler, Cause::Sent, false},
      {"SA_SIGINFO handler, a fault", Earlier::InfoHandler, Cause::Fault, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.ends_killed) {
      EXPECT_EXIT(::_exit(sigbus_child(c.earlier, c.cause)), killed, "");
    } else {
      EXPECT_EXIT(::_exit(sigbus_child(c.earlier, c.cause)), lives, "");
    }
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
