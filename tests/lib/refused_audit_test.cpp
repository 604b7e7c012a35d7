// An audit entry the database refuses undoes nothing: the answer, the delete, the import and
// the re-index it records stand without it. The refusal comes from a trigger on audit_log,
// once as RAISE(ABORT) (only the entry's statement fails) and once as RAISE(ROLLBACK), which
// ends the whole transaction the way a full disk or an I/O error does.
#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <vector>

#include "db/transaction.h"
#include "documents_fixture.h"
#include "lib/states.h"

namespace quorvane::testing {
namespace {

constexpr const char* kQuestion =
    "How many years does the indemnity clause survive termination of this agreement?";

class RefusedAudit : public DocumentsTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void refuse_audit_entries() {
    with_db([](const Connection& db) {
      ASSERT_TRUE(db.execute(std::string("CREATE TEMP TRIGGER refuse_audit BEFORE INSERT ON "
                                         "audit_log BEGIN SELECT RAISE(") +
                             GetParam() + ", 'audit refused'); END"));
    });
  }

  void expect_no_open_transaction() {
    with_db([](const Connection& db) { EXPECT_FALSE(db.in_transaction()); });
  }

  Json documents() {
    return ok_json(app(), "list_documents", Json({{"matterId", matter_}}).dump());
  }
};

TEST_P(RefusedAudit, LeavesEveryCommandsWorkStanding) {
  const Json imported_before = import({fixture("astral.md")});
  ASSERT_EQ(imported_before.size(), 1U);
  const std::string kept_id = imported_before[0]["id"];
  const std::size_t entries_before = audit().size();
  refuse_audit_entries();

  // The import reports and keeps its document.
  const Json imported = import({fixture("lease.txt")});
  ASSERT_EQ(imported.size(), 1U);
  const std::string lease_id = imported[0]["id"];
  EXPECT_GT(imported[0]["chunkCount"].get<int>(), 0);
  expect_no_open_transaction();

  // The re-index answers the document and keeps the new passages.
  const Answer reindexed = reindex(lease_id);
  ASSERT_TRUE(reindexed.ok) << reindexed.text;
  EXPECT_EQ(Json::parse(reindexed.text)["id"], lease_id);
  EXPECT_EQ(chunks_of(lease_id).size(), imported[0]["chunkCount"].get<std::size_t>());

  // The ask answers with both messages, both stored.
  const Answer answer = ask(kQuestion);
  ASSERT_TRUE(answer.ok) << answer.text;
  const Json both = Json::parse(answer.text);
  EXPECT_FALSE(both["assistant"]["citations"].empty());
  const auto stored = messages();
  ASSERT_EQ(stored.size(), 2U);
  EXPECT_EQ(stored[0].id, both["user"]["id"]);
  EXPECT_EQ(stored[1].id, both["assistant"]["id"]);
  expect_no_open_transaction();

  // Both deletes succeed and stand.
  EXPECT_EQ(ok_json(app(), "delete_document", Json({{"documentId", kept_id}}).dump()), Json());
  ASSERT_EQ(documents().size(), 1U);
  EXPECT_EQ(documents()[0]["id"], lease_id);
  const std::string other = ok_json(app(), "create_matter", R"({"name":"Other"})")["id"];
  EXPECT_EQ(ok_json(app(), "delete_matter", Json({{"matterId", other}}).dump()), Json());
  expect_no_open_transaction();
  EXPECT_EQ(audit().size(), entries_before);

  // The connection takes the next write, and all of it is still there after a restart.
  const std::string later = ok_json(app(), "create_matter", R"({"name":"Later"})")["id"];
  start();
  std::vector<std::string> matter_ids;
  for (const auto& matter : ok_json(app(), "list_matters")) matter_ids.push_back(matter["id"]);
  EXPECT_NE(std::find(matter_ids.begin(), matter_ids.end(), later), matter_ids.end());
  EXPECT_EQ(std::find(matter_ids.begin(), matter_ids.end(), other), matter_ids.end());
  EXPECT_EQ(messages().size(), 2U);
  ASSERT_EQ(documents().size(), 1U);
  EXPECT_EQ(documents()[0]["id"], lease_id);
  EXPECT_EQ(audit().size(), entries_before);
}

INSTANTIATE_TEST_SUITE_P(Raise, RefusedAudit, ::testing::Values("ABORT", "ROLLBACK"),
                         [](const auto& raise) { return std::string(raise.param); });

// A ROLLBACK that fails leaves the transaction open; the next hold of the lock closes it, so
// a later write is not swallowed by it (it would never be committed).
TEST_F(DocumentsTest, AFailedRollbackLeavesNoTransactionForLaterWrites) {
  with_db([](const Connection& db) {
    int previous_limit = 0;
    const Result<void> work = run_transaction(db, [&]() -> Result<void> {
      if (auto stored = insert_matter(db, "Undone"); !stored) return stored.err();
      // Preparing "ROLLBACK" now fails (a statement longer than the limit).
      previous_limit = sqlite3_limit(db.handle(), SQLITE_LIMIT_SQL_LENGTH, 4);
      return fail("work failed");
    });
    EXPECT_EQ(work.error(), "work failed");
    EXPECT_TRUE(db.in_transaction()) << "the rollback was expected to fail";
    sqlite3_limit(db.handle(), SQLITE_LIMIT_SQL_LENGTH, previous_limit);
  });
  const std::string kept = ok_json(app(), "create_matter", R"({"name":"Kept"})")["id"];
  start();
  std::vector<std::string> names;
  for (const auto& matter : ok_json(app(), "list_matters")) names.push_back(matter["name"]);
  EXPECT_NE(std::find(names.begin(), names.end(), "Kept"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "Undone"), names.end());
}

// Work that reports success after a statement inside it ended the transaction gets an error
// of its own, never the database's "cannot commit - no transaction is active".
TEST_F(DocumentsTest, WorkWhoseTransactionWasEndedIsNotReportedAsACommitFailure) {
  with_db([](const Connection& db) {
    ASSERT_TRUE(
        db.execute("CREATE TEMP TRIGGER refuse_matter BEFORE INSERT ON matters "
                   "BEGIN SELECT RAISE(ROLLBACK, 'refused'); END"));
    const Result<void> work = run_transaction(db, [&]() -> Result<void> {
      insert_matter(db, "Refused").ignore();
      return ok_result();
    });
    ASSERT_FALSE(work);
    EXPECT_EQ(work.error(), kTransactionUndoneText);
    EXPECT_FALSE(db.in_transaction());
    ASSERT_TRUE(db.execute("DROP TRIGGER refuse_matter"));
  });
}

}  // namespace
}  // namespace quorvane::testing
