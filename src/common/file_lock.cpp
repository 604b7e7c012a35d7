#include "common/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "common/closing.h"

namespace quorvane {

namespace {

std::string system_text(int code) {
  return system_error(code).message;
}

// Sleeps for `pause` unless `stop` is requested first. False when it was.
bool pause_unless_stopped(std::chrono::milliseconds pause, const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  return !woken.wait_for(lock, stop, pause, [] { return false; }) && !stop.stop_requested();
}

}  // namespace

Result<FileLock> FileLock::acquire(const std::filesystem::path& path,
                                   std::chrono::milliseconds limit, const std::stop_token& stop) {
  if (path.native().find('\0') != std::string::npos) {
    return fail("Could not open the lock file " + path.string() + ": " + system_text(EINVAL));
  }
  // Opened for writing although nothing is written: on a network file system flock is
  // carried out as a record lock, which an exclusive holder may take only on a file open for
  // writing.
  FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600));
  if (!fd.valid()) {
    return fail("Could not open the lock file " + path.string() + ": " + system_text(errno));
  }
  // flock has no wait with a time limit, so a busy lock is tried again after a pause that
  // grows to 50 ms: a short wait is noticed at once, a long one costs a few wake-ups a second.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::chrono::milliseconds pause(1);
  for (;;) {
    if (auto open = unless_closing(stop); !open) return open.err();
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return FileLock(std::move(fd));
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK)
      return fail("Could not lock " + path.string() + ": " + system_text(errno));
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
      return fail(path.string() + " is still held by another process after " +
                  std::to_string(seconds) + " s.");
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    if (!pause_unless_stopped(std::min(pause, left + std::chrono::milliseconds(1)), stop)) {
      return closing_error();
    }
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace quorvane
