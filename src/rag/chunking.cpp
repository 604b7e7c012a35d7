#include "rag/chunking.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "common/whitespace.h"

namespace quorvane {

std::vector<Passage> chunk_text(std::string_view text) {
  const std::vector<std::string_view> words = split_words(text);
  std::vector<Passage> passages;
  if (words.empty()) return passages;
  const std::size_t n = words.size();
  passages.reserve(n <= kChunkWords ? 1 : 1 + (n - kChunkWords + kChunkStride - 1) / kChunkStride);

  std::int64_t ordinal = 1;
  for (std::size_t offset = 0;; offset += kChunkStride, ++ordinal) {
    const std::size_t end = std::min(offset + kChunkWords, n);
    std::size_t bytes = end - offset - 1;  // the joining spaces
    for (std::size_t i = offset; i < end; ++i) bytes += words[i].size();

    Passage passage;
    passage.ordinal = ordinal;
    passage.text.reserve(bytes);
    for (std::size_t i = offset; i < end; ++i) {
      if (i != offset) passage.text.push_back(' ');
      passage.text.append(words[i]);
    }
    passages.push_back(std::move(passage));
    if (offset + kChunkWords >= n) break;
  }
  return passages;
}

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
