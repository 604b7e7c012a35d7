#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/utf8.h"

namespace quorvane {
namespace {

// One U+FFFD per maximal ill-formed subpart, as Unicode recommends.
TEST(DecodeLossyUtf8Test, EachIllFormedSubpartBecomesOneReplacement) {
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"caf\xC3", "caf" + r},  // a character cut at the end
      {"\xA9 ok", r + " ok"},  // its other half
      {"\xE2\x82", r},         // two of three bytes: one subpart
      {"\xE2\x82x", r + "x"},
      {"\xFF\xFE", r + r},                  // bytes that never start a character
      {"\xE0\x80\x80", r + r + r},          // overlong: E0 must be followed by A0..BF
      {"\xED\xA0\x80", r + r + r},          // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
      {"\xF0\x9F\x98", r},                  // a cut four-byte character
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(decode_lossy_utf8(bytes), text);
}

}  // namespace
}  // namespace quorvane
