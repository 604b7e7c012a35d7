/*
 * Checks how records become JSON text and how a message's citations are stored in, and read back
 * from, a text column. to_json keeps each record's field order and writes an absent optional as
 * null. citations_to_column_text writes a compact array. citations_from_column_text accepts
 * objects with their keys in any order, or four-string arrays, and gives an empty list for any
 * text it cannot read in full.
 */
#include "db/records.h"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

// On a value that cannot be written, this marks the test failed without ending it and returns an
// empty string, so the comparison after it fails too.
std::string text_of(const Json& value) {
  auto text = to_json_text(value);
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text : std::string();
}

TEST(RecordJson, KeysInOrderWithNullForAbsentValues) {
  const Document document{"d1", "m1", "Brief.pdf", std::nullopt, "2025-01-01T00:00:00+00:00", 0};
  // The absent path is written as null rather than left out.
  EXPECT_EQ(text_of(to_json(document)),
            R"({"id":"d1","matterId":"m1","name":"Brief.pdf","path":null,)"
            R"("addedAt":"2025-01-01T00:00:00+00:00","chunkCount":0})");

  const AuditEntry entry{"a1", std::nullopt, "matter_deleted", "local", std::nullopt, "m1", "t"};
  EXPECT_EQ(text_of(to_json(entry)),
            R"({"id":"a1","matterId":null,"action":"matter_deleted","destination":"local",)"
            R"("model":null,"detail":"m1","createdAt":"t"})");

  // Leading and trailing spaces are kept, the inner quotes are escaped, and the non-ASCII letter
  // is written as it is, not as an escape.
  const Matter matter{"m1", " Müller v. \"State\" ", "t", 3};
  EXPECT_EQ(text_of(to_json(std::vector<Matter>{matter})),
            R"([{"id":"m1","name":" Müller v. \"State\" ","createdAt":"t","documentCount":3}])");

  // The newline comes out as a backslash and n, and the single citation becomes an object inside
  // the citations array.
  const ConversationMessage message{"x", "m1", "assistant", "line\nnext",
                                    {{"d1", "Brief.pdf", "passage 2", "The court…"}}, "t"};
  EXPECT_EQ(text_of(to_json(message)),
            R"({"id":"x","matterId":"m1","role":"assistant","content":"line\nnext",)"
            R"("citations":[{"docId":"d1","docName":"Brief.pdf","locator":"passage 2",)"
            R"("snippet":"The court…"}],"createdAt":"t"})");
}

TEST(CitationsColumn, WrittenCompactAndReadBack) {
  const std::vector<Citation> citations = {{"d1", "A.pdf", "passage 1", "alpha"},
                                           {"d2", "B.docx", "passage 7", "beta \"quoted\""}};
  const std::string text = citations_to_column_text(citations);
  // rfind from position 0 tests for a prefix: the first citation is written with no spaces between
  // its tokens.
  EXPECT_EQ(text.rfind(R"([{"docId":"d1","docName":"A.pdf","locator":"passage 1","snippet":"alpha"},)", 0), 0u);
  EXPECT_EQ(citations_from_column_text(text), citations);
  EXPECT_EQ(citations_to_column_text({}), "[]");
  // A list that cannot be written (invalid UTF-8) is stored as the empty list.
  EXPECT_EQ(citations_to_column_text({{"d", "bad\xFF", "l", "s"}}), "[]");
}

TEST(CitationsColumn, UnreadableTextsReadAsEmpty) {
  // Each text is read as empty: not an array, a missing field, text after the array, a repeated
  // known key, a non-string or null field, an array of the wrong length, an element that is not an
  // object, or cut-off text.
  const char* unreadable[] = {
      "",
      "null",
      R"({"docId":"d","docName":"n","locator":"l","snippet":"s"})",
      R"([{"docId":"d","docName":"n","locator":"l"}])",
      R"([{"docId":"d","docName":"n","locator":"l","snippet":"s"}]x)",
      R"([{"docId":"d","docId":"e","docName":"n","locator":"l","snippet":"s"}])",
      R"([{"docId":1,"docName":"n","locator":"l","snippet":"s"}])",
      R"([{"docId":null,"docName":"n","locator":"l","snippet":"s"}])",
      R"([["d","n","l"]])",
      R"([["d","n","l","s","extra"]])",
      R"([{"docId":"d","docName":"n","locator":"l","snippet":"s"}, 5])",
      "[",
  };
  for (const char* text : unreadable) {
    EXPECT_TRUE(citations_from_column_text(text).empty()) << text;
  }
  // The one well-formed text in this test, empty because it holds no citations.
  EXPECT_TRUE(citations_from_column_text("[]").empty());
}

TEST(CitationsColumn, AcceptedForms) {
  const Citation expected{"d", "n", "l", "s"};
  // Keys may come in any order, unknown keys are skipped even when repeated (unlike a repeated
  // known key), a four-string array stands for one citation, and whitespace may surround every
  // token.
  const char* readable[] = {
      R"([{"snippet":"s","locator":"l","docName":"n","docId":"d"}])",
      R"([{"docId":"d","docName":"n","locator":"l","snippet":"s","extra":{"k":[1]},"extra":2}])",
      R"([["d","n","l","s"]])",
      " \r\n\t[ {\"docId\" : \"d\", \"docName\":\"n\",\"locator\":\"l\",\"snippet\":\"s\"} ]\r\n ",
  };
  for (const char* text : readable) {
    EXPECT_EQ(citations_from_column_text(text), std::vector<Citation>{expected}) << text;
  }
}

}  // namespace
}  // namespace quorvane
