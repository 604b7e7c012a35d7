/*
 * Rules between callers and any CredentialStore backend: account names are checked before the
 * store is touched, secrets are converted between UTF-8 text and UTF-16LE blobs, and store
 * failures become user-facing messages. Reads run lookup_credential, then check_address,
 * store.read and decode_utf16le, and get_credential collapses every outcome but kFound to nullopt.
 * Writes run apply_api_key, then trimming, set_credential, encode_utf16le, a size check and
 * store.write. Deletes treat a missing entry as success. Error messages take one of three
 * prefixes, chosen by operation and by whether the failure is kBadAddress.
 */
#include "credentials/credential_store.h"

#include "common/utf8.h"
#include "common/whitespace.h"

namespace quorvane {
namespace {

constexpr std::string_view kUnavailablePrefix = "Keychain unavailable: ";
constexpr std::string_view kSavePrefix = "Could not save to the system keychain: ";
constexpr std::string_view kRemovePrefix = "Could not remove from the system keychain: ";

// The message is the prefix followed by store_error_text, e.g. "Keychain unavailable: Couldn't
// create platform secure storage entry: the account name is empty".
Error prefixed(std::string_view prefix, const StoreFailure& failure) {
  std::string text(prefix);
  text += store_error_text(failure);
  return fail(std::move(text));
}

// An account the store can address: non-empty and free of NUL characters (the platform
// stores take C strings).
std::optional<StoreFailure> check_address(std::string_view account) {
  if (account.empty()) {
    return StoreFailure{StoreFailure::Kind::kBadAddress, "the account name is empty"};
  }
  // The stores take C strings, so an embedded NUL would cut the name short and two different
  // accounts could address one entry.
  if (account.find('\0') != std::string_view::npos) {
    return StoreFailure{StoreFailure::Kind::kBadAddress, "the account name contains a NUL"};
  }
  return std::nullopt;
}

}  // namespace

std::string store_error_text(const StoreFailure& failure) {
  switch (failure.kind) {
    case StoreFailure::Kind::kUnreachable:
      return "Couldn't access platform secure storage: " + failure.system_text;
    case StoreFailure::Kind::kNoEntry:
      return "No matching entry found in secure storage";
    case StoreFailure::Kind::kTooLong:
      return "Attribute 'password encoded as UTF-16' is longer than platform limit of " +
             std::to_string(kMaxSecretBytes) + " chars";
    case StoreFailure::Kind::kBadAddress:
      return "Couldn't create platform secure storage entry: " + failure.system_text;
    // kFailed, and any kind this switch does not list, falls through to the generic message below.
    case StoreFailure::Kind::kFailed:
      break;
  }
  return "Platform secure storage failure: " + failure.system_text;
}

std::string credential_target(std::string_view account) {
  std::string target(account);
  target.push_back('.');
  target.append(kCredentialService);
  return target;
}

std::vector<std::uint8_t> encode_utf16le(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  // Each UTF-8 character of one to three bytes (or an invalid byte, which decodes as U+FFFD) gives
  // two bytes, and a four-byte character gives four, so doubling the input size is never exceeded.
  bytes.reserve(text.size() * 2);
  const auto unit = [&](char32_t u) {
    bytes.push_back(static_cast<std::uint8_t>(u & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(u >> 8));
  };
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char ch = decode_utf8_at(text, i);
    const char32_t cp = ch.code_point;
    i += ch.length;
    if (cp >= 0x10000) {
      // Example: U+1F600 minus 0x10000 is 0xF600; the high unit is 0xD800+0x3D=0xD83D, the low
      // unit is 0xDC00+0x200=0xDE00, written as bytes 3D D8 00 DE.
      unit(0xD800 + ((cp - 0x10000) >> 10));
      unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return bytes;
}

std::optional<std::string> decode_utf16le(const std::vector<std::uint8_t>& bytes) {
  // An odd count cannot be made of whole code units, so the blob is rejected rather than
  // truncated.
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::string text;
  text.reserve(bytes.size());
  const std::size_t units = bytes.size() / 2;
  const auto unit = [&](std::size_t k) -> char32_t {
    return static_cast<char32_t>(bytes[2 * k] | (bytes[2 * k + 1] << 8));
  };
  for (std::size_t k = 0; k < units; ++k) {
    const char32_t u = unit(k);
    // A high surrogate must be followed by a low one: D83D DE00 gives 0x10000 + (0x3D << 10) +
    // 0x200 = 0x1F600.
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (k + 1 >= units) return std::nullopt;
      const char32_t low = unit(k + 1);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      append_utf8(text, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
      ++k;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    } else {
      append_utf8(text, u);
    }
  }
  return text;
}

CredentialLookup lookup_credential(CredentialStore& store, std::string_view account) {
  using Status = CredentialLookup::Status;
  CredentialLookup result;
  // A bad account fails without any store call, and the error is the bare store text with no
  // prefix, unlike in set and delete.
  if (auto bad = check_address(account)) {
    result.status = Status::kFailed;
    result.error = store_error_text(*bad);
    return result;
  }
  StoreRead read = store.read(account);
  switch (read.status) {
    case StoreRead::Status::kNoEntry:
      result.status = Status::kNoEntry;
      return result;
    case StoreRead::Status::kFailed:
      result.status = Status::kFailed;
      result.error = store_error_text(read.failure);
      return result;
    case StoreRead::Status::kFound:
      break;
  }
  // An empty blob decodes to the empty text and reports kEmpty rather than kFound, so
  // get_credential treats it as no key.
  auto text = decode_utf16le(read.secret);
  if (!text) {
    result.status = Status::kUnreadable;
  } else if (text->empty()) {
    result.status = Status::kEmpty;
  } else {
    result.status = Status::kFound;
    result.text = std::move(*text);
  }
  return result;
}

std::optional<std::string> get_credential(CredentialStore& store, std::string_view account) {
  CredentialLookup lookup = lookup_credential(store, account);
  if (lookup.status != CredentialLookup::Status::kFound) return std::nullopt;
  return std::move(lookup.text);
}

Result<void> set_credential(CredentialStore& store, std::string_view account,
                            std::string_view secret) {
  if (auto bad = check_address(account)) return prefixed(kUnavailablePrefix, *bad);
  const std::vector<std::uint8_t> blob = encode_utf16le(secret);
  // The limit applies to the encoded form: 1,281 BMP characters give 2,562 bytes and are refused
  // without calling the store.
  if (blob.size() > kMaxSecretBytes) {
    return prefixed(kSavePrefix, StoreFailure{StoreFailure::Kind::kTooLong, {}});
  }
  if (auto failure = store.write(account, blob)) {
    // A store that cannot address the entry reports under the same prefix as the local check.
    if (failure->kind == StoreFailure::Kind::kBadAddress) {
      return prefixed(kUnavailablePrefix, *failure);
    }
    return prefixed(kSavePrefix, *failure);
  }
  return ok_result();
}

Result<void> delete_credential(CredentialStore& store, std::string_view account) {
  if (auto bad = check_address(account)) return prefixed(kUnavailablePrefix, *bad);
  if (auto failure = store.remove(account)) {
    switch (failure->kind) {
      // Removing an absent entry succeeds, so deleting twice is harmless.
      case StoreFailure::Kind::kNoEntry:
        return ok_result();
      case StoreFailure::Kind::kBadAddress:
        return prefixed(kUnavailablePrefix, *failure);
      default:
        return prefixed(kRemovePrefix, *failure);
    }
  }
  return ok_result();
}

Result<void> apply_api_key(CredentialStore& store, std::string_view account,
                           std::optional<std::string_view> value) {
  if (!value) return ok_result();
  if (value->empty()) return delete_credential(store, account);
  // Trimming happens here, not in set_credential; a value of blanks only trims to empty and is
  // stored as an empty blob, not deleted.
  return set_credential(store, account, trim_white_space(*value));
}

}  // namespace quorvane
