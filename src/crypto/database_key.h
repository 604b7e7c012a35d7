// The database key: 32 random bytes, kept in the keychain as 64 lower-case hexadecimal
// digits and handed to SQLCipher as a raw-key text x'<64 digits>'. Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quorvane {

inline constexpr std::size_t kDatabaseKeyBytes = 32;

// Two lower-case hexadecimal digits per byte, high half first.
std::string format_key_hex(std::span<const std::uint8_t> bytes);

// 32 bytes from OpenSSL's CSPRNG (seeded by the operating system), as 64 hex digits.
// Errors: "Could not generate a database key: " + OpenSSL's error text.
Result<std::string> generate_database_key_hex();

// The text SQLCipher reads as a raw 256-bit key: "x'" + hex digits + "'".
std::string raw_key_text(std::string_view key_hex);

}  // namespace quorvane
