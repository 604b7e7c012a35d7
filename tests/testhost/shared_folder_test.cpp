// The encrypted database through the test host as a real child process on the session's real
// keychain: an audit entry the database refuses in a way that ends the whole transaction (as
// a full disk does) leaves every answer and delete standing across a restart, and two hosts
// on one data folder (`--data-dir` runs are not single-instance) never leave a message under
// a matter that one of them deleted while the other was answering in it, be the answer fixed
// or generated.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "keychain_host_fixture.h"

namespace quorvane::testing {
namespace {

// What the asks in a race store: the fixed answer of a matter without indexed text, or an
// answer generated from the matter's imported document, stored with its audit entry.
enum class AnswerKind { fixed, generated };

// gtest names a failing case by its parameter.
void PrintTo(AnswerKind kind, std::ostream* out) {
  *out << (kind == AnswerKind::fixed ? "fixed" : "generated");
}

class SharedFolderTest : public KeychainHostTest, public ::testing::WithParamInterface<AnswerKind> {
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

// Six questions in one host race a delete_matter in the other, round after round, for each
// kind of answer they store. Each check that the matter is stored shares a transaction with
// the insert it guards, and a transaction holds the file's write lock, so the other process's
// delete comes wholly before or after: every ask is answered, or refused as the matter is gone.
TEST_P(SharedFolderTest, AMatterDeletedByAnotherHostKeepsNoMessage) {
  const AnswerKind kind = GetParam();
  HostProcess deleting_host(data_.path(), /*memory_keychain=*/false, {},
                            {"OLLAMA_URL=" + ollama_.url()});
  const HostClient& asking = client_;
  HostClient deleting(deleting_host.line());
  constexpr int kRounds = 40;
  constexpr int kAskers = 6;
  // Each generation is held a while, so the test knows when the first answer comes back.
  constexpr auto kGeneration = std::chrono::milliseconds(20);
  if (kind == AnswerKind::generated) {
    RouteSwitches held;
    held.delay = kGeneration;
    ollama_.set_route("/api/generate", held);
  }
  const std::string exhibit = std::string(QUORVANE_FIXTURES_DIR) + "/astral.md";
  int left_behind = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string matter = deleting.ok("create_matter", R"({"name":"Race"})")["id"];
    std::promise<std::chrono::steady_clock::time_point> first_arrival;
    std::optional<ArmedAction> generating;
    if (kind == AnswerKind::generated) {
      deleting.ok("import_documents", Json({{"matterId", matter}, {"paths", {exhibit}}}).dump());
      generating.emplace(ollama_.act_at(
          "/api/generate", 1, [&] { first_arrival.set_value(std::chrono::steady_clock::now()); }));
    }
    const std::string args = Json({{"matterId", matter},
                                   {"question", "Which clause survives termination?"},
                                   {"useCloud", false}})
                                 .dump();
    std::vector<HostReply> replies(kAskers);
    std::vector<std::thread> askers;
    for (auto& reply : replies) {
      askers.emplace_back([&] { reply = asking.invoke("ask", args, 120); });
    }
    if (kind == AnswerKind::fixed) {
      // Spread the delete over the asks' lifetimes: early in some rounds, later in others.
      std::this_thread::sleep_for(std::chrono::microseconds(500 * (round % 8)));
    } else {
      // Sent 8 ms to 1 ms before the first generation is answered, a little later each round,
      // so the delete's transaction often runs while the first answers are being stored.
      auto arrival = first_arrival.get_future();
      if (arrival.wait_for(std::chrono::seconds(60)) == std::future_status::ready) {
        std::this_thread::sleep_until(arrival.get() + kGeneration -
                                      std::chrono::milliseconds(8 - round % 8));
      } else {
        ADD_FAILURE() << "no ask reached the generation in round " << round;
      }
    }
    EXPECT_EQ(deleting.ok("delete_matter", Json({{"matterId", matter}}).dump()), Json());
    for (auto& asker : askers) asker.join();
    for (const HostReply& reply : replies) {
      if (reply.status != 200) {
        EXPECT_EQ(reply.body, R"("That matter no longer exists.")") << reply.status;
      }
    }
    if (!deleting.ok("list_messages", Json({{"matterId", matter}}).dump()).empty()) ++left_behind;
  }
  EXPECT_EQ(left_behind, 0) << "rounds that left messages under the deleted matter";
}

INSTANTIATE_TEST_SUITE_P(AnswerKinds, SharedFolderTest,
                         ::testing::Values(AnswerKind::fixed, AnswerKind::generated),
                         [](const auto& param_info) {
                           return param_info.param == AnswerKind::fixed ? "FixedAnswer"
                                                                        : "GeneratedAnswer";
                         });

}  // namespace
}  // namespace quorvane::testing
