// The settings as the interface sees them, their defaults, and the save_settings command.
//
// Settings are text rows of the settings table, never cached: every command that needs them
// builds a SettingsView afresh with load_settings_view. The view never carries a secret; for
// each cloud API key only whether it is set and a short hint.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "credentials/credential_store.h"
#include "db/database.h"

namespace quorvane {

class DbState;

struct SettingsView {
  std::string ollama_url;
  std::string gen_model;
  std::string embed_model;
  bool cloud_enabled = false;
  std::string cloud_provider;
  std::string claude_model;
  std::string openai_model;
  std::string google_model;
  bool has_claude_key = false;
  std::string claude_key_hint;
  bool has_openai_key = false;
  std::string openai_key_hint;
  bool has_google_key = false;
  std::string google_key_hint;
  bool has_logo = false;
  std::optional<std::string> logo_filename;
  std::optional<std::string> logo_reset_at;
};

// The settings as save_settings receives them (the argument "input").
struct SaveSettingsInput {
  std::string ollama_url;
  std::string gen_model;
  std::string embed_model;
  bool cloud_enabled = false;
  std::string cloud_provider;
  std::string claude_model;
  std::string openai_model;
  std::string google_model;
  std::optional<std::string> claude_api_key;  // nullopt: leave the stored key alone
  std::optional<std::string> openai_api_key;
  std::optional<std::string> google_api_key;
};

// Defaults of the three environment-backed settings: the variable OLLAMA_URL,
// QUORVANE_GEN_MODEL or QUORVANE_EMBED_MODEL when it is set and valid UTF-8 (also when
// empty), else "http://127.0.0.1:11434", "qwen3:8b" or "nomic-embed-text". The environment is
// read on every call. Thread-safe as long as nobody changes the environment meanwhile.
std::string get_default_ollama_url();
std::string get_default_gen_model();
std::string get_default_embed_model();

// The hint shown for an API key: "…" and the key's last four characters (code points) for a
// key of more than three characters; empty for no key or a shorter one.
std::string key_hint(const std::optional<std::string>& key);

// Reads the three keys from the keychain, then every settings row, filling defaults for
// absent rows (a row that exists is used as stored, also when empty; a switch is on only for
// the exact text "true"). Never fails: failed reads count as absent. Call with the DbState
// lock held.
SettingsView load_settings_view(const Connection& db, CredentialStore& keychain);

// The view as one JSON object with the seventeen camelCase keys in order (null for an absent
// optional text).
Json serialize_settings_view(const SettingsView& view);

// Reads the "input" argument strictly: unknown members ignored, a missing required member
// ("missing field `googleModel`"), a repeated one ("duplicate field `genModel`") or one of the
// wrong type (the JSON reader's invalid-type text) is an error. The API keys may be absent
// or null. Pure.
Result<SaveSettingsInput> read_save_settings_input(const JsonValue& value);

// Stores the settings: under one hold of the DbState lock, the eight rows in order (trimmed
// texts; "true"/"false"; the provider when exactly "anthropic", "openai" or "google", else
// "anthropic"), then the three API keys by the apply_api_key rule, then the view read back.
// Errors: kPoisonedLockText; the database error of the first failing row (later rows and
// all keys untouched); the keychain's text of the first failing key. Worker threads.
Result<SettingsView> save_settings(DbState& state, CredentialStore& keychain,
                                   const SaveSettingsInput& input);

}  // namespace quorvane
