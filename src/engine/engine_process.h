// The one owner of a local model server process that this process started.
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

#include "common/result.h"

namespace quorvane {

class EngineProcess {
 public:
  // Starts `program` with the one argument "serve", this process's environment with
  // OLLAMA_HOST set to `listen_address` (any inherited value replaced), standard output
  // and error on /dev/null, standard input and working directory inherited, default signal
  // handling and no blocked signals, and no descriptor but the three standard ones.
  // Error: "Failed to start the local AI engine: " + the system's text. Any thread.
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

  // Lets the child run on unrecorded: the owner lets go of it and a detached waiter reaps
  // it whenever it ends. Afterwards the owner holds nothing. Any thread.
  void release();

 private:
  EngineProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  // Blocks until the child has ended and reaps it.
  void reap();
  void close_handles();

  pid_t pid_ = -1;
  int pidfd_ = -1;  // -1 where the kernel has no pidfds
};

}  // namespace quorvane
