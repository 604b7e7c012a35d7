/*
 * Checks that encode_embedding writes each float as four little-endian bytes, bit for bit, and
 * that decode_embedding reads them back, dropping a trailing run of bytes too short to make a
 * whole float.
 */
#include "db/embedding_format.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <vector>

namespace quorvane {
namespace {

TEST(Embedding, LittleEndianBitForBit) {
  EXPECT_EQ(encode_embedding(std::vector<float>{1.0f}),
            (std::vector<std::uint8_t>{0x00, 0x00, 0x80, 0x3F}));

  // Negative zero, infinity, a NaN with a payload and the smallest denormal are the values a
  // conversion through arithmetic could change.
  const std::vector<float> special = {-0.0f, std::numeric_limits<float>::infinity(),
                                      std::bit_cast<float>(0x7FC01234u),  // NaN with payload
                                      std::numeric_limits<float>::denorm_min()};
  const auto bytes = encode_embedding(special);
  ASSERT_EQ(bytes.size(), 16u);
  const auto decoded = decode_embedding(bytes);
  ASSERT_EQ(decoded.size(), special.size());
  // Compared as raw bits: a NaN never equals itself and -0.0 equals +0.0 as floats, so float
  // comparison would hide a change.
  for (std::size_t i = 0; i < special.size(); ++i) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(decoded[i]), std::bit_cast<std::uint32_t>(special[i]));
  }
  EXPECT_TRUE(encode_embedding(std::vector<float>{}).empty());
}

TEST(Embedding, TrailingPartialFloatIsIgnored) {
  const std::vector<float> three = {1.5f, -2.0f, 3.25f};
  auto bytes = encode_embedding(three);
  ASSERT_EQ(bytes.size(), 12u);
  // 13 and 15 bytes both decode to the three floats: the one to three extra bytes are dropped.
  for (std::size_t extra : {1u, 3u}) {
    auto longer = bytes;
    longer.resize(12 + extra, 0xAB);
    EXPECT_EQ(decode_embedding(longer), three) << extra << " extra bytes";
  }
  // Three bytes fall short of one float, so nothing is decoded.
  EXPECT_TRUE(decode_embedding(std::vector<std::uint8_t>{1, 2, 3}).empty());
  EXPECT_TRUE(decode_embedding({}).empty());
}

}  // namespace
}  // namespace quorvane
