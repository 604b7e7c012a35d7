#include "common/file_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <stop_token>
#include <thread>

#include "../db/db_fixture.h"
#include "common/closing.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

TEST(FileLockTest, ASecondHolderWaitsUntilTheFirstLetsGo) {
  TempDir dir;
  const auto path = dir.path() / "work.lock";
  auto first = FileLock::acquire(path, 1s);
  ASSERT_TRUE(first) << first.error();
  std::atomic<bool> second_held{false};
  // Another open of the same file excludes as another process does, threads of one included.
  std::thread second([&] {
    auto lock = FileLock::acquire(path, 60s);
    EXPECT_TRUE(lock) << lock.error();
    second_held = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(second_held.load());
  first->release();
  second.join();
  EXPECT_TRUE(second_held.load());
}

TEST(FileLockTest, TheLimitAndTheStopEndAWait) {
  TempDir dir;
  const auto path = dir.path() / "work.lock";
  auto held = FileLock::acquire(path, 1s);
  ASSERT_TRUE(held);

  auto timed_out = FileLock::acquire(path, 1s);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), path.string() + " is still held by another process after 1 s.");

  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  // A limit far beyond the stop's 50 ms, yet short enough that a wait the stop does not end
  // fails the test with the limit's text instead of hanging it.
  auto stopped = FileLock::acquire(path, 30s, stop.get_token());
  stopper.join();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), kClosingText) << "the stop ends the wait";
}

TEST(FileLockTest, AHolderThatIsKilledFreesTheLock) {
  TempDir dir;
  const auto path = dir.path() / "work.lock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    // Only system calls after fork: takes the lock, says so, and waits to be killed.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    (void)::write(ready[1], "x", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  EXPECT_FALSE(FileLock::acquire(path, 100ms)) << "held by the other process";

  ::kill(holder, SIGKILL);
  ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);
  auto after = FileLock::acquire(path, 60s);
  EXPECT_TRUE(after) << after.error();
}

TEST(FileLockTest, AFolderThatCannotHoldTheLockFileIsAnError) {
  TempDir dir;
  const auto file = dir.path() / "a file";
  std::ofstream(file) << "not a folder";
  auto lock = FileLock::acquire(file / "work.lock", 1s);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error(),
            "Could not open the lock file " + (file / "work.lock").string() + ": Not a directory");
}

// A first start makes the lock's folder; when it cannot, the reason it could not is the error,
// not the lock file's "No such file or directory" that follows from it.
TEST(FileLockTest, MakingTheFolderFirstKeepsTheReasonItCouldNotBeMade) {
  TempDir dir;
  const auto fresh = dir.path() / "not" / "there" / "yet.lock";
  auto made = FileLock::acquire_making_folder(fresh, 1s);
  EXPECT_TRUE(made) << made.error();
  EXPECT_TRUE(std::filesystem::is_regular_file(fresh));

  const auto file = dir.path() / "a file";
  std::ofstream(file) << "not a folder";
  const auto folder_as_lock = dir.path() / "a folder";
  std::filesystem::create_directory(folder_as_lock);
  const std::pair<std::filesystem::path, std::string> refused[] = {
      {file / "sub" / "work.lock",
       "Could not make the folder " + (file / "sub").string() + ": Not a directory"},
      // The folder is there: the lock file's own error stands.
      {folder_as_lock,
       "Could not open the lock file " + folder_as_lock.string() + ": Is a directory"},
  };
  for (const auto& [path, expected] : refused) {
    auto lock = FileLock::acquire_making_folder(path, 1s);
    ASSERT_FALSE(lock) << path;
    EXPECT_EQ(lock.error(), expected);
  }
}

}  // namespace
}  // namespace quorvane
