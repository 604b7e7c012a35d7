/*
 * Converts embeddings between float vectors and the BLOB form stored in the database: four
 * little-endian IEEE 754 bytes per value, in order. The static_assert pins that layout for the
 * host float. A little-endian host can then copy memory directly, while other hosts shift each
 * value's bits byte by byte.
 */
#include "db/embedding_format.h"

#include <bit>
#include <cstring>
#include <limits>

namespace quorvane {

// The stored form is little-endian whatever the host; on a little-endian host (every
// platform we ship on) both directions are one memcpy.
static_assert(sizeof(float) == 4 && std::numeric_limits<float>::is_iec559);

std::vector<std::uint8_t> encode_embedding(std::span<const float> embedding) {
  std::vector<std::uint8_t> bytes(embedding.size() * 4);
  if constexpr (std::endian::native == std::endian::little) {
    if (!bytes.empty()) std::memcpy(bytes.data(), embedding.data(), bytes.size());
  } else {
    for (std::size_t i = 0; i < embedding.size(); ++i) {
      const auto bits = std::bit_cast<std::uint32_t>(embedding[i]);
      for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<std::uint8_t>(bits >> (8 * b));
    }
  }
  return bytes;
}

std::vector<float> decode_embedding(std::span<const std::uint8_t> bytes) {
  // Only whole floats are decoded and a trailing partial group is dropped; for example, 10 bytes
  // give 2 values and the last 2 bytes are ignored.
  std::vector<float> values(bytes.size() / 4);
  if constexpr (std::endian::native == std::endian::little) {
    if (!values.empty()) std::memcpy(values.data(), bytes.data(), values.size() * 4);
  } else {
    for (std::size_t i = 0; i < values.size(); ++i) {
      std::uint32_t bits = 0;
      for (int b = 0; b < 4; ++b) bits |= static_cast<std::uint32_t>(bytes[i * 4 + b]) << (8 * b);
      values[i] = std::bit_cast<float>(bits);
    }
  }
  return values;
}

}  // namespace quorvane
