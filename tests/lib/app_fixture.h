// A real App on a temporary application data directory with an in-memory keychain, and a
// helper that calls a command the way a shell does and waits for its answer.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "common/json.h"
#include "credentials/memory_store.h"
#include "lib/app.h"
#include "lib/shell_host.h"
#include "lib/states.h"

namespace quorvane::testing {

// The whole content of a file ("" when it cannot be read).
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// A fresh directory under the system's temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvane-lib-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A shell without a window: a given data directory (or a resolver error) and no page.
class FakeHost : public ShellHost {
 public:
  explicit FakeHost(std::filesystem::path dir) : dir_(std::move(dir)) {}
  Result<std::filesystem::path> app_data_dir() override {
    if (!resolver_error_.empty()) return fail(resolver_error_);
    return dir_;
  }
  void emit_event(const std::string&, const std::string&) override {}
  void fail_resolving(std::string text) { resolver_error_ = std::move(text); }

 private:
  std::filesystem::path dir_;
  std::string resolver_error_;
};

struct Answer {
  bool ok = false;
  std::string text;
  std::thread::id thread;  // where the reply was made
  bool before_return = false;
};

inline Answer call(App& app, const std::string& command, const std::string& args = "{}") {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  auto returned = std::make_shared<std::atomic<bool>>(false);
  app.dispatch(command, args, [promise, returned](bool ok, std::string text) {
    promise->set_value(Answer{ok, std::move(text), std::this_thread::get_id(), !returned->load()});
  });
  returned->store(true);
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << command << " was never answered";
    return {};
  }
  return future.get();
}

// The parsed result of a command that must succeed.
inline Json ok_json(App& app, const std::string& command, const std::string& args = "{}") {
  Answer answer = call(app, command, args);
  EXPECT_TRUE(answer.ok) << command << ": " << answer.text;
  return answer.ok ? Json::parse(answer.text) : Json();
}

// The error text of a command that must fail.
inline std::string error_text(App& app, const std::string& command,
                              const std::string& args = "{}") {
  Answer answer = call(app, command, args);
  EXPECT_FALSE(answer.ok) << command << " succeeded: " << answer.text;
  return answer.text;
}

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  void start() {
    app_.reset();
    AppOptions options;
    options.keychain = keychain_;
    app_ = std::make_unique<App>(host_, options);
    auto setup = app_->setup();
    ASSERT_TRUE(setup) << setup.error();
  }

  App& app() { return *app_; }
  DbState& db() { return *app_->db_state(); }

  // Runs `work` on the connection under the database lock.
  template <class Work>
  void with_db(Work&& work) {
    auto lock = db().lock();
    ASSERT_TRUE(lock) << lock.error();
    work(lock->db());
  }

  TempDir dir_;
  FakeHost host_{dir_.path()};
  std::shared_ptr<MemoryCredentialStore> keychain_ = std::make_shared<MemoryCredentialStore>();
  std::unique_ptr<App> app_;
};

}  // namespace quorvane::testing
