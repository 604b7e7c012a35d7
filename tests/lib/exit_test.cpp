// The exit: running asynchronous commands are asked to stop and waited for only briefly, no
// engine is recorded once it has begun, and the test host ends promptly and cleanly after
// commands that used TLS or flooded it with events.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "../testhost/host_process.h"
#include "app_fixture.h"
#include "db/statements.h"
#include "engine/engine_folder.h"
#include "loopback_server.h"
#include "ollama_standin.h"
#include "tls_standin.h"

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
  // The grace, then at most the wait for the database lock the stalled command holds: about
  // 1.3 s. The bound proves only that the stalled command (30 s) is not waited for, so it
  // leaves a busy machine room to spare.
  EXPECT_LT(took, std::chrono::milliseconds(300) + kExitDatabaseWait + std::chrono::seconds(10));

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

TEST_F(AppExitTest, AnEngineStartedAfterTheExitBeganIsNeitherStartedNorRecorded) {
  // An engine that leaves a mark when it runs, where nothing answers yet.
  const auto engine_dir = dir_.path() / "engine";
  const auto marker = dir_.path() / "engine-ran";
  const auto executable = engine_executable_path(engine_dir);
  std::filesystem::create_directories(executable.parent_path());
  std::ofstream(executable) << "#!/bin/sh\ntouch '" << marker.string() << "'\nexec sleep 30\n";
  std::filesystem::permissions(executable, std::filesystem::perms::owner_all);
  {
    auto db = app_->db_state()->lock();
    ASSERT_TRUE(db);
    ASSERT_TRUE(upsert_setting(db->db(), "ollama_url",
                               "http://127.0.0.1:" + std::to_string(unused_loopback_port())));
  }

  // The command waits for the database while the exit begins, so everything it does after
  // reading the settings (probe, start, record) comes after the exit's engine stop.
  std::optional<DbState::Lock> held;
  {
    auto db = app_->db_state()->lock();
    ASSERT_TRUE(db);
    held.emplace(std::move(*db));
  }
  auto answered = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  auto answer = answered->get_future();
  app_->dispatch("get_engine_status", "{}", [answered](bool ok, std::string text) {
    answered->set_value({ok, std::move(text)});
  });
  app_->handle_exit_request();
  held.reset();

  ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(answer.get().first);
  {
    auto engine = app_->engine_state()->lock();
    ASSERT_TRUE(engine);
    EXPECT_FALSE(engine->child().has_value());
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(app_->shutdown(), 0u);
}

// A test host started for one case, with its address and token.
struct RunningHost {
  explicit RunningHost(const std::filesystem::path& dir, const std::vector<std::string>& args = {},
                       const std::vector<std::string>& env = {})
      : process(dir, true, args, env) {
    static const std::regex kLine(R"(listening http://127\.0\.0\.1:(\d+) token=([0-9a-f]{32}))");
    std::smatch match;
    const std::string line = process.line();
    if (std::regex_match(line, match, kLine)) {
      port = std::stoi(match[1]);
      auth = {{"Authorization", "Bearer " + match[2].str()}};
    }
  }
  httplib::Client client(int read_timeout_s = 60) const {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(read_timeout_s, 0);
    return c;
  }

  HostProcess process;
  int port = 0;
  httplib::Headers auth;
};

// The peak resident size of a process (VmHWM), in KiB; -1 when it cannot be read.
long peak_rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// The sanitizers' options for a host, with AddressSanitizer's quarantine of freed memory
// kept small: by default it holds 256 MiB, which a flood of short-lived events fills and
// which would hide the host's own growth. Ignored by a build without sanitizers.
std::string small_quarantine_env() {
  const char* inherited = std::getenv("ASAN_OPTIONS");
  std::string options = inherited != nullptr ? inherited : "";
  if (!options.empty()) options += ':';
  return "ASAN_OPTIONS=" + options + "quarantine_size_mb=8";
}

TEST(HostExitTest, AFloodOfPullLinesStaysSmallAndTheExitSignalStillEndsTheHost) {
  OllamaStandin ollama;
  ollama.set_pull_script(success_flood_pull_script());
  ASSERT_TRUE(ollama.start());
  TempDir dir;
  RunningHost host(dir.path(), {}, {"OLLAMA_URL=" + ollama.url(), small_quarantine_env()});
  ASSERT_GT(host.port, 0) << host.process.line();

  // A subscriber slower than the flood: every read is followed by a short pause.
  std::atomic<long> frames{0};
  std::atomic<bool> saw_success{false};
  std::atomic<bool> connected{false};
  std::atomic<bool> ended{false};  // stop reading: what the kernel still holds is not the host's
  std::thread subscriber([&] {
    auto client = host.client(30);
    client.Get("/events", host.auth, [&](const char* data, std::size_t length) {
      const std::string_view chunk(data, length);
      for (std::size_t at = chunk.find("event: "); at != std::string_view::npos;
           at = chunk.find("event: ", at + 1)) {
        ++frames;
      }
      if (chunk.find(R"("status":"success")") != std::string_view::npos) saw_success = true;
      connected = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return !ended;
    });
  });
  std::thread puller([&] {
    (void)host.client().Post("/invoke/pull_required_models", host.auth, "{}", "application/json");
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((!connected || ollama.request_count("/api/pull") == 0) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(connected);
  ASSERT_GT(ollama.request_count("/api/pull"), 0);

  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long settled = peak_rss_kib(host.process.pid());
  const long frames_settled = frames.load();
  std::this_thread::sleep_for(std::chrono::seconds(8));
  const long peak = peak_rss_kib(host.process.pid());
  const long frames_flooded = frames.load() - frames_settled;

  const auto ending = host.process.terminate_within(SIGTERM, std::chrono::seconds(60));
  ended = true;
  subscriber.join();
  puller.join();
  std::printf(
      "flood: host peak RSS %ld KiB after 1 s, %ld KiB after 9 s; %ld events in 8 s; "
      "ended %lld ms after SIGTERM\n",
      settled, peak, frames_flooded, static_cast<long long>(ending.took.count()));

  EXPECT_TRUE(ending.in_time);
  EXPECT_EQ(ending.status, 0);
  // About 1.5 s on a quiet machine; a flood that held up the exit would hold it for ever.
  EXPECT_LT(ending.took, std::chrono::seconds(30));
  ASSERT_GT(settled, 0);
  EXPECT_LT(peak - settled, 32 * 1024) << "the host grew under the flood";
  EXPECT_GT(frames_flooded, 0);
  EXPECT_TRUE(saw_success);
}

TEST(HostExitTest, TlsInsideACommandThenTheExitIsCleanEveryTime) {
  // Half the rounds end while the command waits inside the handshake, the other half after
  // the client has refused the certificate. A sanitizer build reports a leak or a double
  // free at the exit as a failed exit status.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const bool inside = round % 2 == 1;
    TlsStandin tls(inside ? TlsStandin::Mode::Stall : TlsStandin::Mode::Handshake);
    ASSERT_TRUE(tls.start());
    TempDir dir;
    RunningHost host(dir.path(), {"--cloud-base", tls.url()});
    ASSERT_GT(host.port, 0) << host.process.line();

    const std::string args = R"({"provider":"openai","apiKey":"sk-test"})";
    std::thread waiting;
    if (inside) {
      waiting = std::thread([&] {
        (void)host.client().Post("/invoke/test_cloud", host.auth, args, "application/json");
      });
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (tls.connections() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ASSERT_GT(tls.connections(), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } else {
      auto reply = host.client().Post("/invoke/test_cloud", host.auth, args, "application/json");
      ASSERT_TRUE(reply);
      ASSERT_EQ(reply->status, 200) << reply->body;
      EXPECT_EQ(Json::parse(reply->body)["ok"], false);
      EXPECT_GT(tls.connections(), 0);
    }
    const auto ending = host.process.terminate_within(SIGTERM, std::chrono::seconds(20));
    if (waiting.joinable()) waiting.join();
    EXPECT_TRUE(ending.in_time);
    EXPECT_EQ(ending.status, 0);
  }
}

}  // namespace
}  // namespace quorvane::testing
