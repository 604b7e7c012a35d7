// What files a process has open, read from /proc: a test learns that a process it started (or
// a thread of its own) has come to wait for a lock once it holds the lock file open.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

namespace quorvane::testing {

// How many descriptors of process `pid` have `file` open; 0 when its descriptors cannot be
// read (it has ended, say).
inline int descriptors_open_on(pid_t pid, const std::filesystem::path& file) {
  const std::filesystem::path wanted = std::filesystem::weakly_canonical(file);
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  int count = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator fd(fds, error), end; !error && fd != end;
       fd.increment(error)) {
    std::error_code gone;  // a descriptor closed while the list is read
    if (std::filesystem::read_symlink(fd->path(), gone) == wanted) ++count;
  }
  return count;
}

// Waits until at least `count` descriptors of `pid` have `file` open; false when they have
// not within `limit`.
inline bool wait_until_open(pid_t pid, const std::filesystem::path& file, int count,
                            std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (descriptors_open_on(pid, file) < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::usleep(10'000);
  }
  return true;
}

}  // namespace quorvane::testing
