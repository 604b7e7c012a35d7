// The one owner of a local model server process that this process started.
//
// The child lives no longer than this process, however this process ends: the kernel kills
// it (SIGKILL) when this process dies, also by a crash or a SIGKILL that skips every exit
// path. (The kernel ties that to the thread that forked the child, so every child is forked
// from one thread that lasts as long as the process, never from the short-lived thread of the
// command that asked for it.)
//
// The child is held through a pidfd (a file descriptor naming that very process), so a
// signal never reaches another process that happens to get the same id after the child has
// ended; where the kernel has no pidfds the owner falls back to the plain id, which stays
// reserved until the child is reaped here. Every path ends with the child reaped: destroying
// or stopping the owner kills and reaps it, and a child that is released keeps running while
// a small waiter thread reaps it once it ends, so no zombie is left behind.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>
#include <utility>

#include "common/files.h"
#include "common/result.h"

namespace quorvane {

class EngineProcess {
 public:
  // Starts `program` with the one argument "serve", this process's environment with
  // OLLAMA_HOST set to `listen_address` (any inherited value replaced), standard output
  // and error on /dev/null, standard input and working directory inherited, default signal
  // handling and no blocked signals, and no descriptor but the three standard ones. The
  // child is killed when this process ends (see above).
  // Error: "Failed to start the local AI engine: " + the system's text (that of the exec,
  // e.g. "No such file or directory", "Permission denied", or of the fork or the pipe that
  // reports an exec's failure). Any thread; it need not outlive the child.
  static Result<EngineProcess> spawn(const std::filesystem::path& program,
                                     std::string_view listen_address);

  // Takes charge of `pid`, a child of this process that nobody has reaped yet.
  explicit EngineProcess(pid_t pid);

  EngineProcess(EngineProcess&& other) noexcept;
  // Kills and reaps the child held before, then takes over `other`'s.
  EngineProcess& operator=(EngineProcess&& other) noexcept;
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;
  // Kills and reaps a child still held.
  ~EngineProcess();

  // The child's id; -1 once stopped or released.
  pid_t pid() const { return pid_; }

  // SIGKILL (no request to shut down cleanly), then waits until the child has ended and
  // reaps it. A child that has already ended is only reaped. Never fails; afterwards the
  // owner holds nothing. Any thread.
  void kill_and_wait();

  // Lets the child run on unrecorded (until it ends, or this process does): the owner lets
  // go of it and a detached waiter reaps it whenever it ends. Afterwards the owner holds
  // nothing. Any thread.
  void release();

 private:
  EngineProcess(pid_t pid, FileDescriptor pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  // Blocks until the child has ended and reaps it.
  void reap();
  void close_handles();

  pid_t pid_ = -1;
  FileDescriptor pidfd_;  // not valid where the kernel has no pidfds
};

}  // namespace quorvane
