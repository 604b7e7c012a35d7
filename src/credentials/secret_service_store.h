// The keychain on Linux desktops: the Secret Service (gnome-keyring, KWallet) through
// libsecret.
//
// Each entry is one item of the default collection with the schema
// "legal.quorvane.app.Credential" and the attributes `target` (account + ".Quorvane") and
// `user` (account); its secret is the UTF-16LE bytes, content type "application/octet-stream".
// Every call runs with a time limit: when the service does not answer in time (for example
// while it waits on an unlock prompt) the call is cancelled and fails as unreachable.
// A missing session bus or service fails as unreachable ("Couldn't access platform secure
// storage: " + the D-Bus message), and so does an entry in a keyring that stays locked (a
// read or remove never mistakes it for a missing entry); any other error as failed
// ("Platform secure storage failure: " + libsecret's message). Thread-safe; no state besides
// the time limit.
#pragma once

#include <chrono>
#include <memory>

#include "credentials/credential_store.h"

namespace quorvane {

inline constexpr std::chrono::milliseconds kSecretServiceTimeout{10000};

// A new Secret Service backend whose calls each give up after `timeout`.
std::unique_ptr<CredentialStore> make_secret_service_store(
    std::chrono::milliseconds timeout = kSecretServiceTimeout);

}  // namespace quorvane
