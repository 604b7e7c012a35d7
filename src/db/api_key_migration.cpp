#include "db/api_key_migration.h"

#include "db/statements.h"

namespace quorvane {

void migrate_api_keys_to_keychain(const Connection& db, CredentialStore& store) {
  for (std::string_view account : {kClaudeKeyAccount, kOpenaiKeyAccount, kGoogleKeyAccount}) {
    const std::optional<std::string> value = select_setting(db, account);
    if (!value) continue;
    // A failed move keeps the row, so it is tried again at the next start.
    if (!value->empty() && !set_credential(store, account, *value)) continue;
    delete_setting(db, account).ignore();
  }
}

}  // namespace quorvane
