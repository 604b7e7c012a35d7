// A crash at a chosen moment, for tests of what a kill leaves on disk. Loaded into a program
// with LD_PRELOAD, it counts the file steps the program takes under one folder (the calls that
// make, move or remove a name there: link, rename, unlink and remove, with their *at forms) and
// kills the process with SIGKILL at the step numbered QUORVANE_KILL_AT_STEP (from 1), before
// that step is carried out: the process dies right after the step before, as if the power had
// gone then. Nothing else is changed.
//
//   QUORVANE_KILL_UNDER=DIR        the folder whose steps count (an absolute path)
//   QUORVANE_KILL_AT_STEP=N        the step not carried out; none (or 0): count only
//   QUORVANE_FILE_STEP_TRACE=FILE  appends "N call path [new path]" for every step counted
//   QUORVANE_REFUSE_LINKS=1        link and linkat fail with EPERM, as on a file system that
//                                  makes no hard links (the refusal counts as a step)
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

static char g_under[PATH_MAX];
static size_t g_under_length;
static long g_kill_at;
static int g_refuse_links;
static char g_trace[PATH_MAX];
static long g_steps;

__attribute__((constructor)) static void read_settings(void) {
  const char* under = getenv("QUORVANE_KILL_UNDER");
  if (under != NULL && under[0] == '/' && strlen(under) < sizeof g_under) {
    strcpy(g_under, under);
    g_under_length = strlen(g_under);
    while (g_under_length > 1 && g_under[g_under_length - 1] == '/') g_under[--g_under_length] = 0;
  }
  const char* at = getenv("QUORVANE_KILL_AT_STEP");
  if (at != NULL) g_kill_at = strtol(at, NULL, 10);
  const char* refuse = getenv("QUORVANE_REFUSE_LINKS");
  g_refuse_links = refuse != NULL && strcmp(refuse, "1") == 0;
  const char* trace = getenv("QUORVANE_FILE_STEP_TRACE");
  if (trace != NULL && strlen(trace) < sizeof g_trace) strcpy(g_trace, trace);
}

// Whether `path`, taken relative to the folder `dirfd` names, lies under the watched folder.
static int is_watched(int dirfd, const char* path) {
  if (g_under_length == 0 || path == NULL) return 0;
  char full[PATH_MAX];
  if (path[0] == '/') {
    if (strlen(path) >= sizeof full) return 0;
    strcpy(full, path);
  } else {
    char base[PATH_MAX];
    ssize_t length = -1;
    if (dirfd == AT_FDCWD) {
      if (getcwd(base, sizeof base) != NULL) length = (ssize_t)strlen(base);
    } else {
      char link[64];
      snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
      length = readlink(link, base, sizeof base - 1);
    }
    if (length < 0) return 0;
    base[length] = 0;
    if (snprintf(full, sizeof full, "%s/%s", base, path) >= (int)sizeof full) return 0;
  }
  return strncmp(full, g_under, g_under_length) == 0 &&
         (full[g_under_length] == '/' || full[g_under_length] == 0);
}

// Counts one step on `path` (and `other`, the new name of a move or link); kills the process
// when it is the chosen one.
static void step(const char* call, int dirfd, const char* path, int other_dirfd,
                 const char* other) {
  if (!is_watched(dirfd, path) && !is_watched(other_dirfd, other)) return;
  const long number = __atomic_add_fetch(&g_steps, 1, __ATOMIC_SEQ_CST);
  if (g_trace[0] != 0) {
    const int saved = errno;
    FILE* out = fopen(g_trace, "ae");
    if (out != NULL) {
      fprintf(out, "%ld %s %s%s%s%s\n", number, call, path, other ? " " : "", other ? other : "",
              number == g_kill_at ? " (killed before it)" : "");
      fclose(out);
    }
    errno = saved;
  }
  if (number == g_kill_at) {
    syscall(SYS_kill, getpid(), SIGKILL);
    for (;;) pause();
  }
}

#define REAL(name, type) ((type)dlsym(RTLD_NEXT, name))

int unlink(const char* path) {
  step("unlink", AT_FDCWD, path, AT_FDCWD, NULL);
  return REAL("unlink", int (*)(const char*))(path);
}

int unlinkat(int dirfd, const char* path, int flags) {
  step("unlinkat", dirfd, path, AT_FDCWD, NULL);
  return REAL("unlinkat", int (*)(int, const char*, int))(dirfd, path, flags);
}

int remove(const char* path) {
  step("remove", AT_FDCWD, path, AT_FDCWD, NULL);
  return REAL("remove", int (*)(const char*))(path);
}

int rename(const char* from, const char* to) {
  step("rename", AT_FDCWD, from, AT_FDCWD, to);
  return REAL("rename", int (*)(const char*, const char*))(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  step("renameat", from_dir, from, to_dir, to);
  return REAL("renameat", int (*)(int, const char*, int, const char*))(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  step("renameat2", from_dir, from, to_dir, to);
  return REAL("renameat2", int (*)(int, const char*, int, const char*, unsigned))(
      from_dir, from, to_dir, to, flags);
}

int link(const char* from, const char* to) {
  step("link", AT_FDCWD, from, AT_FDCWD, to);
  if (g_refuse_links) {
    errno = EPERM;
    return -1;
  }
  return REAL("link", int (*)(const char*, const char*))(from, to);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  step("linkat", from_dir, from, to_dir, to);
  if (g_refuse_links) {
    errno = EPERM;
    return -1;
  }
  return REAL("linkat", int (*)(int, const char*, int, const char*, int))(from_dir, from, to_dir,
                                                                         to, flags);
}
