// The exit: running asynchronous commands are asked to stop and waited for only briefly.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "app_fixture.h"

namespace quorvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The in-memory keychain, whose writes can be made to hang like a keychain waiting on an
// unlock prompt nobody sees.
class StallingStore final : public CredentialStore {
 public:
  StoreRead read(std::string_view account) override { return inner_.read(account); }
  std::optional<StoreFailure> write(std::string_view account,
                                    const std::vector<std::uint8_t>& secret) override {
    std::unique_lock lock(mutex_);
    if (stalling_) {
      ++stalled_;
      changed_.notify_all();
      changed_.wait_for(lock, std::chrono::seconds(30), [this] { return !stalling_; });
    }
    lock.unlock();
    return inner_.write(account, secret);
  }
  std::optional<StoreFailure> remove(std::string_view account) override {
    return inner_.remove(account);
  }

  void stall(bool on) {
    std::lock_guard lock(mutex_);
    stalling_ = on;
    changed_.notify_all();
  }
  bool wait_for_stalled_write() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return stalled_ > 0; });
  }

 private:
  MemoryCredentialStore inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stalling_ = false;
  int stalled_ = 0;
};

constexpr const char* kSaveWithKey =
    R"({"input":{"ollamaUrl":"http://127.0.0.1:11434","genModel":"g","embedModel":"e",)"
    R"("cloudEnabled":false,"cloudProvider":"anthropic","claudeModel":"c","openaiModel":"o",)"
    R"("googleModel":"gm","claudeApiKey":"sk-ant-1234"}})";

// An App left to its running commands is never destroyed (they still use it); keeping it
// reachable here also keeps the leak checker quiet.
App* abandoned_app = nullptr;

TEST(AppExitTest, ACommandThatDoesNotEndIsNotWaitedForBeyondTheGrace) {
  TempDir dir;
  FakeHost host(dir.path());
  auto store = std::make_shared<StallingStore>();
  AppOptions options;
  options.keychain = store;
  auto app = std::make_unique<App>(host, options);
  ASSERT_TRUE(app->setup());

  store->stall(true);
  auto answered = std::make_shared<std::promise<std::string>>();
  auto answer = answered->get_future();
  app->dispatch("save_settings", kSaveWithKey,
                [answered](bool, std::string text) { answered->set_value(std::move(text)); });
  ASSERT_TRUE(store->wait_for_stalled_write());

  app->handle_exit_request();
  const auto start = Clock::now();
  EXPECT_EQ(app->shutdown(std::chrono::milliseconds(300)), 1u);
  const auto took = Clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(300));
  // The grace, then at most the wait for the database lock the stalled command holds.
  EXPECT_LT(took, std::chrono::milliseconds(300) + kExitDatabaseWait + std::chrono::seconds(1));

  // Nothing new starts once the exit has begun.
  Answer late = call(*app, "save_settings", kSaveWithKey);
  EXPECT_FALSE(late.ok);
  EXPECT_EQ(late.text, kClosingText);

  // The stalled command is still running; let it end so the test leaves no thread behind
  // blocked in the store.
  store->stall(false);
  EXPECT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  abandoned_app = app.release();
}

TEST(AppExitTest, NothingRunningMeansNoWait) {
  TempDir dir;
  FakeHost host(dir.path());
  AppOptions options;
  options.keychain = std::make_shared<MemoryCredentialStore>();
  App app(host, options);
  ASSERT_TRUE(app.setup());
  // Commands that ended before the exit are not counted.
  EXPECT_TRUE(call(app, "save_settings", kSaveWithKey).ok);
  app.handle_exit_request();
  const auto start = Clock::now();
  EXPECT_EQ(app.shutdown(), 0u);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(error_text(app, "save_settings", kSaveWithKey), kClosingText);
  // Synchronous commands answer on the main thread as before.
  EXPECT_TRUE(call(app, "list_matters").ok);
}

TEST(AppExitTest, LongCommandsDoNotHoldUpOthers) {
  // Each asynchronous command has a thread of its own: many stalled at once still leave
  // room for the next one.
  TempDir dir;
  FakeHost host(dir.path());
  auto store = std::make_shared<StallingStore>();
  AppOptions options;
  options.keychain = store;
  App app(host, options);
  ASSERT_TRUE(app.setup());
  store->stall(true);
  std::vector<std::future<std::string>> stalled;
  for (int i = 0; i < 16; ++i) {
    auto answered = std::make_shared<std::promise<std::string>>();
    stalled.push_back(answered->get_future());
    app.dispatch("save_settings", kSaveWithKey,
                 [answered](bool, std::string text) { answered->set_value(std::move(text)); });
  }
  ASSERT_TRUE(store->wait_for_stalled_write());
  // One holds the database lock inside the keychain; a command that fails before taking it
  // is answered at once.
  Answer other = call(app, "save_settings", R"({"input":{}})");
  EXPECT_EQ(other.text,
            "invalid args `input` for command `save_settings`: missing field `ollamaUrl`");
  store->stall(false);
  for (auto& answer : stalled) {
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
}

}  // namespace
}  // namespace quorvane::testing
