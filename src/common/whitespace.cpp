#include "common/whitespace.h"

#include "common/utf8.h"

namespace quorvane {

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// The length of the white-space character at `pos`, or 0 when the character there is not
// white space. ASCII is answered without decoding: it is nearly all of the text we scan.
std::size_t white_space_length_at(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) return (lead == ' ' || (lead >= 0x09 && lead <= 0x0D)) ? 1 : 0;
  // Every non-ASCII white-space character starts with C2, E1, E2 or E3.
  if (lead != 0xC2 && (lead < 0xE1 || lead > 0xE3)) return 0;
  const Utf8Char ch = decode_utf8_at(text, pos);
  return is_white_space(ch.code_point) ? ch.length : 0;
}

// The length of the character at `pos` (1 for an invalid byte).
std::size_t char_length_at(std::string_view text, std::size_t pos) {
  return static_cast<unsigned char>(text[pos]) < 0x80 ? 1 : decode_utf8_at(text, pos).length;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t n = white_space_length_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  // Walk forward remembering where the last non-white character ended; UTF-8 cannot be
  // decoded backwards without re-synchronising, and texts here are short.
  std::size_t end = begin;
  for (std::size_t pos = begin; pos < text.size();) {
    const std::size_t ws = white_space_length_at(text, pos);
    if (ws != 0) {
      pos += ws;
    } else {
      pos += char_length_at(text, pos);
      end = pos;
    }
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  words.reserve(text.size() / 6);  // a typical word and its separator
  const char* const data = text.data();
  const std::size_t size = text.size();
  std::size_t pos = 0;
  while (pos < size) {
    // Skip white space.
    std::size_t ws;
    while (pos < size && (ws = white_space_length_at(text, pos)) != 0) pos += ws;
    if (pos == size) break;
    // Take the word: ASCII bytes in a tight loop, anything else through the decoder.
    const std::size_t start = pos;
    while (pos < size) {
      const auto byte = static_cast<unsigned char>(data[pos]);
      if (byte < 0x80) {
        if (byte == ' ' || (byte >= 0x09 && byte <= 0x0D)) break;
        ++pos;
      } else {
        if (white_space_length_at(text, pos) != 0) break;
        pos += char_length_at(text, pos);
      }
    }
    words.emplace_back(data + start, pos - start);
  }
  return words;
}

}  // namespace quorvane
