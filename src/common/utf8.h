// UTF-8 helpers: decoding character by character, validation, encoding. Pure and thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane {

// One decoded character: its code point and the number of bytes it took. An invalid or
// truncated sequence decodes as one byte with code point U+FFFD, so scanning always moves on.
struct Utf8Char {
  char32_t code_point;
  std::size_t length;
};

Utf8Char decode_utf8_at(std::string_view text, std::size_t pos);

// Appends the UTF-8 form of a code point (at most U+10FFFF, not a surrogate).
void append_utf8(std::string& out, char32_t code_point);

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
bool is_valid_utf8(std::string_view text);

// The number of code points of well-formed UTF-8 text.
std::size_t count_code_points(std::string_view text);

// The last `count` code points of well-formed UTF-8 text (all of it when shorter).
std::string_view last_code_points(std::string_view text, std::size_t count);

// The bytes as text: each maximal ill-formed subpart (a lead byte with the continuation bytes
// that still fit, or one stray byte) becomes one U+FFFD, the substitution Unicode recommends
// and web browsers use; "\xE2\x82" alone gives one U+FFFD, "\xAC" alone another.
std::string decode_lossy_utf8(std::string_view bytes);

}  // namespace quorvane
