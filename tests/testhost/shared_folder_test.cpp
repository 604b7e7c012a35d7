// The encrypted database through the test host as a real child process on the session's real
// keychain: an audit entry the database refuses in a way that ends the whole transaction (as
// a full disk does) leaves every answer and delete standing across a restart, and two hosts
// on one data folder (`--data-dir` runs are not single-instance) never leave a message under
// a matter that one of them deleted while the other was answering in it.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../support/ollama_standin.h"
#include "common/json.h"
#include "credentials/secret_service_store.h"
#include "db/encrypted_database.h"
#include "host_client.h"
#include "host_process.h"

namespace quorvane::testing {
namespace {

class SharedFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
      GTEST_SKIP() << "no session bus (run inside scripts/with-session.sh)";
    }
    ASSERT_TRUE(ollama_.start());
  }

  std::unique_ptr<HostProcess> start_host() {
    return std::make_unique<HostProcess>(data_.path(), /*memory_keychain=*/false,
                                         std::vector<std::string>{},
                                         std::vector<std::string>{"OLLAMA_URL=" + ollama_.url()});
  }

  // Runs `sql` straight on the host's encrypted file, with no host running.
  void execute_on_file(const std::string& sql) {
    auto keychain = make_secret_service_store();
    auto db = open_encrypted_database(*keychain, data_.path() / "quorvane.db");
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(db->execute(sql));
  }

  static Json ask(const HostClient& client, const std::string& matter) {
    return client.ok("ask", Json({{"matterId", matter},
                                  {"question", "Which clause survives termination?"},
                                  {"useCloud", false}})
                                .dump());
  }

  TempDir data_;
  OllamaStandin ollama_;
};

TEST_F(SharedFolderTest, AnAuditEntryThatEndsTheTransactionUndoesNothing) {
  std::string matter, document, other;
  {
    auto host = start_host();
    HostClient client(host->line());
    matter = client.ok("create_matter", R"({"name":"Harbor Point"})")["id"];
    other = client.ok("create_matter", R"({"name":"Closed file"})")["id"];
    const std::string exhibit = std::string(QUORVANE_FIXTURES_DIR) + "/astral.md";
    document = client.ok("import_documents",
                         Json({{"matterId", matter}, {"paths", {exhibit}}}).dump())[0]["id"];
    EXPECT_EQ(host->terminate(SIGTERM), 0);
  }
  execute_on_file(
      "CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_log "
      "BEGIN SELECT RAISE(ROLLBACK, 'database or disk is full'); END");

  std::size_t entries = 0;
  Json answer;
  std::string later;
  {
    auto host = start_host();
    HostClient client(host->line());
    entries = client.ok("list_audit_log", R"({"limit":1000})").size();
    answer = ask(client, matter);
    EXPECT_FALSE(answer["assistant"]["citations"].empty());
    EXPECT_EQ(client.ok("delete_document", Json({{"documentId", document}}).dump()), Json());
    EXPECT_EQ(client.ok("delete_matter", Json({{"matterId", other}}).dump()), Json());
    // The connection takes the next write.
    later = client.ok("create_matter", R"({"name":"Later"})")["id"];
    EXPECT_EQ(host->terminate(SIGTERM), 0);
  }

  auto host = start_host();
  HostClient client(host->line());
  const Json messages = client.ok("list_messages", Json({{"matterId", matter}}).dump());
  ASSERT_EQ(messages.size(), 2U);
  EXPECT_EQ(messages[0]["id"], answer["user"]["id"]);
  EXPECT_EQ(messages[1]["id"], answer["assistant"]["id"]);
  EXPECT_TRUE(client.ok("list_documents", Json({{"matterId", matter}}).dump()).empty());
  std::vector<std::string> matters;
  for (const auto& row : client.ok("list_matters")) matters.push_back(row["id"]);
  EXPECT_EQ(std::count(matters.begin(), matters.end(), other), 0);
  EXPECT_EQ(std::count(matters.begin(), matters.end(), later), 1);
  EXPECT_EQ(client.ok("list_audit_log", R"({"limit":1000})").size(), entries);
}

// Six questions in one host race a delete_matter in the other, round after round. Each check
// that the matter is stored shares a transaction with the insert it guards, and a transaction
// holds the file's write lock, so the other process's delete comes wholly before or after.
TEST_F(SharedFolderTest, AMatterDeletedByAnotherHostKeepsNoMessage) {
  auto asking_host = start_host();
  auto deleting_host = start_host();
  HostClient asking(asking_host->line());
  HostClient deleting(deleting_host->line());
  constexpr int kRounds = 40;
  constexpr int kAskers = 6;
  int left_behind = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string matter = deleting.ok("create_matter", R"({"name":"Race"})")["id"];
    const std::string args = Json({{"matterId", matter},
                                   {"question", "Which clause survives termination?"},
                                   {"useCloud", false}})
                                 .dump();
    std::vector<std::thread> askers;
    for (int i = 0; i < kAskers; ++i) {
      askers.emplace_back([&] { (void)asking.invoke("ask", args, 120); });
    }
    // Spread the delete over the asks' lifetimes: early in some rounds, later in others.
    std::this_thread::sleep_for(std::chrono::microseconds(500 * (round % 8)));
    EXPECT_EQ(deleting.ok("delete_matter", Json({{"matterId", matter}}).dump()), Json());
    for (auto& asker : askers) asker.join();
    const Json messages = deleting.ok("list_messages", Json({{"matterId", matter}}).dump());
    if (!messages.empty()) ++left_behind;
  }
  EXPECT_EQ(left_behind, 0) << "rounds that left messages under the deleted matter";
}

}  // namespace
}  // namespace quorvane::testing
