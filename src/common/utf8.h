// Minimal UTF-8 decoding for scanning text character by character.
#pragma once

#include <cstddef>
#include <string_view>

namespace quorvane {

// One decoded character: its code point and the number of bytes it took. An invalid or
// truncated sequence decodes as one byte with code point U+FFFD, so scanning always moves on.
struct Utf8Char {
  char32_t code_point;
  std::size_t length;
};

Utf8Char decode_utf8_at(std::string_view text, std::size_t pos);

}  // namespace quorvane
