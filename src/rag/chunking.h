// Passages and the stored embedding format.
//
// chunk_text cuts a text into windows of at most 180 words starting 150 words apart (30
// words shared), words joined by single spaces; ordinals count from 1. The embedding of a
// passage is stored as little-endian IEEE 754 single-precision floats, 4 bytes each, with no
// header: the length alone gives the dimension. All functions are pure, never fail, and are
// thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

inline constexpr std::size_t kChunkWords = 180;
inline constexpr std::size_t kChunkStride = 150;

struct Passage {
  std::string text;
  std::int64_t ordinal = 0;
};

// The passages of `text` in ordinal order; empty when the text holds no word.
std::vector<Passage> chunk_text(std::string_view text);

// 4 little-endian bytes per element, bit for bit.
std::vector<std::uint8_t> encode_embedding(std::span<const float> embedding);

// Whole 4-byte groups read back in order; a trailing 1 to 3 bytes are ignored.
std::vector<float> decode_embedding(std::span<const std::uint8_t> bytes);

}  // namespace quorvane
