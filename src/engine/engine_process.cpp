#include "engine/engine_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/files.h"
#include "engine/engine_folder.h"

extern char** environ;

namespace quorvane {

namespace {

// posix_spawn's attributes and file actions, destroyed on every path.
struct SpawnSetup {
  posix_spawnattr_t attr{};
  posix_spawn_file_actions_t actions{};
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Called through syscall(): Debian 12's <sys/pidfd.h> declares them without C linkage.
// Both fail with ENOSYS on kernels before 5.3, where the owner falls back to the plain id.
int open_pidfd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}
int send_signal_to_pidfd(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

std::string start_error(int error) {
  return "Failed to start the local AI engine: " + system_error(error).message;
}

// This process's environment with `name` set to `value` (replacing an inherited entry).
std::vector<std::string> child_environment(std::string_view name, std::string_view value) {
  const std::string prefix = std::string(name) + "=";
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (std::string_view(*entry).starts_with(prefix)) continue;
    entries.emplace_back(*entry);
  }
  entries.push_back(prefix + std::string(value));
  return entries;
}

}  // namespace

Result<EngineProcess> EngineProcess::spawn(const std::filesystem::path& program,
                                           std::string_view listen_address) {
  SpawnSetup setup;
  // The caller's threads may block signals (the test host blocks SIGTERM to wait for it)
  // or ignore some; the server must start with the defaults.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, STDOUT_FILENO, STDERR_FILENO);
  // A server that outlives us must not keep our sockets and files open.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);

  std::string program_text = program.string();
  std::string serve = "serve";
  std::vector<char*> argv = {program_text.data(), serve.data(), nullptr};
  std::vector<std::string> env = child_environment(kEngineHostVariable, listen_address);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int error = posix_spawn(&pid, program_text.c_str(), &setup.actions, &setup.attr,
                                argv.data(), envp.data());
  if (error != 0) return fail(start_error(error));
  return EngineProcess(pid);
}

// The child cannot be reaped before we do, so its id still names it here even if it has
// already ended. pidfd_open's descriptors are close-on-exec.
EngineProcess::EngineProcess(pid_t pid) : pid_(pid), pidfd_(open_pidfd(pid)) {}

EngineProcess::EngineProcess(EngineProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::exchange(other.pidfd_, -1)) {}

EngineProcess& EngineProcess::operator=(EngineProcess&& other) noexcept {
  if (this != &other) {
    kill_and_wait();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
  }
  return *this;
}

EngineProcess::~EngineProcess() {
  kill_and_wait();
}

void EngineProcess::kill_and_wait() {
  if (pid_ <= 0) return;
  // Errors (the child has already ended) are of no interest: the wait below reaps it.
  if (pidfd_ >= 0) {
    (void)send_signal_to_pidfd(pidfd_, SIGKILL);
  } else {
    (void)::kill(pid_, SIGKILL);
  }
  reap();
  close_handles();
}

void EngineProcess::release() {
  if (pid_ <= 0) return;
  EngineProcess waiting(std::exchange(pid_, -1), std::exchange(pidfd_, -1));
  std::thread([child = std::move(waiting)]() mutable {
    child.reap();
    child.close_handles();
  }).detach();
}

void EngineProcess::reap() {
  siginfo_t info{};
  const idtype_t type = pidfd_ >= 0 ? P_PIDFD : P_PID;
  const id_t id = pidfd_ >= 0 ? static_cast<id_t>(pidfd_) : static_cast<id_t>(pid_);
  while (::waitid(type, id, &info, WEXITED) < 0 && errno == EINTR) {
  }
}

void EngineProcess::close_handles() {
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
  pid_ = -1;
}

}  // namespace quorvane
