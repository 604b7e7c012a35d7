// The engine process owner against real child processes, observed through /proc.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>

#include "../db/db_fixture.h"
#include "common/closing.h"
#include "engine/engine_process.h"
#include "engine/engine_start.h"

namespace quorvane {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

fs::path write_script(const fs::path& path, const std::string& body) {
  testing::write_bytes(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits up to `limit` for `done`.
template <class Pred>
bool eventually(Pred done, std::chrono::seconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The process exists (a zombie counts: it has not been reaped).
bool exists(pid_t pid) {
  return ::kill(pid, 0) == 0;
}

TEST(EngineProcess, StartsWithServeOllamaHostAndNothingButNullOutput) {
  TempDir dir;
  const fs::path seen = dir.path() / "seen";
  const auto program =
      write_script(dir.path() / "ollama", "echo \"$# $1 $OLLAMA_HOST\" > '" + seen.string() +
                                              "'\necho noise\nexec sleep 60\n");
  ::setenv("OLLAMA_HOST", "inherited:1", 1);
  // An ignored signal stays ignored across an exec unless the child resets it: SIGUSR1, and
  // the C library's own signal 32, which only the system call sets (a process that
  // posix_spawn started without resetting signals has it ignored). The kernel's record of
  // the action begins with the handler on the architectures the tests run on.
  struct sigaction ignore {};
  struct sigaction before {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &before), 0);
  unsigned long ignore_raw[16] = {reinterpret_cast<unsigned long>(SIG_IGN)};
  unsigned long before_raw[16] = {};
  ASSERT_EQ(::syscall(SYS_rt_sigaction, 32, ignore_raw, before_raw, (NSIG - 1) / 8), 0);
  // Started from a thread that blocks SIGTERM, as the test host's threads do.
  std::optional<Result<EngineProcess>> started;
  std::thread starter([&] {
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &block, nullptr);
    started.emplace(EngineProcess::spawn(program, "127.0.0.1:5555/"));
  });
  starter.join();
  ::unsetenv("OLLAMA_HOST");
  ::sigaction(SIGUSR1, &before, nullptr);
  ::syscall(SYS_rt_sigaction, 32, before_raw, nullptr, (NSIG - 1) / 8);
  ASSERT_TRUE(*started) << started->error();
  EngineProcess child = std::move(**started);
  const pid_t pid = child.pid();
  const fs::path proc = "/proc/" + std::to_string(pid);

  ASSERT_TRUE(eventually([&] { return slurp(seen) == "1 serve 127.0.0.1:5555/\n"; }))
      << slurp(seen);
  ASSERT_TRUE(eventually([&] { return slurp(proc / "comm") == "sleep\n"; }));
  EXPECT_EQ(fs::read_symlink(proc / "fd" / "1"), "/dev/null");
  EXPECT_EQ(fs::read_symlink(proc / "fd" / "2"), "/dev/null");
  // Right after the exec, the loader of `sleep` may still hold its own files open (the
  // library cache, locale files); an inherited descriptor would stay open for good.
  std::string beyond_stderr;
  const bool only_standard = eventually([&] {
    beyond_stderr.clear();
    for (const auto& fd : fs::directory_iterator(proc / "fd")) {
      if (std::stoi(fd.path().filename().string()) <= 2) continue;
      std::error_code gone;
      beyond_stderr += fd.path().filename().string() + " -> " +
                       fs::read_symlink(fd.path(), gone).string() + "\n";
    }
    return beyond_stderr.empty();
  });
  EXPECT_TRUE(only_standard) << beyond_stderr;
  const std::string status = slurp(proc / "status");
  EXPECT_NE(status.find("SigBlk:\t0000000000000000"), std::string::npos) << status;
  EXPECT_NE(status.find("SigIgn:\t0000000000000000"), std::string::npos) << status;

  child.kill_and_wait();
  EXPECT_EQ(child.pid(), -1);
  EXPECT_FALSE(exists(pid)) << "killed and reaped";
  child.kill_and_wait();  // holds nothing now
}

// A program the system cannot run: its exec's error, and no child left behind.
TEST(EngineProcess, AProgramThatCannotBeRunGivesTheSystemsText) {
  TempDir dir;
  testing::write_bytes(dir.path() / "not-executable", "#!/bin/sh\n");
  testing::write_bytes(dir.path() / "no-format", "not a program\n");
  ::chmod((dir.path() / "no-format").c_str(), 0755);
  const struct {
    fs::path program;
    std::string text;
  } cases[] = {
      {"/nonexistent/bin/ollama", "No such file or directory"},
      {dir.path() / "not-executable", "Permission denied"},
      {dir.path() / "no-format", "Exec format error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto started = EngineProcess::spawn(c.program, "x");
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "Failed to start the local AI engine: " + c.text);
    siginfo_t info{};
    const int waited = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
    EXPECT_TRUE(waited < 0 ? errno == ECHILD : info.si_pid == 0)
        << "left unreaped: " << info.si_pid;
  }
}

// The child's life is tied to this process, not to the thread that started it: a command's
// thread ends long before the engine it started should.
TEST(EngineProcess, AChildOutlivesTheThreadThatStartedIt) {
  TempDir dir;
  const fs::path ping = dir.path() / "ping";
  const fs::path pong = dir.path() / "pong";
  const auto program = write_script(
      dir.path() / "ollama", "while [ ! -e '" + ping.string() + "' ]; do sleep 0.02; done\n" +
                                 ": > '" + pong.string() + "'\nexec sleep 60\n");
  std::optional<Result<EngineProcess>> started;
  pid_t starter_id = 0;
  std::thread starter([&] {
    starter_id = ::gettid();
    started.emplace(EngineProcess::spawn(program, "x"));
  });
  starter.join();
  ASSERT_TRUE(*started) << started->error();
  EngineProcess child = std::move(**started);
  // Gone from the process's threads: whatever its end sends its children has been sent.
  const fs::path thread = "/proc/self/task/" + std::to_string(starter_id);
  ASSERT_TRUE(eventually([&] { return !fs::exists(thread); }, std::chrono::seconds(30)));

  testing::write_bytes(ping, "");
  EXPECT_TRUE(eventually([&] { return fs::exists(pong); }, std::chrono::seconds(30)))
      << "the child still runs and answers";
  child.kill_and_wait();
}

TEST(EngineProcess, DestroyingOrReplacingTheOwnerStopsItsChild) {
  TempDir dir;
  const auto program = write_script(dir.path() / "ollama", "exec sleep 60\n");
  pid_t first = -1;
  pid_t second = -1;
  {
    auto a = EngineProcess::spawn(program, "a");
    auto b = EngineProcess::spawn(program, "b");
    ASSERT_TRUE(a && b);
    first = a->pid();
    second = b->pid();
    *a = std::move(*b);  // a's own child is stopped
    EXPECT_FALSE(exists(first));
    EXPECT_EQ(a->pid(), second);
  }
  EXPECT_FALSE(exists(second));
}

TEST(EngineProcess, AReleasedChildRunsOnAndIsReapedWhenItEnds) {
  TempDir dir;
  const fs::path go = dir.path() / "go";
  const auto program = write_script(dir.path() / "ollama",
                                    "while [ ! -e '" + go.string() + "' ]; do sleep 0.02; done\n");
  auto child = EngineProcess::spawn(program, "x");
  ASSERT_TRUE(child);
  const pid_t pid = child->pid();
  child->release();
  EXPECT_EQ(child->pid(), -1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(exists(pid)) << "released, not stopped";
  testing::write_bytes(go, "");
  // Once it ends, the waiter reaps it: no zombie stays behind.
  EXPECT_TRUE(eventually([&] { return !exists(pid); }));
}

TEST(EngineProcess, AChildThatAlreadyEndedIsOnlyReaped) {
  TempDir dir;
  auto child = EngineProcess::spawn(write_script(dir.path() / "ollama", "exit 0\n"), "x");
  ASSERT_TRUE(child);
  const pid_t pid = child->pid();
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  child->kill_and_wait();
  EXPECT_FALSE(exists(pid));
}

}  // namespace
}  // namespace quorvane

namespace quorvane {
namespace {

// A stop while a started engine is awaited ends the wait at once, with the closing text: the
// engine was not given its time, so it is not reported as one that never became ready.
TEST(EngineStart, AStopDuringTheReadinessWaitAnswersThatTheApplicationIsClosing) {
  TempDir dir;
  const fs::path program = engine_executable_path(dir.path());
  fs::create_directories(program.parent_path());
  write_script(program, "exec sleep 600\n");
  std::optional<EngineProcess> kept;
  const EngineRecorder record = [&kept](EngineProcess& child) -> Result<void> {
    kept = std::move(child);
    return ok_result();
  };
  std::stop_source stop;
  const EngineProgressSink progress = [&stop](const EngineSetupProgress& event) {
    if (event.stage == "starting") stop.request_stop();
  };
  // Pauses only the stop can cut short; nothing listens on port 1.
  const ReadinessWait wait{.probes = 2, .pause = std::chrono::seconds(60)};
  const Result<void> started =
      start_engine(dir.path(), "http://127.0.0.1:1", record, progress, wait, stop.get_token());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), kClosingText);
  ASSERT_TRUE(kept.has_value()) << "the started child is the recorder's to stop";
  kept->kill_and_wait();
}

}  // namespace
}  // namespace quorvane
