// Small UTF-8 helpers of the command layer. Pure and thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane {

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
bool is_valid_utf8(std::string_view text);

// The number of code points of well-formed UTF-8 text.
std::size_t count_code_points(std::string_view text);

// The last `count` code points of well-formed UTF-8 text (all of it when shorter).
std::string_view last_code_points(std::string_view text, std::size_t count);

// The bytes as text: every byte that is not part of a well-formed character becomes U+FFFD.
std::string decode_lossy_utf8(std::string_view bytes);

}  // namespace quorvane
