#include "engine/engine_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/engine_folder.h"

extern char** environ;

namespace quorvane {

namespace {

// Called through syscall(): Debian 12's <sys/pidfd.h> declares them without C linkage.
// Both fail with ENOSYS on kernels before 5.3, where the owner falls back to the plain id.
int open_pidfd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}
int send_signal_to_pidfd(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

Error start_error(int error) {
  return fail("Failed to start the local AI engine: " + system_error(error).message);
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

// The thread every engine is forked from. The kernel sends a child its parent-death signal
// when the thread that forked it ends, not when the process does; a command's thread ends
// with the command, so a child forked there would be killed at once. This one is made at the
// first start and never ends. Its state is never destroyed either: the exit's destructors of
// static objects must not pull a condition variable from under a thread waiting on it.
class LastingThread {
 public:
  // The thread, made on first use. Error: the system's error number when no thread can be
  // made (the next call tries again).
  static LastingThread* get(int& error) {
    try {
      // A constructor that throws leaves the pointer to be made at the next call.
      static LastingThread* const lasting = new LastingThread();
      return lasting;
    } catch (const std::system_error& e) {
      error = e.code().value();
      return nullptr;
    }
  }

  // Runs `job` on the lasting thread, one job at a time, and returns once it has run.
  void run(const std::function<void()>& job) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return job_ == nullptr; });
    job_ = &job;
    const std::uint64_t mine = started_++;
    changed_.notify_all();
    changed_.wait(lock, [this, mine] { return finished_ > mine; });
  }

 private:
  LastingThread() {
    std::thread([this] { serve(); }).detach();
  }

  [[noreturn]] void serve() {
    // No handler ever runs on this thread, so none can run in a child between its fork and
    // its own reset of the signals.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return job_ != nullptr; });
      (*job_)();
      job_ = nullptr;
      ++finished_;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  const std::function<void()>* job_ = nullptr;  // the job waiting or running; null when idle
  std::uint64_t started_ = 0;                   // jobs handed over so far
  std::uint64_t finished_ = 0;                  // jobs run so far
};

// All that the child needs, made before the fork: from the fork to the exec it may only
// make async-signal-safe calls, so it allocates and formats nothing.
struct ChildPlan {
  const char* program;
  char* const* argv;
  char* const* envp;
  int null_output;  // /dev/null opened for writing
  int report;       // the write end of the pipe that carries an exec's error number
  pid_t parent;
};

[[noreturn]] void report_and_exit(int report, int error) {
  while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// The kernel's own sigaction record, all zero: SIG_DFL, no flags, an empty mask, whatever
// the architecture's order of the fields. Larger than any architecture's record.
constexpr unsigned long kDefaultAction[16] = {};

// Makes `fd` the descriptor `target`, kept open across the exec.
int place(int fd, int target) {
  if (fd == target) return ::fcntl(target, F_SETFD, 0);
  return ::dup2(fd, target);
}

// The child's side, from the fork to the exec.
[[noreturn]] void become_engine(const ChildPlan& plan) {
  // Killed when this process ends, however it ends. A parent already gone by now would never
  // send the signal: give up, nobody waits for this child.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report_and_exit(plan.report, errno);
  if (::getppid() != plan.parent) ::_exit(127);

  // The parent may ignore signals, which an exec would keep; handlers are reset by the exec
  // anyway. Set through the system call: the C library refuses to touch its own two signals
  // (32 and 33), which a parent started by posix_spawn without resetting them has ignored.
  // SIGKILL and SIGSTOP refuse and need nothing.
  for (int signal = 1; signal < NSIG; ++signal) {
    (void)::syscall(SYS_rt_sigaction, signal, kDefaultAction, nullptr, (NSIG - 1) / 8);
  }

  // A parent without standard descriptors may have been given the pipe or /dev/null as one.
  int report = plan.report;
  if (report <= STDERR_FILENO) {
    report = ::fcntl(report, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (report < 0) ::_exit(127);
  }
  if (place(plan.null_output, STDOUT_FILENO) < 0 || place(plan.null_output, STDERR_FILENO) < 0) {
    report_and_exit(report, errno);
  }
  // The server must not keep our sockets and files open: everything above the standard
  // three goes at the exec (the report pipe with it). Kernels before 5.11 close one by one.
  if (::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    rlimit files{};
    const rlim_t limit = ::getrlimit(RLIMIT_NOFILE, &files) == 0 ? files.rlim_cur : 1024;
    for (rlim_t fd = STDERR_FILENO + 1; fd < limit && fd < 1U << 20; ++fd) {
      if (static_cast<int>(fd) != report) (void)::close(static_cast<int>(fd));
    }
  }
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);

  ::execve(plan.program, plan.argv, plan.envp);
  report_and_exit(report, errno);
}

// The error number a child reported before its exec failed, or 0 once the exec closed the
// pipe. `report` is the read end, the parent's write end already closed.
int exec_error(int report) {
  int error = 0;
  std::size_t got = 0;
  while (got < sizeof error) {
    const ssize_t n = ::read(report, reinterpret_cast<char*>(&error) + got, sizeof error - got);
    if (n == 0) return got == 0 ? 0 : EIO;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    got += static_cast<std::size_t>(n);
  }
  return error;
}

}  // namespace

Result<EngineProcess> EngineProcess::spawn(const std::filesystem::path& program,
                                           std::string_view listen_address) {
  std::string program_text = program.string();
  std::string serve = "serve";
  std::vector<char*> argv = {program_text.data(), serve.data(), nullptr};
  std::vector<std::string> env = child_environment(kEngineHostVariable, listen_address);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  FileDescriptor null_output(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!null_output.valid()) return start_error(errno);
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return start_error(errno);
  FileDescriptor report_read(ends[0]);
  FileDescriptor report_write(ends[1]);

  int error = 0;
  LastingThread* lasting = LastingThread::get(error);
  if (lasting == nullptr) return start_error(error);
  const ChildPlan plan{program_text.c_str(), argv.data(),        envp.data(),
                       null_output.get(),    report_write.get(), ::getpid()};
  pid_t pid = -1;
  lasting->run([&plan, &pid, &error] {
    // Unlike fork(), _Fork runs no fork handlers and takes no library locks: the child
    // makes only async-signal-safe calls, and a handler could deadlock or be slow here.
    pid = ::_Fork();
    if (pid == 0) become_engine(plan);
    if (pid < 0) error = errno;
  });
  if (pid < 0) return start_error(error);

  // From here on every failure kills and reaps the child with its owner.
  EngineProcess child(pid);
  (void)report_write.close_now();
  if (const int failed = exec_error(report_read.get()); failed != 0) return start_error(failed);
  return child;
}

// The child cannot be reaped before we do, so its id still names it here even if it has
// already ended. pidfd_open's descriptors are close-on-exec.
EngineProcess::EngineProcess(pid_t pid) : pid_(pid), pidfd_(open_pidfd(pid)) {}

EngineProcess::EngineProcess(EngineProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::move(other.pidfd_)) {}

EngineProcess& EngineProcess::operator=(EngineProcess&& other) noexcept {
  if (this != &other) {
    kill_and_wait();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
  }
  return *this;
}

EngineProcess::~EngineProcess() {
  kill_and_wait();
}

void EngineProcess::kill_and_wait() {
  if (pid_ <= 0) return;
  // Errors (the child has already ended) are of no interest: the wait below reaps it.
  if (pidfd_.valid()) {
    (void)send_signal_to_pidfd(pidfd_.get(), SIGKILL);
  } else {
    (void)::kill(pid_, SIGKILL);
  }
  reap();
  close_handles();
}

void EngineProcess::release() {
  if (pid_ <= 0) return;
  EngineProcess waiting(std::exchange(pid_, -1), std::move(pidfd_));
  std::thread([child = std::move(waiting)]() mutable {
    child.reap();
    child.close_handles();
  }).detach();
}

void EngineProcess::reap() {
  siginfo_t info{};
  const idtype_t type = pidfd_.valid() ? P_PIDFD : P_PID;
  const id_t id = pidfd_.valid() ? static_cast<id_t>(pidfd_.get()) : static_cast<id_t>(pid_);
  while (::waitid(type, id, &info, WEXITED) < 0 && errno == EINTR) {
  }
}

void EngineProcess::close_handles() {
  pidfd_ = FileDescriptor();
  pid_ = -1;
}

}  // namespace quorvane
