// quorvane-leftover-check: runs a test command and fails when a process it started outlives
// it. The checker makes itself the child subreaper of everything below it, so a process
// whose parent ends (a forgotten child, a double-forked daemon) becomes the checker's child
// instead of init's. When the command has ended, what is still below it after a grace
// period is reported with its command line, killed and reaped.
//
//   quorvane-leftover-check COMMAND [ARGS...]
//
// Exits with the command's own status when it failed; otherwise 1 when anything was left
// over, else 0. SIGINT, SIGTERM and SIGHUP are passed on to the command. The grace period
// (for processes that are already ending, e.g. through their parent-death signal) is
// QUORVANE_LEFTOVER_GRACE_MS, 5000 by default.
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

volatile sig_atomic_t command_pid = 0;

void pass_on(int signal) {
  if (command_pid > 0) ::kill(command_pid, signal);
}

// The processes whose parent this process is now (it has one thread).
std::vector<pid_t> children() {
  std::ifstream list("/proc/self/task/" + std::to_string(::getpid()) + "/children");
  std::vector<pid_t> found;
  for (pid_t pid = 0; list >> pid;) found.push_back(pid);
  return found;
}

// Reaps every child that has ended; `command_status` gets the command's status.
void reap_ended(pid_t command, int& command_status, bool& command_ended) {
  for (;;) {
    int status = 0;
    const pid_t ended = ::waitpid(-1, &status, WNOHANG);
    if (ended <= 0) return;
    if (ended == command) {
      command_status = status;
      command_ended = true;
    }
  }
}

std::string command_line(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::ostringstream raw;
  raw << in.rdbuf();
  std::string text = raw.str();
  while (!text.empty() && text.back() == '\0') text.pop_back();
  for (char& c : text) {
    if (c == '\0') c = ' ';
  }
  return text.empty() ? "(unknown)" : text;
}

int exit_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: quorvane-leftover-check COMMAND [ARGS...]\n";
    return 2;
  }
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    std::cerr << "quorvane-leftover-check: cannot become a subreaper: " << std::strerror(errno)
              << "\n";
    return 2;
  }
  long grace_ms = 5000;
  if (const char* grace = std::getenv("QUORVANE_LEFTOVER_GRACE_MS"); grace != nullptr) {
    grace_ms = std::strtol(grace, nullptr, 10);
  }

  struct sigaction forward {};
  forward.sa_handler = pass_on;
  sigemptyset(&forward.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &forward, nullptr);

  pid_t command = 0;
  if (const int error = ::posix_spawnp(&command, argv[1], nullptr, nullptr, argv + 1, environ);
      error != 0) {
    std::cerr << "quorvane-leftover-check: cannot run " << argv[1] << ": " << std::strerror(error)
              << "\n";
    return 127;
  }
  command_pid = command;

  // Every child that ends is reaped as it goes, the command's own status kept.
  int command_status = 0;
  bool command_ended = false;
  while (!command_ended) {
    int status = 0;
    const pid_t ended = ::waitpid(-1, &status, 0);
    if (ended < 0 && errno == EINTR) continue;
    if (ended < 0) break;
    if (ended == command) {
      command_status = status;
      command_ended = true;
    }
  }
  command_pid = 0;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms);
  reap_ended(command, command_status, command_ended);
  while (!children().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    reap_ended(command, command_status, command_ended);
  }

  // What is left is killed, and what it had started comes to us in turn.
  int leftovers = 0;
  for (auto found = children(); !found.empty(); found = children()) {
    for (const pid_t pid : found) {
      std::cerr << "quorvane-leftover-check: process " << pid
                << " outlived the tests: " << command_line(pid) << "\n";
      ::kill(pid, SIGKILL);
      ++leftovers;
    }
    for (const pid_t pid : found) (void)::waitpid(pid, nullptr, 0);
    reap_ended(command, command_status, command_ended);
  }

  const int code = exit_code(command_status);
  if (code != 0) return code;
  if (leftovers > 0) {
    std::cerr << "quorvane-leftover-check: " << leftovers
              << " process(es) started by the tests were still running after them\n";
    return 1;
  }
  return 0;
}
