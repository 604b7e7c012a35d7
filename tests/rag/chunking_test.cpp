/*
 * Checks chunk_text, which splits text into passages of up to 180 words starting every 150 words,
 * numbered from 1, with every run of white space collapsed to one space. The helpers build
 * expected strings of numbered words.
 */
#include "rag/chunking.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quorvane {
namespace {

// "w1 w2 … wN" with the given separator.
std::string numbered_words(std::size_t n, const std::string& separator = " ") {
  std::string text;
  for (std::size_t i = 1; i <= n; ++i) {
    if (i > 1) text += separator;
    text += "w" + std::to_string(i);
  }
  return text;
}

std::string word_range(std::size_t first, std::size_t last) {
  std::string text;
  for (std::size_t i = first; i <= last; ++i) {
    if (i > first) text += ' ';
    text += "w" + std::to_string(i);
  }
  return text;
}

// A further passage starts only when words remain past the previous window: 181 words give a
// second passage 151–181, while 330 still fits in two, since 151–330 is exactly 180 words.
TEST(ChunkText, WindowsOf180WordsEvery150) {
  struct Range {
    std::size_t first, last;
  };
  struct Case {
    std::size_t words;
    std::vector<Range> passages;
  };
  const Case cases[] = {
      {1, {{1, 1}}},
      {180, {{1, 180}}},
      {181, {{1, 180}, {151, 181}}},
      {330, {{1, 180}, {151, 330}}},
      {331, {{1, 180}, {151, 330}, {301, 331}}},
      {480, {{1, 180}, {151, 330}, {301, 480}}},
  };
  for (const auto& c : cases) {
    const auto passages = chunk_text(numbered_words(c.words));
    ASSERT_EQ(passages.size(), c.passages.size()) << c.words << " words";
    for (std::size_t i = 0; i < passages.size(); ++i) {
      EXPECT_EQ(passages[i].ordinal, static_cast<std::int64_t>(i + 1));
      EXPECT_EQ(passages[i].text, word_range(c.passages[i].first, c.passages[i].last))
          << c.words << " words, passage " << i + 1;
    }
  }
}

TEST(ChunkText, NoWordsGiveNoPassage) {
  EXPECT_TRUE(chunk_text("").empty());
  // No-break and ideographic spaces count as white space, so text of only those gives no passage.
  EXPECT_TRUE(chunk_text(" \t\r\n\u00A0\u3000").empty());
}

TEST(ChunkText, AnyWhiteSpaceBecomesOneSpaceAndTheByteOrderMarkStays) {
  // The byte order mark is not white space, so it stays glued to the first word; paragraph
  // separators count as white space.
  const auto passages = chunk_text("\uFEFFFirst  line\r\n\tsecond\u00A0\u00A0line\u2029end ");
  ASSERT_EQ(passages.size(), 1u);
  EXPECT_EQ(passages[0].text, "\uFEFFFirst line second line end");

  // The four-character separator counts as one gap, so 200 words still split at word 151.
  const auto many = chunk_text(numbered_words(200, "\n\t \u202F"));
  ASSERT_EQ(many.size(), 2u);
  EXPECT_EQ(many[1].text, word_range(151, 200));
}

}  // namespace
}  // namespace quorvane
