// Imports and re-indexes that are cut short, through the test host as a real child process on
// the session's real keychain: a matter or document deleted while its files are embedded, a
// matter that never existed, SIGKILLs at random points of an import, and the exit signal in
// the middle of one. What stayed is read back from the encrypted file itself (or through a
// host restarted on the same data folder): each document whole or absent, and nothing under a
// parent that was deleted.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "keychain_host_fixture.h"
#include "rag/chunking.h"
#include "rag/extract.h"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMatterGone = "That matter no longer exists.";
constexpr const char* kDocumentGone = "That document no longer exists.";
constexpr const char* kClosing = "The application is closing.";

// A command sent on a thread of its own, so the test can act while it runs.
class PendingCall {
 public:
  PendingCall(const HostClient& client, const std::string& command, const std::string& args)
      : thread_([this, client, command, args] { reply_ = client.invoke(command, args, 120); }) {}
  ~PendingCall() {
    if (thread_.joinable()) thread_.join();
  }
  const HostReply& reply() {
    if (thread_.joinable()) thread_.join();
    return reply_;
  }

 private:
  HostReply reply_;
  std::thread thread_;
};

class ImportIntegrityTest : public KeychainHostTest {
 protected:
  // A text file of `words` distinct words; returns its path.
  std::string words_file(const std::string& name, int words) {
    const fs::path path = docs_.path() / name;
    std::ofstream out(path);
    for (int i = 0; i < words; ++i) out << name.substr(0, 3) << i << ' ';
    return path.string();
  }

  static std::size_t passages_of(const std::string& path) {
    return chunk_text(extract_document_text(path).value()).size();
  }

  std::string import_args(const std::string& matter, const std::vector<std::string>& paths) {
    return Json({{"matterId", matter}, {"paths", paths}}).dump();
  }

  // Every embedding request waits `ms` before it is answered.
  void slow_embeddings(int ms) {
    RouteSwitches slow;
    slow.delay = std::chrono::milliseconds(ms);
    ollama_.set_route("/api/embeddings", slow);
  }

  // Stops the host and counts rows straight in its database file: `sql` with ?1 = `id`.
  std::int64_t count_rows(const std::string& sql, const std::string& id) {
    auto db = stop_host_and_open_database();
    if (!db) return -1;
    auto statement = db->prepare(sql);
    EXPECT_TRUE(statement) << statement.error();
    EXPECT_TRUE(statement->bind_all({id}));
    EXPECT_TRUE(statement->step().value_or(false));
    return statement->column_int64(0).value_or(-1);
  }

  TempDir docs_;
};

TEST_F(ImportIntegrityTest, AMatterDeletedWhileItsFilesAreEmbeddedKeepsNothing) {
  const std::string first = words_file("first.txt", 400);
  const int first_passages = static_cast<int>(passages_of(first));
  const std::vector<std::string> paths = {first, words_file("second.txt", 2000),
                                          words_file("third.txt", 2000)};
  // The delete lands once the first file is stored, while the second one is being embedded.
  const auto deleting = ollama_.act_at("/api/embeddings", first_passages + 1, [&] {
    client_.ok("delete_matter", Json({{"matterId", matter_}}).dump());
  });
  const HostReply reply = client_.invoke("import_documents", import_args(matter_, paths), 120);
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, Json(kMatterGone).dump());

  for (const auto& entry : client_.ok("list_audit_log", R"({"limit":1000})")) {
    EXPECT_NE(entry["matterId"], matter_) << entry.dump();
  }
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM documents WHERE matter_id = ?1", matter_), 0);
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM chunks WHERE matter_id = ?1", matter_), 0);
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM audit_log WHERE matter_id = ?1", matter_), 0);
}

TEST_F(ImportIntegrityTest, AnImportIntoAMatterThatNeverExistedStoresNothing) {
  const std::string missing = "6f1c1f4e-0000-4000-8000-000000000000";
  EXPECT_EQ(
      client_.refused("import_documents", import_args(missing, {words_file("notes.txt", 200)})),
      kMatterGone);
  EXPECT_TRUE(client_.ok("list_documents", Json({{"matterId", missing}}).dump()).empty());
  EXPECT_TRUE(client_.audit_entries("documents_imported").empty());
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM chunks WHERE matter_id = ?1", missing), 0);
}

TEST_F(ImportIntegrityTest, ADocumentDeletedWhileItIsReindexedKeepsNoPassage) {
  const std::string path = words_file("notes.txt", 2500);
  const std::string id = client_.ok("import_documents", import_args(matter_, {path}))[0]["id"];
  const auto deleting = ollama_.act_at("/api/embeddings", 2, [&] {
    client_.ok("delete_document", Json({{"documentId", id}}).dump());
  });
  const HostReply reply =
      client_.invoke("reindex_document", Json({{"documentId", id}}).dump(), 120);
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, Json(kDocumentGone).dump());
  for (const auto& entry : client_.ok("list_audit_log", R"({"limit":1000})")) {
    EXPECT_NE(entry["action"], "document_reindexed");
  }
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM chunks WHERE document_id = ?1", id), 0);
}

// Killed anywhere in an import, the host comes back with each document it had stored whole:
// all of its passages, never a part of them.
TEST_F(ImportIntegrityTest, AKilledImportLeavesEachDocumentWholeOrAbsent) {
  std::map<std::string, std::size_t> expected;
  std::vector<std::string> paths;
  for (const auto& [name, words] : std::vector<std::pair<std::string, int>>{
           {"alpha.txt", 1000}, {"bravo.txt", 1500}, {"charlie.txt", 700}, {"delta.txt", 1200}}) {
    paths.push_back(words_file(name, words));
    expected[name] = passages_of(paths.back());
    ASSERT_GT(expected[name], 4U) << name;
  }
  slow_embeddings(20);
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> after_ms(0, 600);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    {
      PendingCall import(client_, "import_documents", import_args(matter_, paths));
      std::this_thread::sleep_for(std::chrono::milliseconds(after_ms(random)));
      host_->terminate(SIGKILL);
    }
    start_host();
    for (const auto& document :
         client_.ok("list_documents", Json({{"matterId", matter_}}).dump())) {
      EXPECT_EQ(document["chunkCount"], expected.at(document["name"])) << document.dump();
    }
  }
}

// The exit in the middle of an import: the file it was on is dropped, the one stored before
// it stays whole and is named by the one entry, and the answer (when it gets out) is the stop.
TEST_F(ImportIntegrityTest, TheExitDuringAnImportAuditsTheDocumentsKept) {
  const std::string first = words_file("first.txt", 700);
  const std::size_t first_passages = passages_of(first);
  const std::vector<std::string> paths = {first, words_file("second.txt", 2000),
                                          words_file("third.txt", 2000)};
  HostProcess::Ending ending;
  HostReply reply;
  {
    // The exit comes once the first file is stored, while the second one is being embedded.
    const auto exiting = ollama_.act_at(
        "/api/embeddings", static_cast<int>(first_passages) + 1,
        [&] { ending = host_->terminate_within(SIGTERM, std::chrono::seconds(30)); });
    reply = client_.invoke("import_documents", import_args(matter_, paths), 120);
  }
  EXPECT_TRUE(ending.in_time);
  if (reply.status != 0) {
    EXPECT_EQ(reply.body, Json(kClosing).dump());
  }
  start_host();
  Json documents = client_.ok("list_documents", Json({{"matterId", matter_}}).dump());
  ASSERT_EQ(documents.size(), 1U);
  EXPECT_EQ(documents[0]["name"], "first.txt");
  EXPECT_EQ(documents[0]["chunkCount"], first_passages);
  const auto entries = client_.audit_entries("documents_imported");
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0]["detail"], "1 file(s): first.txt");
  EXPECT_EQ(entries[0]["matterId"], matter_);
}

}  // namespace
}  // namespace quorvane::testing
