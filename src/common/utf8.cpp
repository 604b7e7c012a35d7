/*
 * Decodes, encodes, checks and counts UTF-8 one character at a time. decode_utf8_at does the
 * decoding: it gives a code point and its byte length, or U+FFFD with length 1 for any ill-formed
 * sequence. The other readers walk the text by those lengths. decode_lossy_utf8 then skips the
 * whole maximal ill-formed subpart at each failure, so a broken sequence becomes one replacement
 * character, not one per byte.
 */
#include "common/utf8.h"

namespace quorvane {

// Precondition: pos < text.size(), since the lead byte is read without a check.
Utf8Char decode_utf8_at(std::string_view text, std::size_t pos) {
  constexpr Utf8Char kInvalid{0xFFFD, 1};
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};

  std::size_t length = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    return kInvalid;
  }
  // A sequence cut short by the end of the text is ill-formed.
  if (pos + length > text.size()) return kInvalid;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return kInvalid;
    // Each continuation byte adds six bits; for example, C3 A9 gives (0x03 << 6) | 0x29 = U+00E9.
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not characters.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kInvalid;
  return {cp, length};
}

// The byte count follows the code point's range: below 0x80 one byte, below 0x800 two, below
// 0x10000 three, else four.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {

// A real U+FFFD in the text decodes with length 3, so only the failure marker has length 1.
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
  // Each ill-formed byte counts as one code point, because its length is 1.
  for (std::size_t i = 0; i < text.size(); ++count) i += decode_utf8_at(text, i).length;
  return count;
}

std::string_view last_code_points(std::string_view text, std::size_t count) {
  std::size_t start = text.size();
  while (count > 0 && start > 0) {
    --start;
    // Only non-continuation bytes end a count, so the cut always falls on a lead byte; for "é" (C3
    // A9) and count 1, start moves 2→1→0.
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) --count;
  }
  return text.substr(start);
}

namespace {

// The length of the maximal subpart at `pos` (where decoding failed): the lead byte and the
// continuation bytes that still fit a well-formed sequence (Unicode Table 3-7), at least 1.
std::size_t maximal_subpart(std::string_view bytes, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(bytes[pos]);
  std::size_t length = 0;
  unsigned char low = 0x80;  // the allowed range of the first continuation byte
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 1;
  }
  std::size_t taken = 1;
  while (taken < length && pos + taken < bytes.size()) {
    const auto next = static_cast<unsigned char>(bytes[pos + taken]);
    if (next < low || next > high) break;
    // Only the first continuation byte has a narrowed range; for example, E0 80 stops at taken 1
    // because 0x80 < 0xA0.
    low = 0x80;
    high = 0xBF;
    ++taken;
  }
  return taken;
}

}  // namespace

std::string decode_lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Char c = decode_utf8_at(bytes, i);
    if (is_invalid(c)) {
      // These three bytes are U+FFFD encoded in UTF-8.
      out += "\xEF\xBF\xBD";
      i += maximal_subpart(bytes, i);
    } else {
      out.append(bytes.substr(i, c.length));
      i += c.length;
    }
  }
  return out;
}

}  // namespace quorvane
