// quorvane-private-mounts: runs a command in a mount namespace of its own, with a few mounts
// that nothing outside it sees, so a test can give a process a small disk or its own
// /etc/hosts without touching the machine's.
//
//   quorvane-private-mounts [--or-plain] [--tmpfs DIR KIB]... [--bind FILE TARGET]...
//                           -- PROGRAM [ARG]...
//
// --tmpfs mounts an empty tmpfs of KIB KiB on the folder DIR; --bind puts FILE in place of
// TARGET (a file over a file). The mounts are made in the order given, then PROGRAM (a path,
// not looked up in PATH) replaces this process, keeping its process id. The mounts end with
// the last process of the namespace; nothing is left to unmount.
//
// Root gets a plain mount namespace. Anyone else gets a user namespace with it, in which the
// caller is root (its own user and group mapped to 0) and may mount; files made there belong
// to the caller outside.
//
// Exit status: PROGRAM's own once it runs; kRefusedExit with one line on stderr when the
// namespace or a mount is refused (what was refused and the system's reason), so a test can
// skip with that line; 125 for a wrong command line; 127 when PROGRAM cannot be run.
// With --or-plain a refusal is only reported (the same line, on stderr), and PROGRAM runs all
// the same, with the mounts that were made before it: for a whole test program whose mounts
// keep it hermetic where the system allows them, and that still runs where it does not.
// Single-threaded on purpose: unshare(CLONE_NEWUSER) refuses a process with several threads.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "private_mounts.h"

namespace {

using quorvane::testing::kPrivateMountsRefused;

struct Mount {
  bool tmpfs = false;
  std::string source;  // --bind: the file put in place
  std::string target;
  unsigned long kib = 0;  // --tmpfs
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "quorvane-private-mounts: %s\nusage: quorvane-private-mounts [--or-plain] "
               "[--tmpfs DIR KIB]... [--bind FILE TARGET]... -- PROGRAM [ARG]...\n",
               why);
  std::exit(125);
}

// Set by --or-plain: a refusal runs the program anyway.
bool or_plain = false;
char** program = nullptr;

[[noreturn]] void run_program() {
  ::execv(program[0], program);
  std::fprintf(stderr, "cannot run %s: %s\n", program[0], std::strerror(errno));
  std::exit(127);
}

[[noreturn]] void refused(const std::string& what, int error) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), std::strerror(error));
  if (or_plain) run_program();
  std::exit(kPrivateMountsRefused);
}

// Writes `text` to a file of /proc/self; the errno of the failure, 0 on success.
int write_proc(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int error = written ? 0 : errno;
  ::close(fd);
  return error;
}

void enter_namespace() {
  if (::unshare(CLONE_NEWNS) == 0) return;
  if (errno != EPERM) refused("cannot make a private mount namespace", errno);
  // Not privileged here: a user namespace makes the caller root over a mount namespace of its
  // own. The ids must be read before, as the new namespace maps nothing until told.
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
    refused("cannot make a private mount namespace", errno);
  }
  // An unprivileged process may write gid_map only once setgroups is denied (it could
  // otherwise drop a group that is denying it access). Kernels before 3.19 lack the file.
  if (const int error = write_proc("/proc/self/setgroups", "deny"); error != 0 && error != ENOENT) {
    refused("cannot deny setgroups in the private user namespace", error);
  }
  if (const int error = write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n")) {
    refused("cannot map the user into the private user namespace", error);
  }
  if (const int error = write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
    refused("cannot map the group into the private user namespace", error);
  }
}

void make(const Mount& mount) {
  if (mount.tmpfs) {
    const std::string options = "size=" + std::to_string(mount.kib) + "k";
    if (::mount("tmpfs", mount.target.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) !=
        0) {
      refused("cannot mount a tmpfs on " + mount.target, errno);
    }
  } else if (::mount(mount.source.c_str(), mount.target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    refused("cannot bind " + mount.source + " over " + mount.target, errno);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Mount> mounts;
  int at = 1;
  for (; at < argc; ++at) {
    const std::string_view option = argv[at];
    if (option == "--") break;
    if (option == "--or-plain") {
      or_plain = true;
      continue;
    }
    if (at + 2 >= argc) usage("an option lacks its two values");
    if (option == "--tmpfs") {
      char* end = nullptr;
      const unsigned long kib = std::strtoul(argv[at + 2], &end, 10);
      if (end == argv[at + 2] || *end != '\0' || kib == 0) usage("KIB must be a positive number");
      mounts.push_back({.tmpfs = true, .source = {}, .target = argv[at + 1], .kib = kib});
    } else if (option == "--bind") {
      mounts.push_back({.source = argv[at + 1], .target = argv[at + 2]});
    } else {
      usage("unknown option");
    }
    at += 2;
  }
  if (at + 1 >= argc) usage("no program after --");
  program = argv + at + 1;

  enter_namespace();
  // Mounts made from here on must not reach the namespace this one was copied from (a shared
  // root would carry them back out).
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    refused("cannot make the mounts private", errno);
  }
  for (const Mount& mount : mounts) make(mount);
  run_program();
}
