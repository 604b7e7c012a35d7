/*
 * Splits a text into overlapping word windows: each passage joins up to kChunkWords words with
 * single spaces, the next starts kChunkStride words later, and ordinals run from 1.
 */
#include "rag/chunking.h"

#include <algorithm>

#include "common/whitespace.h"

namespace quorvane {

std::vector<Passage> chunk_text(std::string_view text) {
  const std::vector<std::string_view> words = split_words(text);
  std::vector<Passage> passages;
  if (words.empty()) return passages;
  const std::size_t n = words.size();
  // This is the exact passage count: 400 words give 1 + (220 + 149) / 150 = 3 windows, at offsets
  // 0, 150 and 300.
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
    // Stop at the first window that reaches the last word, so no window past the end is ever
    // built.
    if (offset + kChunkWords >= n) break;
  }
  return passages;
}

}  // namespace quorvane
