#include "crypto/page_crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

// SQLCipher's provider interface. The amalgamation declares it only inside sqlite3.c, so its
// layout is repeated here; it must match the pinned SQLCipher 4.5 amalgamation exactly.
extern "C" {
struct sqlcipher_provider {
  int (*activate)(void* ctx);
  int (*deactivate)(void* ctx);
  const char* (*get_provider_name)(void* ctx);
  int (*add_random)(void* ctx, void* buffer, int length);
  int (*random)(void* ctx, void* buffer, int length);
  int (*hmac)(void* ctx, int algorithm, unsigned char* hmac_key, int key_sz, unsigned char* in,
              int in_sz, unsigned char* in2, int in2_sz, unsigned char* out);
  int (*kdf)(void* ctx, int algorithm, const unsigned char* pass, int pass_sz, unsigned char* salt,
             int salt_sz, int workfactor, int key_sz, unsigned char* key);
  int (*cipher)(void* ctx, int mode, unsigned char* key, int key_sz, unsigned char* iv,
                unsigned char* in, int in_sz, unsigned char* out);
  const char* (*get_cipher)(void* ctx);
  int (*get_key_sz)(void* ctx);
  int (*get_iv_sz)(void* ctx);
  int (*get_block_sz)(void* ctx);
  int (*get_hmac_sz)(void* ctx, int algorithm);
  int (*ctx_init)(void** ctx);
  int (*ctx_free)(void** ctx);
  int (*fips_status)(void* ctx);
  const char* (*get_provider_version)(void* ctx);
};
int sqlcipher_register_provider(sqlcipher_provider* provider);
int sqlcipher_openssl_setup(sqlcipher_provider* provider);
void sqlcipher_activate(void);
int sqlite3_initialize(void);
void* sqlcipher_malloc(unsigned long long size);
}

namespace quorvane {
namespace {

// SQLCipher's own constants (sqlcipher.h): result codes, MAC algorithm ids, cipher modes.
constexpr int kOk = 0;
constexpr int kError = 1;
constexpr int kHmacSha1 = 0;
constexpr int kHmacSha256 = 1;
constexpr int kHmacSha512 = 2;
constexpr int kModeEncrypt = 1;

// AES-256-CBC: the page cipher of every SQLCipher 4 file.
constexpr int kKeySize = 32;
constexpr int kIvSize = 16;
constexpr int kBlockSize = 16;

// Algorithms fetched once for the whole process; the fetched objects are immutable and may be
// shared by every thread.
struct Algorithms {
  EVP_CIPHER* aes_256_cbc = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  // Never freed: connections may be used until the process ends.
};

const Algorithms& algorithms() {
  static const Algorithms* const fetched = new Algorithms();
  return *fetched;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};

// One cipher context and one MAC context per thread and digest, made on first use and
// re-keyed for every page (re-keying is cheap; making a context and fetching is not).
//
// OpenSSL also keeps state of its own for each thread (the random generators that give every
// written page its IV) and frees it from a thread-exit hook that runs only after thread-local
// destructors. Freeing it here instead means a thread whose thread-local objects are gone holds
// nothing of OpenSSL's: whoever waits for the thread's end never races its clean-up.
struct ThreadContexts {
  ThreadContexts() = default;
  ThreadContexts(const ThreadContexts&) = delete;
  ThreadContexts& operator=(const ThreadContexts&) = delete;
  ~ThreadContexts() {
    cipher.reset();
    for (auto& context : mac) context.reset();
    OPENSSL_thread_stop();
  }

  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> cipher;
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> mac[3];
};

ThreadContexts& thread_contexts() {
  thread_local ThreadContexts contexts;
  return contexts;
}

const char* digest_name(int algorithm) {
  switch (algorithm) {
    case kHmacSha1:
      return "SHA1";
    case kHmacSha256:
      return "SHA256";
    case kHmacSha512:
      return "SHA512";
    default:
      return nullptr;
  }
}

const EVP_MD* legacy_digest(int algorithm) {
  switch (algorithm) {
    case kHmacSha1:
      return EVP_sha1();
    case kHmacSha256:
      return EVP_sha256();
    case kHmacSha512:
      return EVP_sha512();
    default:
      return nullptr;
  }
}

EVP_MAC_CTX* mac_context(int algorithm) {
  const char* digest = digest_name(algorithm);
  if (digest == nullptr || algorithms().hmac == nullptr) return nullptr;
  auto& slot = thread_contexts().mac[algorithm];
  if (!slot) {
    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> made(EVP_MAC_CTX_new(algorithms().hmac));
    if (!made) return nullptr;
    // The digest is set once; every later EVP_MAC_init only changes the key.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
        OSSL_PARAM_construct_end()};
    if (EVP_MAC_CTX_set_params(made.get(), params) != 1) return nullptr;
    slot = std::move(made);
  }
  return slot.get();
}

int provider_activate(void*) {
  return kOk;
}

const char* provider_name(void*) {
  return kPageCryptoProviderName;
}

const char* provider_version(void*) {
  return OpenSSL_version(OPENSSL_VERSION);
}

int add_random(void*, void* buffer, int length) {
  RAND_add(buffer, length, 0);
  return kOk;
}

int random_bytes(void*, void* buffer, int length) {
  (void)thread_contexts();  // so that this thread's generators are freed with its contexts
  return RAND_bytes(static_cast<unsigned char*>(buffer), length) == 1 ? kOk : kError;
}

int page_hmac(void*, int algorithm, unsigned char* hmac_key, int key_sz, unsigned char* in,
              int in_sz, unsigned char* in2, int in2_sz, unsigned char* out) {
  if (in == nullptr) return kError;
  EVP_MAC_CTX* ctx = mac_context(algorithm);
  if (ctx == nullptr) return kError;
  if (EVP_MAC_init(ctx, hmac_key, static_cast<std::size_t>(key_sz), nullptr) != 1) return kError;
  if (EVP_MAC_update(ctx, in, static_cast<std::size_t>(in_sz)) != 1) return kError;
  if (in2 != nullptr && EVP_MAC_update(ctx, in2, static_cast<std::size_t>(in2_sz)) != 1) {
    return kError;
  }
  std::size_t written = 0;
  const std::size_t size = EVP_MAC_CTX_get_mac_size(ctx);
  return EVP_MAC_final(ctx, out, &written, size) == 1 ? kOk : kError;
}

int derive_key(void*, int algorithm, const unsigned char* pass, int pass_sz, unsigned char* salt,
               int salt_sz, int workfactor, int key_sz, unsigned char* key) {
  // Key derivation runs once per keyed connection, so the plain call is fast enough.
  const EVP_MD* md = legacy_digest(algorithm);
  if (md == nullptr) return kError;
  return PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(pass), pass_sz, salt, salt_sz, workfactor,
                           md, key_sz, key) == 1
             ? kOk
             : kError;
}

int page_cipher(void*, int mode, unsigned char* key, int, unsigned char* iv, unsigned char* in,
                int in_sz, unsigned char* out) {
  auto& slot = thread_contexts().cipher;
  if (!slot) slot.reset(EVP_CIPHER_CTX_new());
  EVP_CIPHER_CTX* ctx = slot.get();
  if (ctx == nullptr || algorithms().aes_256_cbc == nullptr) return kError;
  const int encrypt = mode == kModeEncrypt ? 1 : 0;
  if (EVP_CipherInit_ex2(ctx, algorithms().aes_256_cbc, key, iv, encrypt, nullptr) != 1) {
    return kError;
  }
  // Pages are whole blocks: no padding, exactly as the built-in provider.
  if (EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) return kError;
  int written = 0;
  if (EVP_CipherUpdate(ctx, out, &written, in, in_sz) != 1) return kError;
  int tail = 0;
  if (EVP_CipherFinal_ex(ctx, out + written, &tail) != 1) return kError;
  return written + tail == in_sz ? kOk : kError;
}

const char* cipher_name(void*) {
  // The short name the built-in provider reports for the same cipher.
  return "AES-256-CBC";
}

int key_size(void*) {
  return kKeySize;
}

int iv_size(void*) {
  return kIvSize;
}

int block_size(void*) {
  return kBlockSize;
}

int hmac_size(void*, int algorithm) {
  const EVP_MD* md = legacy_digest(algorithm);
  return md == nullptr ? 0 : EVP_MD_get_size(md);
}

int context_init(void** ctx) {
  *ctx = nullptr;
  // Fetch on the first keyed connection rather than on the first page.
  return algorithms().aes_256_cbc != nullptr && algorithms().hmac != nullptr ? kOk : kError;
}

int context_free(void** ctx) {
  *ctx = nullptr;
  return kOk;
}

int fips_status(void*) {
  return 0;
}

void fill_reusing_provider(sqlcipher_provider& p) {
  p.activate = provider_activate;
  p.deactivate = provider_activate;
  p.get_provider_name = provider_name;
  p.add_random = add_random;
  p.random = random_bytes;
  p.hmac = page_hmac;
  p.kdf = derive_key;
  p.cipher = page_cipher;
  p.get_cipher = cipher_name;
  p.get_key_sz = key_size;
  p.get_iv_sz = iv_size;
  p.get_block_sz = block_size;
  p.get_hmac_sz = hmac_size;
  p.ctx_init = context_init;
  p.ctx_free = context_free;
  p.fips_status = fips_status;
  p.get_provider_version = provider_version;
}

// SQLCipher frees the registered table itself (with its own allocator) when another one is
// registered, so every registration hands over a fresh table from that allocator.
void register_provider(PageCryptoProvider which) {
  auto* table = static_cast<sqlcipher_provider*>(sqlcipher_malloc(sizeof(sqlcipher_provider)));
  if (table == nullptr) return;  // out of memory: the current provider stays
  std::memset(table, 0, sizeof *table);
  if (which == PageCryptoProvider::reusing_contexts) {
    fill_reusing_provider(*table);
  } else {
    sqlcipher_openssl_setup(table);
  }
  sqlcipher_register_provider(table);
}

std::once_flag installed;

}  // namespace

void install_page_crypto() {
  std::call_once(installed, [] {
    // SQLCipher drops the registered provider when its last codec closes and then falls back
    // to the built-in one. One activation that is never undone keeps the registry alive, and
    // with it the provider registered here. The library is initialised first: activation
    // holds the library's master mutex, which a first initialisation would take again.
    if (sqlite3_initialize() != kOk) return;
    sqlcipher_activate();
    register_provider(PageCryptoProvider::reusing_contexts);
  });
}

void select_page_crypto_for_testing(PageCryptoProvider provider) {
  install_page_crypto();
  register_provider(provider);
}

}  // namespace quorvane
