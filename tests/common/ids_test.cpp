/*
 * Tests the id, hex and timestamp helpers from the common headers. Ids must be 36-character
 * lowercase version-4 forms, with no repeats over 200 draws. lower_hex must write two digits per
 * byte. format_timestamp must write UTC with the shortest exact fraction, so that text order
 * matches time order.
 */
#include "common/ids.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "common/hex.h"

namespace quorvane {
namespace {

using namespace std::chrono;

TEST(Ids, AreVersion4LowerCaseAndUnique) {
  // The third group must start with 4 and the fourth with 8, 9, a or b; uppercase digits fail the
  // match.
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = new_id();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    // The second member of insert's result is false when the id was already in the set.
    EXPECT_TRUE(seen.insert(id).second) << "repeated id " << id;
  }
}

TEST(LowerHex, TwoDigitsPerByteHighHalfFirst) {
  // Bytes at and above 0x80 catch a sign-extended lookup; 0x0f and 0xf0 catch swapped halves.
  const unsigned char bytes[] = {0x00, 0x0f, 0xf0, 0x7f, 0x80, 0xa5, 0xff};
  EXPECT_EQ(lower_hex(bytes), "000ff07f80a5ff");
  EXPECT_EQ(lower_hex({}), "");
}

TEST(Timestamps, FractionIsTheShortestExactForm) {
  const sys_time<nanoseconds> second = sys_days{2025y / March / 4} + 9h + 5min + 7s;
  struct Case {
    nanoseconds past;
    const char* expected;
  };
  // Fractions come in groups of three digits, never trimmed further: 250ms gives ".250" and
  // 123456700ns keeps all nine digits.
  const Case cases[] = {
      {0ns, "2025-03-04T09:05:07+00:00"},
      {250ms, "2025-03-04T09:05:07.250+00:00"},
      {123us, "2025-03-04T09:05:07.000123+00:00"},
      {100ns, "2025-03-04T09:05:07.000000100+00:00"},
      {123456700ns, "2025-03-04T09:05:07.123456700+00:00"},
      {999999999ns, "2025-03-04T09:05:07.999999999+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_timestamp(second + c.past), c.expected);
  EXPECT_EQ(format_timestamp(sys_days{1999y / December / 31} + 23h + 59min + 59s),
            "1999-12-31T23:59:59+00:00");
}

TEST(Timestamps, TextOrderIsTimeOrder) {
  const sys_time<nanoseconds> second = sys_days{2025y / January / 1} + 12h;
  // The whole second sorts before any fraction of it; fractions of different lengths
  // compare correctly; the next second sorts after all of them.
  const std::string stamps[] = {
      format_timestamp(second),
      format_timestamp(second + 100ns),
      format_timestamp(second + 1us),
      format_timestamp(second + 1ms),
      format_timestamp(second + 1ms + 1ns),
      format_timestamp(second + 250ms),
      format_timestamp(second + 1s),
  };
  for (std::size_t i = 1; i < std::size(stamps); ++i) {
    // '+' sorts before '.', so the whole second precedes its fractions.
    EXPECT_LT(stamps[i - 1], stamps[i]);
  }
  const std::string now = now_timestamp();
  EXPECT_TRUE(now.ends_with("+00:00")) << now;
  // A later call must never give an earlier stamp.
  EXPECT_LE(now, now_timestamp());
}

}  // namespace
}  // namespace quorvane
