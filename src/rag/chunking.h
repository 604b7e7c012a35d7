// Passages of a document's text.
//
// chunk_text cuts a text into windows of at most 180 words starting 150 words apart (30
// words shared), words joined by single spaces; ordinals count from 1. Pure, never fails,
// thread-safe. (How a passage's embedding is stored is the store's: db/embedding_format.h.)
#pragma once

#include <cstddef>
#include <cstdint>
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

}  // namespace quorvane
