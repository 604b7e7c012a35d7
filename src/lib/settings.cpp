/*
 * Builds the settings view from the settings rows and the keychain, reads the save_settings
 * argument, and writes that argument back. Each value is looked up afresh on every call: a stored
 * row wins, and otherwise a fixed or environment-based default fills in. The keychain contributes
 * only whether each key is set and a short hint. Saving writes the rows, then the keys, and then
 * rebuilds the view through load_settings_view, so the caller sees what was stored rather than
 * what was sent.
 */
#include "lib/settings.h"

#include <cstdlib>
#include <functional>
#include <utility>
#include <vector>

#include "common/utf8.h"
#include "common/whitespace.h"
#include "db/statements.h"
#include "lib/states.h"

namespace quorvane {

namespace {

// A set variable is taken as it is, even when empty; an unset one, or one that is not valid UTF-8,
// yields the built-in default.
std::string env_or(const char* name, std::string_view built_in) {
  const char* value = std::getenv(name);
  if (value != nullptr && is_valid_utf8(value)) return value;
  return std::string(built_in);
}

// The fallback runs only when the row is absent, so the environment behind a default is read only
// for settings never saved.
std::string row_or(const Connection& db, std::string_view key,
                   const std::function<std::string()>& fallback) {
  auto value = select_setting(db, key);
  return value ? std::move(*value) : fallback();
}

// Variant with a fixed text as the default, for settings with no environment override.
std::string row_or(const Connection& db, std::string_view key, std::string_view fallback) {
  auto value = select_setting(db, key);
  return value ? std::move(*value) : std::string(fallback);
}

// Only the exact text "true" counts: "True", "1" or an absent row all read as off.
bool row_is_true(const Connection& db, std::string_view key) {
  auto value = select_setting(db, key);
  return value && *value == "true";
}

// Anything other than the three exact names is stored as "anthropic"; "OpenAI", for example,
// differs in case and becomes "anthropic". The returned view points into the caller's text.
std::string_view stored_provider(std::string_view sent) {
  if (sent == "anthropic" || sent == "openai" || sent == "google") return sent;
  return "anthropic";
}

}  // namespace

std::string get_default_ollama_url() {
  return env_or("OLLAMA_URL", "http://127.0.0.1:11434");
}
std::string get_default_gen_model() {
  return env_or("QUORVANE_GEN_MODEL", "qwen3:8b");
}
std::string get_default_embed_model() {
  return env_or("QUORVANE_EMBED_MODEL", "nomic-embed-text");
}

// Counts code points, not bytes, so a multi-byte character counts once. For the key "sk-abcdef12"
// the hint is "…ef12"; a key of three or fewer code points gives an empty hint.
std::string key_hint(const std::optional<std::string>& key) {
  if (!key) return {};
  const std::size_t count = count_code_points(*key);
  if (count <= 3) return {};
  return "\u2026" + std::string(last_code_points(*key, 4));
}

// Keychain lookups come first. The key text goes no further than has_value and key_hint.
SettingsView load_settings_view(const Connection& db, CredentialStore& keychain) {
  SettingsView view;
  const auto claude_key = get_credential(keychain, kClaudeKeyAccount);
  const auto openai_key = get_credential(keychain, kOpenaiKeyAccount);
  const auto google_key = get_credential(keychain, kGoogleKeyAccount);
  view.has_claude_key = claude_key.has_value();
  view.claude_key_hint = key_hint(claude_key);
  view.has_openai_key = openai_key.has_value();
  view.openai_key_hint = key_hint(openai_key);
  view.has_google_key = google_key.has_value();
  view.google_key_hint = key_hint(google_key);

  view.ollama_url = row_or(db, "ollama_url", get_default_ollama_url);
  view.gen_model = row_or(db, "gen_model", get_default_gen_model);
  view.embed_model = row_or(db, "embed_model", get_default_embed_model);
  view.cloud_enabled = row_is_true(db, "cloud_enabled");
  view.cloud_provider = row_or(db, "cloud_provider", "anthropic");
  view.claude_model = row_or(db, "claude_model", "claude-opus-4-8");
  view.openai_model = row_or(db, "openai_model", "gpt-5");
  view.google_model = row_or(db, "google_model", "gemini-2.5-pro");
  view.has_logo = row_is_true(db, "has_logo");
  // The logo fields stay optional with no default, so an absent row reaches the JSON as null.
  view.logo_filename = select_setting(db, "logo_filename");
  view.logo_reset_at = select_setting(db, "logo_reset_at");
  return view;
}

Json serialize_settings_view(const SettingsView& view) {
  // Absent texts become JSON null rather than an empty string, so unset and empty stay distinct.
  auto optional_text = [](const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
  };
  Json json = Json::object();
  json["ollamaUrl"] = view.ollama_url;
  json["genModel"] = view.gen_model;
  json["embedModel"] = view.embed_model;
  json["cloudEnabled"] = view.cloud_enabled;
  json["cloudProvider"] = view.cloud_provider;
  json["claudeModel"] = view.claude_model;
  json["openaiModel"] = view.openai_model;
  json["googleModel"] = view.google_model;
  json["hasClaudeKey"] = view.has_claude_key;
  json["claudeKeyHint"] = view.claude_key_hint;
  json["hasOpenaiKey"] = view.has_openai_key;
  json["openaiKeyHint"] = view.openai_key_hint;
  json["hasGoogleKey"] = view.has_google_key;
  json["googleKeyHint"] = view.google_key_hint;
  json["hasLogo"] = view.has_logo;
  json["logoFilename"] = optional_text(view.logo_filename);
  json["logoResetAt"] = optional_text(view.logo_reset_at);
  return json;
}

Result<SaveSettingsInput> read_save_settings_input(const JsonValue& value) {
  // Fails first when the value is not an object, before any member is looked at.
  auto object = ObjectReader::of(value);
  if (!object) return object.err();

  SaveSettingsInput input;
  // The members in declaration order; each reads its value into `input`.
  struct Member {
    std::string_view key;
    bool required;
    std::function<Result<void>(const JsonValue&)> read;
    // Set on the first occurrence; a second member with the same key is the duplicate error.
    bool seen = false;
  };
  // Each returned reader writes through a reference into `input`. All the readers run before
  // `input` is returned.
  auto text = [](std::string& target) {
    return [&target](const JsonValue& v) -> Result<void> {
      auto read = read_as<std::string>(v);
      if (!read) return read.err();
      target = std::move(*read);
      return ok_result();
    };
  };
  auto optional_text = [](std::optional<std::string>& target) {
    return [&target](const JsonValue& v) -> Result<void> {
      auto read = read_as<std::optional<std::string>>(v);
      if (!read) return read.err();
      target = std::move(*read);
      return ok_result();
    };
  };
  // The eight settings are required. The three keys may be left out, and then keep their nullopt.
  std::vector<Member> members = {
      {"ollamaUrl", true, text(input.ollama_url)},
      {"genModel", true, text(input.gen_model)},
      {"embedModel", true, text(input.embed_model)},
      {"cloudEnabled", true,
       [&input](const JsonValue& v) -> Result<void> {
         auto read = read_as<bool>(v);
         if (!read) return read.err();
         input.cloud_enabled = *read;
         return ok_result();
       }},
      {"cloudProvider", true, text(input.cloud_provider)},
      {"claudeModel", true, text(input.claude_model)},
      {"openaiModel", true, text(input.openai_model)},
      {"googleModel", true, text(input.google_model)},
      {"claudeApiKey", false, optional_text(input.claude_api_key)},
      {"openaiApiKey", false, optional_text(input.openai_api_key)},
      {"googleApiKey", false, optional_text(input.google_api_key)},
  };

  // Members are read in the order the text gives them, as a streaming reader meets them:
  // a repeated or mistyped member is reported where it occurs, missing ones at the end.
  for (std::size_t i = 0; i < value.keys.size(); ++i) {
    // keys and items are parallel: the i-th key names the i-th value.
    const std::string& key = value.keys[i];
    const JsonValue& member_value = value.items[i];
    // Keys that match no member pass through this loop untouched, so unknown members are ignored.
    // For {"genModel":"a","genModel":1}, the second occurrence is reported as a duplicate before
    // its type is checked.
    for (auto& member : members) {
      if (member.key != key) continue;
      if (member.seen) return ObjectReader::duplicate_field(key);
      member.seen = true;
      auto read = member.read(member_value);
      if (!read) return read.err();
      break;
    }
  }
  // Missing members are reported in declaration order: lacking both genModel and googleModel gives
  // "missing field `genModel`".
  for (const auto& member : members) {
    if (member.required && !member.seen) return ObjectReader::missing_field(member.key);
  }
  return input;
}

Result<SettingsView> save_settings(DbState& state, CredentialStore& keychain,
                                   const SaveSettingsInput& input) {
  // The lock is held from the first row through the final read, so no other holder of the database
  // lock runs between the writes and the read-back.
  auto lock = state.lock();
  if (!lock) return lock.err();
  const Connection& db = lock->db();

  auto trimmed = [](const std::string& text) { return trim_white_space(text); };
  // Texts are trimmed before storing, so " qwen3:8b " is saved as "qwen3:8b". The switch is stored
  // as the exact text that row_is_true reads back.
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"ollama_url", trimmed(input.ollama_url)},
      {"gen_model", trimmed(input.gen_model)},
      {"embed_model", trimmed(input.embed_model)},
      {"cloud_enabled", input.cloud_enabled ? "true" : "false"},
      {"cloud_provider", stored_provider(input.cloud_provider)},
      {"claude_model", trimmed(input.claude_model)},
      {"openai_model", trimmed(input.openai_model)},
      {"google_model", trimmed(input.google_model)},
  };
  // No transaction wraps these writes: when one fails, the rows before it keep their new values
  // and the rest keep their old ones.
  for (const auto& [key, value] : rows) {
    auto written = upsert_setting(db, key, value);
    if (!written) return written.err();
  }

  // Passes each key as a view without copying it; nullopt carries through unchanged to
  // apply_api_key.
  auto as_view = [](const std::optional<std::string>& key) -> std::optional<std::string_view> {
    if (!key) return std::nullopt;
    return std::string_view(*key);
  };
  const std::pair<std::string_view, std::optional<std::string_view>> keys[] = {
      {kClaudeKeyAccount, as_view(input.claude_api_key)},
      {kOpenaiKeyAccount, as_view(input.openai_api_key)},
      {kGoogleKeyAccount, as_view(input.google_api_key)},
  };
  // Keys are applied only after every row is written. A failing key leaves the rows saved and the
  // keys before it applied.
  for (const auto& [account, value] : keys) {
    auto applied = apply_api_key(keychain, account, value);
    if (!applied) return applied.err();
  }
  // Reads the settings back rather than echoing the input, so the caller sees the trimmed texts,
  // the provider as stored and fresh key hints.
  return load_settings_view(db, keychain);
}

}  // namespace quorvane
