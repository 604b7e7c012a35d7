#include <gtest/gtest.h>

#include "app_fixture.h"
#include "db/statements.h"
#include "lib/commands.h"

namespace quorvane::testing {
namespace {

class CommandsTest : public AppTest {
 protected:
  Json matters() { return ok_json(app(), "list_matters"); }
  Json audit(const std::string& args = "{}") { return ok_json(app(), "list_audit_log", args); }
  std::string id_of(const std::string& name) {
    for (const auto& matter : matters()) {
      if (matter["name"] == name) return matter["id"];
    }
    ADD_FAILURE() << "no matter " << name;
    return {};
  }
};

TEST_F(CommandsTest, NewDirectoryListsTheDemoMattersNewestFirst) {
  const Json list = matters();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["name"], "Estate of R. Vellan");
  EXPECT_EQ(list[1]["name"], "Acme \u2014 Series A");
  EXPECT_EQ(list[2]["name"], "Tallard v. Meridian");
  EXPECT_EQ(list[2]["documentCount"], 3);
  EXPECT_EQ(list[0]["documentCount"], 0);

  const std::string tallard = list[2]["id"];
  const Json documents = ok_json(app(), "list_documents", R"({"matterId":")" + tallard + "\"}");
  ASSERT_EQ(documents.size(), 3u);
  EXPECT_EQ(documents[0]["name"], "MSA.pdf");
  EXPECT_TRUE(documents[0]["path"].is_null());
  const Json messages = ok_json(app(), "list_messages", R"({"matterId":")" + tallard + "\"}");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["role"], "assistant");
}

TEST_F(CommandsTest, CreateMatterKeepsTheNameAsSent) {
  for (const std::string name : {"  Blanks kept  ", "", "Acme \u2014 Series A"}) {
    const Json created = ok_json(app(), "create_matter", Json{{"name", name}}.dump());
    EXPECT_EQ(created["name"], name);
    EXPECT_EQ(created["documentCount"], 0);
    EXPECT_EQ(created["id"].get<std::string>().size(), 36u);
    EXPECT_EQ(matters()[0]["id"], created["id"]) << "a new matter lists first";
  }
  EXPECT_EQ(audit().size(), 0u) << "creating a matter writes no audit entry";
}

TEST_F(CommandsTest, DeleteMatterOfUnknownIdAnswersNullAndIsAudited) {
  const Answer answer = call(app(), "delete_matter", R"({"matterId":"no-such-id"})");
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(answer.text, "null");
  const Json entries = audit();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["action"], "matter_deleted");
  EXPECT_EQ(entries[0]["detail"], "no-such-id");
  EXPECT_TRUE(entries[0]["matterId"].is_null());
  EXPECT_EQ(entries[0]["destination"], "local");
  EXPECT_TRUE(entries[0]["model"].is_null());
  EXPECT_EQ(matters().size(), 3u);
}

TEST_F(CommandsTest, DeleteMatterRemovesItsRowsAndKeepsItsAuditEntries) {
  const std::string tallard = id_of("Tallard v. Meridian");
  const std::string args = R"({"matterId":")" + tallard + "\"}";
  const Json documents = ok_json(app(), "list_documents", args);
  ok_json(app(), "delete_document", Json{{"documentId", documents[0]["id"]}}.dump());
  ok_json(app(), "delete_matter", args);

  EXPECT_EQ(matters().size(), 2u);
  EXPECT_EQ(ok_json(app(), "list_documents", args).size(), 0u);
  EXPECT_EQ(ok_json(app(), "list_messages", args).size(), 0u);
  const Json entries = audit();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["action"], "matter_deleted");
  EXPECT_EQ(entries[0]["detail"], "Tallard v. Meridian");
  EXPECT_EQ(entries[1]["action"], "document_deleted");
  EXPECT_EQ(entries[1]["matterId"], tallard);
  EXPECT_EQ(entries[1]["detail"], "MSA.pdf");
}

// A delete that fails part-way (here the documents table refuses) undoes the statements
// before it: the matter or the document is left whole, never without its passages.
TEST_F(CommandsTest, DeleteThatFailsPartWayLeavesEverythingAsItWas) {
  const std::string tallard = id_of("Tallard v. Meridian");
  const std::string matter_args = R"({"matterId":")" + tallard + "\"}";
  Json documents = ok_json(app(), "list_documents", matter_args);
  ASSERT_FALSE(documents.empty());
  const std::string document_id = documents[0]["id"];
  with_db([&](const Connection& db) {
    const float vector[] = {1.0F, 0.0F};
    for (std::int64_t ordinal : {1, 2}) {
      ASSERT_TRUE(insert_chunk(db, document_id, tallard, ordinal, "passage", vector));
    }
  });
  documents = ok_json(app(), "list_documents", matter_args);
  const std::int64_t passages = documents[0]["chunkCount"];
  ASSERT_EQ(passages, 2);
  const std::size_t messages = ok_json(app(), "list_messages", matter_args).size();
  with_db([](const Connection& db) {
    ASSERT_TRUE(
        db.execute("CREATE TEMP TRIGGER refuse_delete BEFORE DELETE ON documents "
                   "BEGIN SELECT RAISE(ABORT, 'delete refused'); END"));
  });
  const std::pair<std::string, std::string> cases[] = {
      {"delete_document", Json{{"documentId", documents[0]["id"]}}.dump()},
      {"delete_matter", matter_args},
  };
  for (const auto& [command, args] : cases) {
    SCOPED_TRACE(command);
    EXPECT_EQ(error_text(app(), command, args), "delete refused");
    const Json after = ok_json(app(), "list_documents", matter_args);
    ASSERT_EQ(after.size(), documents.size());
    EXPECT_EQ(after[0]["chunkCount"], passages);
    EXPECT_EQ(ok_json(app(), "list_messages", matter_args).size(), messages);
    EXPECT_EQ(audit().size(), 0u);
  }
  EXPECT_EQ(matters().size(), 3u);
}

TEST_F(CommandsTest, DeleteDocumentOfUnknownIdWritesNoAuditEntry) {
  EXPECT_EQ(call(app(), "delete_document", R"({"documentId":"nothing"})").text, "null");
  EXPECT_EQ(audit().size(), 0u);
}

TEST_F(CommandsTest, AuditLogLimitIsClampedByValue) {
  with_db([](const Connection& db) {
    ASSERT_TRUE(db.execute("BEGIN"));
    for (int i = 0; i < 1005; ++i) {
      ASSERT_TRUE(insert_audit_entry(db, std::nullopt, "matter_deleted", "local", std::nullopt,
                                     "entry " + std::to_string(i)));
    }
    ASSERT_TRUE(db.execute("COMMIT"));
  });
  const std::pair<std::string, std::size_t> cases[] = {
      {"{}", 200},
      {R"({"limit":null})", 200},
      {R"({"limit":0})", 1},
      {R"({"limit":-5})", 1},
      {R"({"limit":7})", 7},
      {R"({"limit":5000})", 1000},
      {R"({"limit":-9223372036854775808})", 1},
  };
  for (const auto& [args, expected] : cases) {
    SCOPED_TRACE(args);
    EXPECT_EQ(audit(args).size(), expected);
  }
  EXPECT_EQ(audit(R"({"limit":1})")[0]["detail"], "entry 1004") << "newest first";
}

TEST(AuditLogLimitTest, ClampsToOneThroughAThousand) {
  EXPECT_EQ(audit_log_limit(std::nullopt), 200);
  EXPECT_EQ(audit_log_limit(INT64_MIN), 1);
  EXPECT_EQ(audit_log_limit(1000), 1000);
  EXPECT_EQ(audit_log_limit(1001), 1000);
  EXPECT_EQ(audit_log_limit(INT64_MAX), 1000);
}

TEST_F(CommandsTest, DatabaseErrorsArePassedOnAsTheirOwnText) {
  with_db([](const Connection& db) { ASSERT_TRUE(db.execute("DROP TABLE documents")); });
  EXPECT_EQ(error_text(app(), "list_matters"), "no such table: documents");
  EXPECT_EQ(error_text(app(), "list_documents", R"({"matterId":"x"})"), "no such table: documents");
}

}  // namespace
}  // namespace quorvane::testing
