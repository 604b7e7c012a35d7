/*
 * Checks the demo seeding. On a database with no matters, it inserts three matters, three
 * documents under the third (without paths or passages) and one welcome message from the
 * assistant. It adds no audit entries or settings. It inserts nothing while any matter exists, and
 * seeds again with fresh ids once every matter is deleted. When its first count query fails, it
 * writes nothing.
 */
#include "db/seed.h"

#include <gtest/gtest.h>

#include "db_fixture.h"

namespace quorvane {
namespace {

using testing::DatabaseTest;
using testing::must;

// Keeps list order, so the comparison below checks the order select_matters returns and not only
// the set of names.
std::vector<std::string> names_of(const std::vector<Matter>& matters) {
  std::vector<std::string> names;
  for (const auto& m : matters) names.push_back(m.name);
  return names;
}

TEST_F(DatabaseTest, SeedFillsAnEmptyDatabase) {
  must(seed_demo_data(db()));
  const auto matters = must(select_matters(db()));
  EXPECT_EQ(names_of(matters),
            (std::vector<std::string>{"Estate of R. Vellan", "Acme \u2014 Series A",
                                      "Tallard v. Meridian"}));
  // Only the last listed matter has documents, and its count of 3 matches the three documents read
  // back below.
  EXPECT_EQ(matters[0].document_count, 0);
  EXPECT_EQ(matters[1].document_count, 0);
  EXPECT_EQ(matters[2].document_count, 3);

  const auto documents = must(select_documents(db(), matters[2].id));
  ASSERT_EQ(documents.size(), 3u);
  const char* expected[] = {"MSA.pdf", "Complaint.pdf", "Exhibits.docx"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(documents[i].name, expected[i]);
    EXPECT_EQ(documents[i].path, std::nullopt);
    EXPECT_EQ(documents[i].chunk_count, 0);
  }
  const auto messages = must(select_messages(db(), matters[2].id));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].role, "assistant");
  EXPECT_TRUE(messages[0].content.starts_with("Welcome to Quorvane. Add documents"));
  EXPECT_TRUE(messages[0].content.ends_with("cite the exact source passage."));
  EXPECT_TRUE(messages[0].citations.empty());
  EXPECT_TRUE(must(select_audit_entries(db(), 10)).empty());
  // Seeding sets no logo flag, so the setting reads as absent rather than as any value.
  EXPECT_EQ(select_setting(db(), "has_logo"), std::nullopt);
}

TEST_F(DatabaseTest, SeedLeavesAUsersMatterAloneAndReturnsOnceAllAreDeleted) {
  const Matter own = must(insert_matter(db(), "My matter"));
  must(seed_demo_data(db()));
  auto matters = must(select_matters(db()));
  ASSERT_EQ(matters.size(), 1u);
  EXPECT_EQ(matters[0].id, own.id);

  // Deleting the user's only matter empties the table again, which is what lets the next seed
  // insert.
  must(delete_matter_rows(db(), own.id));
  must(seed_demo_data(db()));
  const auto first = must(select_matters(db()));
  ASSERT_EQ(first.size(), 3u);
  for (const auto& m : first) must(delete_matter_rows(db(), m.id));
  must(seed_demo_data(db()));
  const auto again = must(select_matters(db()));
  ASSERT_EQ(again.size(), 3u);
  // Matters list newest first, so again[2] is the oldest of the new batch and first[0] the newest
  // of the old one; the stamp check passes only if the whole new batch is later.
  EXPECT_NE(again[2].id, first[2].id);                  // new ids
  EXPECT_GT(again[2].created_at, first[0].created_at);  // and new stamps
  EXPECT_EQ(must(select_documents(db(), again[2].id)).size(), 3u);
}

TEST_F(DatabaseTest, SeedFailsWithoutWritingWhenTheCountFails) {
  // With matters gone the emptiness count fails before any insert, and the documents table still
  // exists, so its zero count shows nothing was written.
  must(db().execute("DROP TABLE matters"));
  auto seeded = seed_demo_data(db());
  ASSERT_FALSE(seeded.ok());
  EXPECT_EQ(seeded.error(), "no such table: matters");
  auto docs = must(db().prepare("SELECT COUNT(*) FROM documents"));
  ASSERT_TRUE(must(docs.step()));
  EXPECT_EQ(must(docs.column_int64(0)), 0);
}

}  // namespace
}  // namespace quorvane
