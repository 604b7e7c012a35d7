// A lock that every process of the machine sees: what is made once per user or once per data
// folder (the database key, the start-up with its migration and seed, an engine install, the
// logo's file with its settings) is made while holding one, since `--data-dir` runs are not
// single-instance and a mutex of one process reaches no other.
//
// The lock is an exclusive flock(2) on a lock file. The kernel frees it when its holder's
// descriptor closes, so a holder that is killed never leaves it taken. It is held per open
// file description: two threads of one process that each take it exclude each other as two
// processes do. The descriptor is not inherited by started programs. Lock files are never
// removed: a holder that removed its file would let the next process lock a new file while
// a waiter still locks the old one.
//
// This is the platform's one lock primitive; the rest of the system names only FileLock.
// Threads: any; one FileLock object is used by one thread at a time.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>

#include "common/files.h"
#include "common/result.h"

namespace quorvane {

class FileLock {
 public:
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() = default;  // closing the descriptor frees the lock

  // Takes the lock of the file at `path`, creating it (mode 0600) when it is missing; its
  // folder must exist. While another holder has it, waits until it is free, `limit` has
  // passed, or `stop` is requested (the wait then ends at once). `while_waiting`, when given,
  // is called on the waiting thread after each pause of the wait (at most 50 ms apart), e.g.
  // to keep a window answering; it may request `stop`.
  // Errors:
  //   "Could not open the lock file <path>: <system text>" (e.g. a read-only folder)
  //   "Could not lock <path>: <system text>" (a file system without locks)
  //   "<path> is still held by another process after <N> s." (the limit passed)
  //   kClosingText (the stop was requested before the lock was taken)
  static Result<FileLock> acquire(const std::filesystem::path& path,
                                  std::chrono::milliseconds limit, const std::stop_token& stop = {},
                                  const std::function<void()>& while_waiting = {});

  // As acquire(), but first makes the lock file's folder, with any missing parents, for a
  // lock whose folder may not exist yet (a first start). A folder that cannot be made is no
  // error of its own; when the lock file then cannot be opened, the error gives the reason the
  // folder could not be made, which explains it (acquire's own text would only say that the
  // file's folder is missing):
  //   "Could not make the folder <folder>: <system text>" (e.g. "Permission denied")
  // Its other errors are acquire's.
  static Result<FileLock> acquire_making_folder(const std::filesystem::path& path,
                                                std::chrono::milliseconds limit,
                                                const std::stop_token& stop = {},
                                                const std::function<void()>& while_waiting = {});

  // Frees the lock now (the destructor does too).
  void release() { (void)fd_.close_now(); }

 private:
  explicit FileLock(FileDescriptor fd) : fd_(std::move(fd)) {}
  // Takes the lock on the open lock file `fd` (at `path`), waiting as acquire() says.
  static Result<FileLock> wait_for_lock(FileDescriptor fd, const std::filesystem::path& path,
                                        std::chrono::milliseconds limit,
                                        const std::stop_token& stop,
                                        const std::function<void()>& while_waiting);
  FileDescriptor fd_;
};

}  // namespace quorvane
