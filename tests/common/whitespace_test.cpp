/*
 * Checks the Unicode white-space helpers against fixed tables. trim_white_space strips white space
 * only at both ends and passes bytes that are not valid UTF-8 through as text. split_words cuts on
 * runs of any white space and yields no empty pieces. is_white_space must agree with one list of
 * code points that count and one that does not.
 */
#include "common/whitespace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane {
namespace {

struct TrimCase {
  std::string input;
  std::string expected;
};

TEST(WhiteSpace, TrimRemovesEveryUnicodeWhiteSpaceAtBothEnds) {
  const TrimCase cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  key  ", "key"},
      {"\u00A0\u1680\u2000\u200A\u2028\u2029\u202F\u205F\u3000x\u0085", "x"},
      {"a b", "a b"},                      // inner white space stays
      {"\uFEFFkey", "\uFEFFkey"},          // a byte-order mark is not white space
      {"\u200Bkey\u200B", "\u200Bkey\u200B"},  // nor is the zero-width space
      {"k\xFF ", "k\xFF"},                 // an invalid byte is kept as text
      {" \xC2", "\xC2"},                   // a truncated sequence too
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_white_space(c.input), c.expected) << "input: " << c.input;
  }
}

TEST(WhiteSpace, SplitWordsOnRunsOfAnyWhiteSpace) {
  EXPECT_TRUE(split_words("").empty());
  EXPECT_TRUE(split_words(" \u3000\n").empty());
  const std::vector<std::string_view> expected = {"Smith,", "J.", "(1999)", "über"};
  // Runs of mixed white space, U+00A0 and U+2003 included, act as one separator, and leading or
  // trailing runs yield no empty words.
  EXPECT_EQ(split_words("  Smith,\t\tJ.\u00A0(1999)\r\n\u2003über "), expected);
}

TEST(WhiteSpace, PropertyMatchesTheUnicodeSet) {
  for (char32_t c : {0x09, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029,
                     0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  }
  // Code points that must not count as white space; a failing value is printed in hex.
  for (char32_t c : {0x08, 0x0E, 0x1F, 0x180E, 0x200B, 0x2060, 0xFEFF, 0x61}) {
    EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  }
}

}  // namespace
}  // namespace quorvane
