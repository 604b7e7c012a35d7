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

#include "common/json.h"
#include "keychain_host_fixture.h"

namespace quorvane::testing {
namespace {

class SharedFolderTest : public KeychainHostTest {
 protected:
  // Runs `sql` straight on the host's encrypted file, with the host stopped.
  void execute_on_file(const std::string& sql) {
    auto db = stop_host_and_open_database();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute(sql));
  }

  // The host stopped by the exit signal and started again on the same folder.
  void restart_host() {
    if (host_) {
      EXPECT_EQ(host_->terminate(SIGTERM), 0);
    }
    start_host();
  }

  std::vector<std::string> matter_ids() {
    std::vector<std::string> ids;
    for (const auto& row : client_.ok("list_matters")) ids.push_back(row["id"]);
    return ids;
  }
};

TEST_F(SharedFolderTest, AnAuditEntryThatEndsTheTransactionUndoesNothing) {
  const std::string other = client_.ok("create_matter", R"({"name":"Closed file"})")["id"];
  const std::string exhibit = std::string(QUORVANE_FIXTURES_DIR) + "/astral.md";
  const std::string document = client_.ok(
      "import_documents", Json({{"matterId", matter_}, {"paths", {exhibit}}}).dump())[0]["id"];
  const std::size_t entries = client_.ok("list_audit_log", R"({"limit":1000})").size();
  execute_on_file(
      "CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_log "
      "BEGIN SELECT RAISE(ROLLBACK, 'database or disk is full'); END");
  start_host();

  const Json answer = client_.ok("ask", Json({{"matterId", matter_},
                                              {"question", "Which clause survives termination?"},
                                              {"useCloud", false}})
                                            .dump());
  EXPECT_FALSE(answer["assistant"]["citations"].empty());
  EXPECT_EQ(client_.ok("delete_document", Json({{"documentId", document}}).dump()), Json());
  EXPECT_EQ(client_.ok("delete_matter", Json({{"matterId", other}}).dump()), Json());
  // The connection takes the next write.
  const std::string later = client_.ok("create_matter", R"({"name":"Later"})")["id"];

  restart_host();
  const Json messages = client_.ok("list_messages", Json({{"matterId", matter_}}).dump());
  ASSERT_EQ(messages.size(), 2U);
  EXPECT_EQ(messages[0]["id"], answer["user"]["id"]);
  EXPECT_EQ(messages[1]["id"], answer["assistant"]["id"]);
  EXPECT_TRUE(client_.ok("list_documents", Json({{"matterId", matter_}}).dump()).empty());
  const std::vector<std::string> matters = matter_ids();
  EXPECT_EQ(std::count(matters.begin(), matters.end(), other), 0);
  EXPECT_EQ(std::count(matters.begin(), matters.end(), later), 1);
  EXPECT_EQ(client_.ok("list_audit_log", R"({"limit":1000})").size(), entries);
}

// Six questions in one host race a delete_matter in the other, round after round. Each check
// that the matter is stored shares a transaction with the insert it guards, and a transaction
// holds the file's write lock, so the other process's delete comes wholly before or after.
TEST_F(SharedFolderTest, AMatterDeletedByAnotherHostKeepsNoMessage) {
  HostProcess deleting_host(data_.path(), /*memory_keychain=*/false, {},
                            {"OLLAMA_URL=" + ollama_.url()});
  const HostClient& asking = client_;
  HostClient deleting(deleting_host.line());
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
