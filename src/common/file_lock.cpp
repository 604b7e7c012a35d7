#include "common/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>

#include "common/closing.h"

namespace quorvane {

namespace {

std::string system_text(int code) {
  return system_error(code).message;
}

bool holds_nul(const std::filesystem::path& path) {
  return path.native().find('\0') != std::string::npos;
}

// The lock file at `path`, opened (and made when missing) for the lock.
Result<FileDescriptor> open_lock_file(const std::filesystem::path& path) {
  if (holds_nul(path)) {
    return fail("Could not open the lock file " + path.string() + ": " + system_text(EINVAL));
  }
  // Opened for writing although nothing is written: on a network file system flock is
  // carried out as a record lock, which an exclusive holder may take only on a file open for
  // writing.
  FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600));
  if (!fd.valid()) {
    return fail("Could not open the lock file " + path.string() + ": " + system_text(errno));
  }
  return fd;
}

}  // namespace

Result<FileLock> FileLock::acquire(const std::filesystem::path& path,
                                   std::chrono::milliseconds limit, const std::stop_token& stop,
                                   const std::function<void()>& while_waiting) {
  auto fd = open_lock_file(path);
  if (!fd) return fd.err();
  return wait_for_lock(std::move(*fd), path, limit, stop, while_waiting);
}

Result<FileLock> FileLock::acquire_making_folder(const std::filesystem::path& path,
                                                 std::chrono::milliseconds limit,
                                                 const std::stop_token& stop,
                                                 const std::function<void()>& while_waiting) {
  const std::filesystem::path folder = path.parent_path();
  std::error_code not_made;
  // A path the system would cut short at its NUL byte makes no folder: open refuses it.
  if (!holds_nul(path)) std::filesystem::create_directories(folder, not_made);
  auto fd = open_lock_file(path);
  if (!fd && not_made) {
    return fail("Could not make the folder " + folder.string() + ": " + not_made.message());
  }
  if (!fd) return fd.err();
  return wait_for_lock(std::move(*fd), path, limit, stop, while_waiting);
}

Result<FileLock> FileLock::wait_for_lock(FileDescriptor fd, const std::filesystem::path& path,
                                         std::chrono::milliseconds limit,
                                         const std::stop_token& stop,
                                         const std::function<void()>& while_waiting) {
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
    if (while_waiting) while_waiting();
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace quorvane
