// The page cipher behind every encrypted connection: an OpenSSL 3 EVP crypto provider for
// SQLCipher that fetches its algorithms once per process and reuses one cipher and one MAC
// context per thread. SQLCipher's built-in OpenSSL provider fetches HMAC and AES-256-CBC and
// makes new contexts for every page it reads or writes, which costs several times the
// cryptography itself on a bulk read. The pages this provider writes are byte for byte those
// of the built-in one (same algorithms, same key, same IV and MAC layout, which SQLCipher
// itself decides); only the speed differs.
//
// Threads: any. The provider's functions keep their contexts per thread, so connections on
// different threads never share one.
#pragma once

namespace quorvane {

// Makes this provider the one every connection keyed from now on uses. Idempotent and
// thread-safe; the first call pins SQLCipher's provider registry so that closing the last
// connection does not fall back to the built-in provider. Called by Connection::open.
void install_page_crypto();

// Which provider connections keyed from now on use. Tests switch to the built-in provider to
// prove that files written by one are read by the other; the application never calls this.
enum class PageCryptoProvider { built_in, reusing_contexts };
void select_page_crypto_for_testing(PageCryptoProvider provider);

// The name PRAGMA cipher_provider reports for this provider.
inline constexpr const char* kPageCryptoProviderName = "openssl-evp-reused";

}  // namespace quorvane
