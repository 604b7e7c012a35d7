// The stored form of a passage's embedding (the chunks table's embedding column).
//
// Little-endian IEEE 754 single-precision floats, 4 bytes each, with no header: the length
// alone gives the dimension. Pure functions that never fail; thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quorvane {

// 4 little-endian bytes per element, bit for bit.
std::vector<std::uint8_t> encode_embedding(std::span<const float> embedding);

// Whole 4-byte groups read back in order; a trailing 1 to 3 bytes are ignored.
std::vector<float> decode_embedding(std::span<const std::uint8_t> bytes);

}  // namespace quorvane
