// The test suite's leftover-process check, run on small shell commands that leave processes
// behind in the ways tests do.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

struct Checked {
  int code;
  std::string errors;
};

// Runs `script` with sh under the check (a grace period of one second).
Checked run_checked(const std::string& script, const fs::path& folder) {
  const fs::path errors = folder / "errors";
  const std::string command = "QUORVANE_LEFTOVER_GRACE_MS=1000 '" QUORVANE_LEFTOVER_CHECK
                              "' sh -c '" +
                              script + "' 2>'" + errors.string() + "'";
  const int status = std::system(command.c_str());
  std::ifstream in(errors);
  std::ostringstream text;
  text << in.rdbuf();
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text.str()};
}

pid_t read_pid(const fs::path& file) {
  pid_t pid = 0;
  std::ifstream(file) >> pid;
  return pid;
}

class LeftoverCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("quorvane-leftover-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }
  fs::path folder_;
};

TEST_F(LeftoverCheck, AProcessThatOutlivesTheCommandFailsTheRunAndIsKilled) {
  const std::string pid_file = (folder_ / "pid").string();
  const struct {
    const char* name;
    std::string script;
    int code;
  } cases[] = {
      {"a forgotten child", "sleep 60 & echo $! >" + pid_file + "; exit 0", 1},
      {"a double-forked daemon", "(sleep 61 & echo $! >" + pid_file + ") ; exit 0", 1},
      {"a failed command keeps its status", "sleep 62 & echo $! >" + pid_file + "; exit 3", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Checked run = run_checked(c.script, folder_);
    EXPECT_EQ(run.code, c.code) << run.errors;
    const pid_t leaked = read_pid(pid_file);
    ASSERT_GT(leaked, 0);
    EXPECT_NE(run.errors.find("process " + std::to_string(leaked) + " outlived the tests: sleep"),
              std::string::npos)
        << run.errors;
    EXPECT_NE(::kill(leaked, 0), 0) << "the leftover was killed and reaped";
  }
}

TEST_F(LeftoverCheck, ACommandThatCleansUpPassesWithItsOwnStatus) {
  const struct {
    const char* script;
    int code;
  } cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"sleep 60 & kill $!; wait; exit 0", 0},
      {"(sleep 0.3 &) ; exit 0", 0},  // still ending when the command ends: waited for
  };
  for (const auto& c : cases) {
    const Checked run = run_checked(c.script, folder_);
    EXPECT_EQ(run.code, c.code) << c.script << "\n" << run.errors;
    EXPECT_EQ(run.errors, "") << c.script;
  }
}

}  // namespace
