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

// A real App whose keychain can be made to stall.
class AppExitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AppOptions options;
    options.keychain = store_;
    app_ = std::make_unique<App>(host_, options);
    auto setup = app_->setup();
    ASSERT_TRUE(setup) << setup.error();
  }
  // Starts save_settings with an API key; its answer arrives in the future.
  std::future<std::string> start_saving() {
    auto answered = std::make_shared<std::promise<std::string>>();
    auto answer = answered->get_future();
    app_->dispatch("save_settings", kSaveWithKey,
                   [answered](bool, std::string text) { answered->set_value(std::move(text)); });
    return answer;
  }

  TempDir dir_;
  FakeHost host_{dir_.path()};
  std::shared_ptr<StallingStore> store_ = std::make_shared<StallingStore>();
  std::unique_ptr<App> app_;
};

TEST_F(AppExitTest, ACommandThatDoesNotEndIsNotWaitedForBeyondTheGrace) {
  store_->stall(true);
  auto answer = start_saving();
  ASSERT_TRUE(store_->wait_for_stalled_write());

  app_->handle_exit_request();
  const auto start = Clock::now();
  EXPECT_EQ(app_->shutdown(std::chrono::milliseconds(300)), 1u);
  const auto took = Clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(300));
  // The grace, then at most the wait for the database lock the stalled command holds.
  EXPECT_LT(took, std::chrono::milliseconds(300) + kExitDatabaseWait + std::chrono::seconds(1));

  // Nothing new starts once the exit has begun.
  Answer late = call(*app_, "save_settings", kSaveWithKey);
  EXPECT_FALSE(late.ok);
  EXPECT_EQ(late.text, kClosingText);

  // The stalled command is still running; let it end so the test leaves no thread behind
  // blocked in the store.
  store_->stall(false);
  EXPECT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(app_->shutdown(std::chrono::seconds(10)), 0u);
  abandoned_app = app_.release();
}

TEST_F(AppExitTest, NothingRunningMeansNoWait) {
  // Commands that ended before the exit are not counted.
  EXPECT_TRUE(call(*app_, "save_settings", kSaveWithKey).ok);
  app_->handle_exit_request();
  const auto start = Clock::now();
  EXPECT_EQ(app_->shutdown(), 0u);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(error_text(*app_, "save_settings", kSaveWithKey), kClosingText);
  // Synchronous commands answer on the main thread as before.
  EXPECT_TRUE(call(*app_, "list_matters").ok);
}

TEST_F(AppExitTest, LongCommandsDoNotHoldUpOthers) {
  // Each asynchronous command has a thread of its own: many stalled at once still leave
  // room for the next one.
  store_->stall(true);
  std::vector<std::future<std::string>> stalled;
  for (int i = 0; i < 16; ++i) stalled.push_back(start_saving());
  ASSERT_TRUE(store_->wait_for_stalled_write());
  // One holds the database lock inside the keychain; a command that fails before taking it
  // is answered at once.
  Answer other = call(*app_, "save_settings", R"({"input":{}})");
  EXPECT_EQ(other.text,
            "invalid args `input` for command `save_settings`: missing field `ollamaUrl`");
  store_->stall(false);
  for (auto& answer : stalled) {
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
}

}  // namespace
}  // namespace quorvane::testing
