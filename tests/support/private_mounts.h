// Running a program with mounts of its own (quorvane-private-mounts, private_mounts_main.cpp):
// the exit status that says the namespace or a mount was refused, a way to run a program and
// keep what it prints, and a probe that tells whether private mounts work on this machine.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "temp_dir.h"

extern char** environ;

namespace quorvane::testing {

// quorvane-private-mounts' exit status when the namespace or a mount was refused; its one
// line on stderr then says what and why. (77 is the usual "skipped" status of test drivers.)
inline constexpr int kPrivateMountsRefused = 77;

struct ProgramRun {
  int status = -1;  // the exit status; -1 when it did not exit normally or could not start
  std::string out;
  std::string err;
};

// Runs argv[0] (a path) with `argv` in this process's environment, keeping its standard
// output and error. One that is still running after `limit` is killed (status -1), so a test
// never hangs on it.
inline ProgramRun run_program(const std::vector<std::string>& argv,
                              std::chrono::seconds limit = std::chrono::seconds(60)) {
  ProgramRun run;
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return run;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  std::vector<std::string> args = argv;
  std::vector<char*> pointers;
  for (auto& arg : args) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  pid_t pid = -1;
  const bool started =
      ::posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::array<pollfd, 2> fds{{{out[0], POLLIN, 0}, {err[0], POLLIN, 0}}};
  std::string* texts[2] = {&run.out, &run.err};
  bool killed = false;
  while (started && (fds[0].fd >= 0 || fds[1].fd >= 0)) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (::poll(fds.data(), fds.size(), 200) <= 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof(buffer));
      if (got > 0) {
        texts[i]->append(buffer, static_cast<std::size_t>(got));
      } else {
        fds[i].fd = -1;  // its end: closed below
      }
    }
  }
  ::close(out[0]);
  ::close(err[0]);
  if (!started) return run;
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!killed && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  return run;
}

// quorvane-private-mounts (at `helper`) with `mounts` (its options, e.g. {"--tmpfs", dir,
// "64"}) around `command`.
inline std::vector<std::string> with_private_mounts(const std::string& helper,
                                                    const std::vector<std::string>& mounts,
                                                    const std::vector<std::string>& command) {
  std::vector<std::string> argv = {helper};
  argv.insert(argv.end(), mounts.begin(), mounts.end());
  argv.push_back("--");
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

// Why a run's private mounts could not be made (its line on stderr), or nullopt when they were
// (the run may still have failed after that, for its own reasons).
inline std::optional<std::string> private_mounts_refused(const ProgramRun& run) {
  if (run.status != kPrivateMountsRefused) return std::nullopt;
  std::string reason = run.err.substr(0, run.err.find('\n'));
  return reason.empty() ? "quorvane-private-mounts was refused without a reason" : reason;
}

// Whether `helper` can give a program a tmpfs of its own here: nullopt when it can, else the
// reason to skip a test that needs one.
inline std::optional<std::string> private_mounts_refusal(const std::string& helper) {
  const TempDir dir;
  const ProgramRun run = run_program(
      with_private_mounts(helper, {"--tmpfs", dir.path().string(), "64"}, {"/bin/true"}));
  if (auto refused = private_mounts_refused(run)) return refused;
  if (run.status != 0) return "quorvane-private-mounts failed: " + run.err;
  return std::nullopt;
}

}  // namespace quorvane::testing
