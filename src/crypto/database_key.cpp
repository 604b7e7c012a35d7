/*
 * Creates the database key from OpenSSL's random generator, writes its bytes as lower-case hex,
 * and wraps the hex digits in SQLCipher's x'...' raw-key form.
 */
#include "crypto/database_key.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>

#include "common/hex.h"

namespace quorvane {

std::string format_key_hex(std::span<const std::uint8_t> bytes) {
  return lower_hex(bytes);
}

Result<std::string> generate_database_key_hex() {
  std::array<std::uint8_t, kDatabaseKeyBytes> key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    char text[256] = "unknown error";
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return fail(std::string("Could not generate a database key: ") + text);
  }
  std::string hex = format_key_hex(key);
  // The raw bytes are wiped once the hex copy exists, so only the returned text holds the key.
  OPENSSL_cleanse(key.data(), key.size());
  return hex;
}

std::string raw_key_text(std::string_view key_hex) {
  std::string text = "x'";
  text.append(key_hex);
  text.push_back('\'');
  return text;
}

}  // namespace quorvane
