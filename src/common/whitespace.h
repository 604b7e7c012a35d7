// Unicode White_Space: the one definition of "white space" that trimming and word
// splitting use everywhere (settings values, API keys, answers, passages).
//
// The set is the Unicode White_Space property: U+0009–U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000–U+200A, U+2028, U+2029, U+202F, U+205F, U+3000. U+FEFF is not in it.
// All functions take and give UTF-8; invalid bytes are never white space. Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

// True when the code point has the Unicode White_Space property.
bool is_white_space(char32_t code_point);

// The text without its leading and trailing white space (a view into `text`).
std::string_view trim_white_space(std::string_view text);

// The maximal runs of non-white-space characters, in order, as views into `text`.
std::vector<std::string_view> split_words(std::string_view text);

}  // namespace quorvane
