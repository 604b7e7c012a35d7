/*
 * Checks, counts, tails and repairs UTF-8 text by walking it one character at a time with
 * decode_utf8_at. A one-byte U+FFFD result marks a malformed byte, which counts as one character.
 */
#include "lib/text.h"

#include "common/utf8.h"

namespace quorvane {

namespace {

// A real U+FFFD is encoded in three bytes, so a one-byte U+FFFD can only be the decoder's mark for
// a malformed byte.
bool is_invalid(const Utf8Char& c) {
  return c.code_point == 0xFFFD && c.length == 1;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char c = decode_utf8_at(text, i);
    if (is_invalid(c)) return false;
    i += c.length;
  }
  return true;
}

std::size_t count_code_points(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) i += decode_utf8_at(text, i).length;
  return count;
}

std::string_view last_code_points(std::string_view text, std::size_t count) {
  // Steps back over bytes and counts each byte that is not a continuation byte (10xxxxxx). For
  // example, with "aé" (61 C3 A9) and count 1, start goes 3, 2, 1 and the result is "é".
  std::size_t start = text.size();
  while (count > 0 && start > 0) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) --count;
  }
  return text.substr(start);
}

std::string decode_lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Char c = decode_utf8_at(bytes, i);
    if (is_invalid(c)) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(i, c.length));
    }
    i += c.length;
  }
  return out;
}

}  // namespace quorvane
