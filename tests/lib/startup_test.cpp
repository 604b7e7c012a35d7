#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "app_fixture.h"
#include "db/statements.h"
#include "lib/states.h"

extern char** environ;

namespace quorvane::testing {
namespace {

Result<void> setup_in(const std::filesystem::path& dir, std::shared_ptr<CredentialStore> store,
                      App** registered = nullptr) {
  static std::unique_ptr<FakeHost> host;
  static std::unique_ptr<App> app;
  app.reset();
  host = std::make_unique<FakeHost>(dir);
  AppOptions options;
  options.keychain = std::move(store);
  app = std::make_unique<App>(*host, options);
  auto result = app->setup();
  if (registered != nullptr) *registered = app.get();
  return result;
}

TEST(StartupTest, FirstStartCreatesTheDirectoryAndAnEncryptedDatabase) {
  TempDir dir;
  const auto data_dir = dir.path() / "deeper" / "legal.quorvane.app";
  auto store = std::make_shared<MemoryCredentialStore>();
  App* app = nullptr;
  ASSERT_TRUE(setup_in(data_dir, store, &app));
  ASSERT_NE(app->db_state(), nullptr);
  ASSERT_NE(app->engine_state(), nullptr);
  ASSERT_TRUE(std::filesystem::exists(data_dir / "quorvane.db"));
  std::ifstream file(data_dir / "quorvane.db", std::ios::binary);
  std::string head(16, '\0');
  file.read(head.data(), 16);
  EXPECT_NE(head, std::string("SQLite format 3\0", 16)) << "the file must be encrypted";
  EXPECT_EQ(ok_json(*app, "list_matters").size(), 3u);

  // The next start reads the same key and the same rows; the seed adds nothing.
  ok_json(*app, "create_matter", R"({"name":"Mine"})");
  ASSERT_TRUE(setup_in(data_dir, store, &app));
  EXPECT_EQ(ok_json(*app, "list_matters").size(), 4u);
}

TEST(StartupTest, AllMattersDeletedAreSeededAgainAtTheNextStart) {
  TempDir dir;
  auto store = std::make_shared<MemoryCredentialStore>();
  App* app = nullptr;
  ASSERT_TRUE(setup_in(dir.path(), store, &app));
  for (const auto& matter : ok_json(*app, "list_matters")) {
    ok_json(*app, "delete_matter", Json{{"matterId", matter["id"]}}.dump());
  }
  EXPECT_EQ(ok_json(*app, "list_matters").size(), 0u);
  ASSERT_TRUE(setup_in(dir.path(), store, &app));
  EXPECT_EQ(ok_json(*app, "list_matters").size(), 3u);
}

TEST(StartupTest, LegacyApiKeyRowsMoveIntoTheKeychain) {
  TempDir dir;
  auto store = std::make_shared<MemoryCredentialStore>();
  App* app = nullptr;
  ASSERT_TRUE(setup_in(dir.path(), store, &app));
  {
    auto lock = app->db_state()->lock();
    ASSERT_TRUE(lock);
    ASSERT_TRUE(upsert_setting(lock->db(), "claude_api_key", "sk-legacy-wxyz"));
  }
  ASSERT_TRUE(setup_in(dir.path(), store, &app));
  const Json view = ok_json(*app, "get_settings");
  EXPECT_EQ(view["hasClaudeKey"], true);
  EXPECT_EQ(view["claudeKeyHint"], "\u2026wxyz");
}

TEST(StartupTest, FatalStepsNameTheStepAndRegisterNothing) {
  TempDir dir;
  auto store = std::make_shared<MemoryCredentialStore>();

  // A file where the directory should be: it cannot be made, so it cannot hold the start-up
  // lock, and the start never goes on without it; the error says why.
  const auto blocked = dir.path() / "blocked";
  std::ofstream(blocked) << "a file";
  App* app = nullptr;
  auto result = setup_in(blocked, store, &app);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "failed to open/migrate encrypted database: Could not make the folder " +
                blocked.string() + ": Not a directory");
  EXPECT_EQ(app->db_state(), nullptr);
  EXPECT_EQ(app->engine_state(), nullptr);
  EXPECT_EQ(error_text(*app, "list_matters"),
            "state not managed for field `state` on command `list_matters`. You must call "
            "`.manage()` before using this command");

  // No keychain to keep a new database key in.
  auto refusing = std::make_shared<MemoryCredentialStore>();
  refusing->fail_writes(StoreFailure{StoreFailure::Kind::kUnreachable, "no session bus"});
  result = setup_in(dir.path() / "fresh", refusing);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "failed to open/migrate encrypted database: Could not save to the system keychain: "
            "Couldn't access platform secure storage: no session bus");

  // A file that is no database at all.
  const auto garbage = dir.path() / "garbage";
  std::filesystem::create_directories(garbage);
  std::ofstream(garbage / "quorvane.db") << std::string(4096, 'x');
  result = setup_in(garbage, store);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "failed to open/migrate encrypted database: " + (garbage / "quorvane.db").string() +
                " could not be opened as an encrypted or plain database. It may "
                "be corrupted.");
}

TEST(StartupTest, SchemaAndSeedFailuresNameTheirStep) {
  struct Case {
    std::string sql, expected;
  };
  const Case cases[] = {
      // The table's name taken by a view: its index cannot be created.
      {"DROP TABLE audit_log; CREATE VIEW audit_log AS SELECT 1 AS created_at;",
       "failed to init schema: views may not be indexed"},
      // No matters left, so the seed runs, and its first insert is refused.
      {"DELETE FROM matters; CREATE TRIGGER refuse BEFORE INSERT ON matters "
       "BEGIN SELECT RAISE(ABORT, 'matters are read-only'); END;",
       "failed to seed: matters are read-only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    TempDir dir;
    auto store = std::make_shared<MemoryCredentialStore>();
    App* app = nullptr;
    ASSERT_TRUE(setup_in(dir.path(), store, &app));
    {
      auto lock = app->db_state()->lock();
      ASSERT_TRUE(lock);
      ASSERT_TRUE(lock->db().execute_batch(c.sql));
    }
    auto result = setup_in(dir.path(), store, &app);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected);
    EXPECT_EQ(app->db_state(), nullptr);
    EXPECT_EQ(app->engine_state(), nullptr);
  }
}

TEST(StartupTest, UnresolvableDirectoryIsFatal) {
  TempDir dir;
  FakeHost host(dir.path());
  host.fail_resolving("neither XDG_DATA_HOME nor HOME gives an absolute directory");
  AppOptions options;
  options.keychain = std::make_shared<MemoryCredentialStore>();
  App app(host, options);
  auto result = app.setup();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "failed to resolve app data dir: neither XDG_DATA_HOME nor HOME gives an absolute "
            "directory");
}

TEST(AppDataDirTest, FollowsXdgDataHomeThenHome) {
  const char* saved_xdg = std::getenv("XDG_DATA_HOME");
  const char* saved_home = std::getenv("HOME");
  const std::string xdg = saved_xdg ? saved_xdg : "", home = saved_home ? saved_home : "";

  ::setenv("XDG_DATA_HOME", "/data/xdg", 1);
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(*resolve_default_app_data_dir(), "/data/xdg/legal.quorvane.app");
  ::setenv("XDG_DATA_HOME", "relative/dir", 1);
  EXPECT_EQ(*resolve_default_app_data_dir(), "/home/someone/.local/share/legal.quorvane.app");
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(*resolve_default_app_data_dir(), "/home/someone/.local/share/legal.quorvane.app");
  ::unsetenv("HOME");
  EXPECT_FALSE(resolve_default_app_data_dir());

  saved_xdg ? ::setenv("XDG_DATA_HOME", xdg.c_str(), 1) : ::unsetenv("XDG_DATA_HOME");
  saved_home ? ::setenv("HOME", home.c_str(), 1) : ::unsetenv("HOME");
}

// --- Poisoned locks -------------------------------------------------------------------------

TEST(PoisonableMutexTest, OnlyAnUnwindingHolderPoisons) {
  PoisonableMutex mutex;
  {
    auto guard = mutex.lock();
    ASSERT_TRUE(guard);
  }
  EXPECT_FALSE(mutex.poisoned());

  // A holder that catches its own exception inside is not unwound past the lock.
  {
    auto guard = mutex.lock();
    try {
      throw std::runtime_error("handled");
    } catch (const std::exception&) {
    }
  }
  EXPECT_FALSE(mutex.poisoned());

  std::thread task([&] {
    try {
      auto guard = mutex.lock();
      throw std::runtime_error("task died");
    } catch (const std::exception&) {
    }
  });
  task.join();
  EXPECT_TRUE(mutex.poisoned());
  for (int attempt = 0; attempt < 2; ++attempt) {  // the failed take does not keep it held
    auto again = mutex.lock();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "poisoned lock: another task failed inside");
  }
}

using PoisonedDatabaseTest = AppTest;

TEST_F(PoisonedDatabaseTest, EveryLaterDatabaseCommandAnswersTheFixedText) {
  std::thread task([this] {
    try {
      auto lock = db().lock();
      throw std::runtime_error("died while holding the database");
    } catch (const std::exception&) {
    }
  });
  task.join();

  const std::pair<std::string, std::string> calls[] = {
      {"list_matters", "{}"},
      {"create_matter", R"({"name":"x"})"},
      {"list_documents", R"({"matterId":"x"})"},
      {"delete_document", R"({"documentId":"x"})"},
      {"delete_matter", R"({"matterId":"x"})"},
      {"list_messages", R"({"matterId":"x"})"},
      {"list_audit_log", "{}"},
      {"get_settings", "{}"},
      {"reset_logo", "{}"},
      {"save_settings",
       R"({"input":{"ollamaUrl":"u","genModel":"g","embedModel":"e","cloudEnabled":false,)"
       R"("cloudProvider":"openai","claudeModel":"c","openaiModel":"o","googleModel":"g"}})"},
  };
  for (const auto& [command, args] : calls) {
    EXPECT_EQ(error_text(app(), command, args), "poisoned lock: another task failed inside")
        << command;
  }
  // Argument errors still come first: the key is read before the body takes the lock.
  EXPECT_EQ(error_text(app(), "list_documents"),
            "invalid args `matterId` for command `list_documents`: command list_documents "
            "missing required key matterId");
}

// --- Exit handling ---------------------------------------------------------------------------

pid_t spawn(const char* program, const char* arg) {
  pid_t pid = 0;
  char* argv[] = {const_cast<char*>(program), const_cast<char*>(arg), nullptr};
  EXPECT_EQ(posix_spawnp(&pid, program, nullptr, nullptr, argv, environ), 0);
  return pid;
}

// True while the process exists and has not been reaped (a zombie still counts).
bool exists(pid_t pid) {
  return ::kill(pid, 0) == 0;
}

using ExitTest = AppTest;

TEST_F(ExitTest, ExitRequestKillsAndReapsTheRecordedServer) {
  const pid_t child = spawn("sleep", "60");
  {
    auto lock = app().engine_state()->lock();
    ASSERT_TRUE(lock);
    lock->child().emplace(child);
  }
  app().handle_exit_request();
  EXPECT_FALSE(exists(child)) << "killed and reaped";
  auto lock = app().engine_state()->lock();
  ASSERT_TRUE(lock);
  EXPECT_FALSE(lock->child().has_value());
}

TEST_F(ExitTest, AServerThatAlreadyEndedIsReapedWithoutError) {
  const pid_t child = spawn("true", nullptr);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  {
    auto lock = app().engine_state()->lock();
    ASSERT_TRUE(lock);
    lock->child().emplace(child);
  }
  app().handle_exit_request();
  EXPECT_FALSE(exists(child));
  app().handle_exit_request();  // nothing recorded any more
}

TEST_F(ExitTest, PoisonedEngineLockStopsNothing) {
  const pid_t child = spawn("sleep", "60");
  std::thread task([&] {
    try {
      auto lock = app().engine_state()->lock();
      lock->child().emplace(child);
      throw std::runtime_error("engine start died");
    } catch (const std::exception&) {
    }
  });
  task.join();
  app().handle_exit_request();
  EXPECT_TRUE(exists(child));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace quorvane::testing
