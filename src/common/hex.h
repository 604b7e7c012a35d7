// Bytes as lower-case hexadecimal text, two digits a byte (digests, keys, identifiers).
// Pure; any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace quorvane {

inline std::string lower_hex(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const unsigned char byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}

}  // namespace quorvane
