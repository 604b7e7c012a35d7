// A test host as a real child process on the session's real keychain, so its encrypted
// database outlives the host and a restart on the same data folder opens it again; it talks
// to a local model server stand-in and starts with one matter. Skipped outside the test
// session (scripts/with-session.sh).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../support/ollama_standin.h"
#include "credentials/secret_service_store.h"
#include "db/database.h"
#include "db/encrypted_database.h"
#include "host_client.h"
#include "host_process.h"

namespace quorvane::testing {

class KeychainHostTest : public ::testing::Test {
 protected:
  // A fixture that adds to this one returns when IsSkipped() or HasFatalFailure().
  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
      GTEST_SKIP() << "no session bus (run inside scripts/with-session.sh)";
    }
    ASSERT_TRUE(ollama_.start());
    start_host();
    matter_ = client_.ok("create_matter", R"({"name":"Harbor Point"})")["id"];
  }

  // Starts a host on the data folder, after ending the one before (one host at a time).
  void start_host() {
    host_.reset();
    host_ = std::make_unique<HostProcess>(data_.path(), /*memory_keychain=*/false, host_args(),
                                          std::vector<std::string>{"OLLAMA_URL=" + ollama_.url()});
    client_ = HostClient(host_->line());
  }

  // Stops the host by the exit signal and opens its encrypted database file straight, to read
  // what it left or to change it before the next start; nullopt (a test failure) when the file
  // does not open.
  std::optional<Connection> stop_host_and_open_database() {
    if (host_) {
      EXPECT_EQ(host_->terminate(SIGTERM), 0);
    }
    host_.reset();
    auto keychain = make_secret_service_store();
    auto db = open_encrypted_database(*keychain, data_.path() / "quorvane.db",
                                      data_.path() / kKeyLockName);
    EXPECT_TRUE(db) << db.error();
    if (!db) return std::nullopt;
    return std::move(*db);
  }

  // What the host's command line holds beyond the data folder and the keychain.
  virtual std::vector<std::string> host_args() const { return {}; }

  TempDir data_;
  OllamaStandin ollama_;
  std::unique_ptr<HostProcess> host_;
  HostClient client_;
  std::string matter_;
};

}  // namespace quorvane::testing
