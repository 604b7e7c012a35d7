// Moving API keys that older installations kept as plain settings rows into the keychain.
//
// Threads: the start-up thread, before the connection is shared.
#pragma once

#include "credentials/credential_store.h"
#include "db/database.h"

namespace quorvane {

// For "claude_api_key", "openai_api_key" and "google_api_key", in this order, each on its
// own: an empty row is deleted; a non-empty row is written to the keychain as stored
// (untrimmed, replacing any entry) and deleted only when that write succeeded, so a failed
// move is retried at the next start. Reports nothing; a failed delete is ignored.
void migrate_api_keys_to_keychain(const Connection& db, CredentialStore& store);

}  // namespace quorvane
