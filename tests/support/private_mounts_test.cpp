// quorvane-private-mounts: what a command sees inside, what stays outside, and the one line
// a refused mount leaves for a test to skip with.
#include "private_mounts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;

ProgramRun run_private(const std::vector<std::string>& mounts, const std::string& script) {
  return run_program(
      with_private_mounts(QUORVANE_PRIVATE_MOUNTS, mounts, {"/bin/sh", "-c", script}));
}

dev_t device_of(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_dev;
}

// The mounts are the command's alone: it sees a tmpfs of the asked size and the bound file;
// outside, the folder is still the plain folder it was and the target keeps its content.
TEST(PrivateMounts, TheCommandSeesItsMountsAndNothingLeaksOut) {
  if (auto refused = private_mounts_refusal(QUORVANE_PRIVATE_MOUNTS)) GTEST_SKIP() << *refused;
  const TempDir dir;
  const fs::path disk = dir.path() / "disk";
  const fs::path source = dir.path() / "source";
  const fs::path target = dir.path() / "target";
  fs::create_directory(disk);
  std::ofstream(source) << "private\n";
  std::ofstream(target) << "shared\n";
  const dev_t before = device_of(disk);

  // The file system's type, then its size in bytes, then the bound file.
  const ProgramRun run = run_private(
      {"--tmpfs", disk.string(), "256", "--bind", source.string(), target.string()},
      "stat -f -c %T " + disk.string() + " && echo $(( $(stat -f -c '%b * %S' " + disk.string() +
          ") )) && cat " + target.string() + " && touch " + disk.string() + "/made");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "tmpfs\n262144\nprivate\n");

  EXPECT_EQ(device_of(disk), before);
  EXPECT_TRUE(fs::is_empty(disk));
  std::ostringstream kept;
  kept << std::ifstream(target).rdbuf();
  EXPECT_EQ(kept.str(), "shared\n");
}

// A mount the system refuses ends the run before the command, with the status that tells a
// test to skip and one line saying what was refused and why; unless the command is to run
// anyway (--or-plain).
TEST(PrivateMounts, ARefusedMountNamesItselfAndRunsNothing) {
  if (auto refused = private_mounts_refusal(QUORVANE_PRIVATE_MOUNTS)) GTEST_SKIP() << *refused;
  const TempDir dir;
  const fs::path missing = dir.path() / "missing";
  const fs::path ran = dir.path() / "ran";
  const ProgramRun run = run_private({"--tmpfs", missing.string(), "64"}, "touch " + ran.string());
  EXPECT_EQ(run.status, kPrivateMountsRefused);
  EXPECT_EQ(run.err,
            "cannot mount a tmpfs on " + missing.string() + ": No such file or directory\n");
  EXPECT_EQ(private_mounts_refused(run),
            "cannot mount a tmpfs on " + missing.string() + ": No such file or directory");
  EXPECT_FALSE(fs::exists(ran));

  // --or-plain reports the same refusal and runs the command all the same.
  const ProgramRun plain =
      run_private({"--or-plain", "--tmpfs", missing.string(), "64"}, "touch " + ran.string());
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.err, run.err);
  EXPECT_TRUE(fs::exists(ran));
}

}  // namespace
}  // namespace quorvane::testing
