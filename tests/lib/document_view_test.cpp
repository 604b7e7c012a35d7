#include "lib/document_view.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "common/utf8.h"
#include "db/statements.h"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;

class DocumentViewTest : public AppTest {
 protected:
  // A document of a new matter whose path is `path` (none: no file), with the given passages.
  std::string add_document(std::optional<std::string> path,
                           const std::vector<std::string>& passages = {}) {
    std::string id;
    with_db([&](const Connection& db) {
      auto matter = insert_matter(db, "Matter");
      ASSERT_TRUE(matter);
      auto document = insert_document(db, matter->id, "Doc", std::move(path));
      ASSERT_TRUE(document);
      id = document->id;
      // Inserted in reverse to show the view orders by ordinal.
      for (std::size_t i = passages.size(); i-- > 0;) {
        ASSERT_TRUE(insert_chunk(db, id, matter->id, static_cast<std::int64_t>(i + 1), passages[i],
                                 std::vector<float>{1.0F}));
      }
    });
    return id;
  }
  std::string copy_fixture(const std::string& name) {
    const fs::path target = dir_.path() / name;
    fs::copy_file(std::string(QUORVANE_FIXTURES_DIR) + "/" + name, target);
    return target.string();
  }
  Json view(const std::string& id, const Json& snippet) {
    Json args = {{"documentId", id}, {"snippet", snippet}};
    return ok_json(app(), "get_document_view", args.dump());
  }
};

TEST(DocumentViewNotes, FixedTextsAndLengths) {
  EXPECT_EQ(kNoteChanged.size(), 100U);
  EXPECT_EQ(kNoteFileMissing.size(), 86U);
  EXPECT_EQ(kNoteNoFile.size(), 93U);
}

TEST(NormalizeWhitespace, UnicodeWhiteSpaceRuns) {
  EXPECT_EQ(normalize_whitespace(" a\n\nb\t\u00A0c\u2029 d \u3000"), "a b c d");
  EXPECT_EQ(normalize_whitespace(" \n\u2003 "), "");
  EXPECT_EQ(utf16_length("a\u00E9\u2014\U0001F600"), 5U);
}

// Characters outside the Basic Multilingual Plane before the passage count two code units
// each, so the interface's slice [matchOffset, matchOffset + matchLen) is the snippet.
TEST_F(DocumentViewTest, FullTextMatchInUtf16Units) {
  const std::string id = add_document(copy_fixture("astral.md"));
  const Json result = view(id, "The indemnity clause  survives\ntermination of this\u2026\u2026");
  EXPECT_EQ(result["mode"], "full");
  const std::string full = result["fullText"];
  EXPECT_EQ(
      full,
      "# Exhibit \U0001D504 Parties \U0001F600 and \U0001D4B3 signed \u2014 \u201Ctwice\u201D. The "
      "indemnity clause survives termination of this agreement for seven years.");
  const std::string before =
      "# Exhibit \U0001D504 Parties \U0001F600 and \U0001D4B3 signed \u2014 \u201Ctwice\u201D. ";
  EXPECT_EQ(result["matchOffset"], count_code_points(before) + 3);
  EXPECT_EQ(result["matchLen"],
            std::string("The indemnity clause survives termination of this").size());
  EXPECT_TRUE(result["note"].is_null());
  EXPECT_TRUE(result["chunks"].is_null());
}

TEST_F(DocumentViewTest, SnippetCases) {
  const std::string id = add_document(copy_fixture("lease.txt"));
  struct Case {
    const char* name;
    Json snippet;
    std::optional<std::uint64_t> offset;
    bool changed_note;
  };
  const std::vector<Case> cases = {
      {"across a paragraph break", "AGREEMENT\n This Commercial", 17, false},
      {"no snippet", nullptr, std::nullopt, false},
      {"only ellipses and blanks", " \u2026 \u2026\u2026", std::nullopt, true},
      {"ellipsis before a blank stays", "Commercial\u2026 ", std::nullopt, true},
      {"not in the file", "No such sentence", std::nullopt, true},
      {"first of several occurrences", "the Tenant", std::nullopt, false},
  };
  for (const auto& c : cases) {
    const Json result = view(id, c.snippet);
    EXPECT_EQ(result["mode"], "full") << c.name;
    if (c.offset) {
      EXPECT_EQ(result["matchOffset"], *c.offset) << c.name;
    }
    EXPECT_EQ(result["matchOffset"].is_null(), result["matchLen"].is_null()) << c.name;
    if (c.changed_note) {
      EXPECT_EQ(result["note"], kNoteChanged) << c.name;
      EXPECT_TRUE(result["matchOffset"].is_null()) << c.name;
    } else {
      EXPECT_TRUE(result["note"].is_null()) << c.name;
    }
  }
  const Json twice = view(id, "the Tenant");
  const std::string full = twice["fullText"];
  // Every character before it lies in the Basic Multilingual Plane: one unit each.
  EXPECT_EQ(twice["matchOffset"], count_code_points(full.substr(0, full.find("the Tenant"))));
}

TEST_F(DocumentViewTest, FallsBackToStoredPassages) {
  const std::string moved = copy_fixture("lease.txt");
  const std::string moved_id = add_document(moved, {"first passage", "second passage"});
  fs::remove(moved);
  const std::string damaged_id = add_document(copy_fixture("damaged.pdf"), {"kept"});
  const std::string demo_id = add_document(std::nullopt);

  Answer answer = call(app(), "get_document_view",
                       Json({{"documentId", moved_id}, {"snippet", "first passage"}}).dump());
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(
      answer.text,
      R"({"mode":"chunks","fullText":null,"chunks":[{"ordinal":1,"text":"first passage"},)"
      R"({"ordinal":2,"text":"second passage"}],"matchOffset":null,"matchLen":null,"note":")" +
          std::string(kNoteFileMissing) + "\"}");

  const Json damaged = view(damaged_id, nullptr);
  EXPECT_EQ(damaged["mode"], "chunks");
  EXPECT_EQ(damaged["note"], kNoteFileMissing);
  EXPECT_EQ(damaged["chunks"].size(), 1U);

  const Json demo = view(demo_id, "anything");
  EXPECT_EQ(demo["mode"], "chunks");
  EXPECT_EQ(demo["note"], kNoteNoFile);
  EXPECT_EQ(demo["chunks"], Json::array());
}

TEST_F(DocumentViewTest, Errors) {
  EXPECT_EQ(error_text(app(), "get_document_view", R"({"documentId":"no-such-id"})"),
            "That document no longer exists.");
  const std::string id = add_document(std::nullopt);
  EXPECT_NE(
      error_text(app(), "get_document_view", Json({{"documentId", id}, {"snippet", 5}}).dump())
          .find("snippet"),
      std::string::npos);
}

}  // namespace
}  // namespace quorvane::testing
