// Starting quorvane-testhost as a child process for tests.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "../db/db_fixture.h"

extern char** environ;

namespace quorvane::testing {

// One running quorvane-testhost with its stdout on a pipe.
class HostProcess {
 public:
  // `extra_args` follow the standard ones (e.g. {"--cloud-base", url}); `extra_env` holds
  // "NAME=value" entries added to (or replacing those of) this process's environment.
  // `wrapper`, when not empty, is a command (a path and its arguments) that the host's own
  // command line is appended to and that must end by executing it, as quorvane-private-mounts
  // does: the host then keeps the wrapper's process id.
  explicit HostProcess(const std::filesystem::path& data_dir, bool memory_keychain = true,
                       const std::vector<std::string>& extra_args = {},
                       const std::vector<std::string>& extra_env = {},
                       const std::vector<std::string>& wrapper = {}) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<std::string> args = wrapper;
    args.insert(args.end(), {QUORVANE_TESTHOST, "--data-dir", data_dir.string()});
    if (memory_keychain) args.insert(args.end(), {"--keychain", "memory"});
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = extra_env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('=') + 1);
      bool replaced = false;
      for (const auto& extra : extra_env) replaced = replaced || extra.rfind(name, 0) == 0;
      if (!replaced) env.push_back(entry);
    }
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~HostProcess() {
    if (pid_ > 0) terminate(SIGKILL);
    if (out_ >= 0) ::close(out_);
  }

  // The first line the host prints (its "listening …" line; "" when none comes within 60 s),
  // waited for on the first call. The constructor does not wait, so hosts spawned one after
  // another start at once. Spawn on a thread that outlives the host: the host ends when the
  // thread that started it does.
  const std::string& line() const {
    if (!line_read_) {
      line_ = read_line(std::chrono::seconds(60));
      line_read_ = true;
    }
    return line_;
  }
  // The next line the host prints on standard output ("" when none comes within `limit`);
  // still readable after the host has ended.
  std::string next_line(std::chrono::seconds limit) { return read_line(limit); }
  pid_t pid() const { return pid_; }

  // Sends `signal` and waits: the exit status, or -1 when it did not end normally. `usage`,
  // when given, receives the host's resource usage (ru_maxrss: its peak memory). -1 once the
  // host has been reaped; never signals anything then (kill(-1) would reach every process we
  // may signal).
  int terminate(int signal, rusage* usage = nullptr) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, signal);
    int status = 0;
    ::wait4(std::exchange(pid_, -1), &status, 0, usage);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  struct Ending {
    int status = -1;                   // as terminate() gives it; -1 also when killed
    bool in_time = false;              // ended by itself within the limit
    std::chrono::milliseconds took{};  // from the signal to its end
  };
  // Sends `signal` and waits at most `limit` for the end; a host still running then is
  // killed (SIGKILL), so the test never hangs on it.
  Ending terminate_within(int signal, std::chrono::seconds limit) {
    const auto start = std::chrono::steady_clock::now();
    ::kill(pid_, signal);
    Ending ending;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() - start > limit) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        ending.took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        return ending;
      }
      ::usleep(5000);
    }
    pid_ = -1;
    ending.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    ending.in_time = true;
    ending.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ending;
  }

 private:
  std::string read_line(std::chrono::seconds limit) const {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char c = 0;
      if (::read(out_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  mutable std::string line_;
  mutable bool line_read_ = false;
};

}  // namespace quorvane::testing
