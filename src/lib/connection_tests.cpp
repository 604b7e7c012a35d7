/*
 * Runs the settings dialog's connection checks. test_ollama copies the settings out under the
 * lock, then probes the server and embeds a word with no lock held. test_cloud looks its provider
 * up in a fixed table, picks a typed or saved key, and sends one model-list GET. It then maps the
 * status through judge_status. Each table row ties a provider id to its keychain account,
 * endpoint, model-list path, status quirk and header builder, so test_cloud's own steps are the
 * same for every provider.
 */
#include "lib/connection_tests.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "claude/claude_client.h"
#include "common/whitespace.h"
#include "google/google_client.h"
#include "lib/settings.h"
#include "ollama/ollama_client.h"
#include "openai/openai_client.h"

namespace quorvane {

Result<TestResult> test_ollama(DbState& state, CredentialStore& keychain, std::stop_token stop) {
  SettingsView settings;
  {
    auto lock = state.lock();
    if (!lock) return lock.err();
    settings = load_settings_view(lock->db(), keychain);
  }
  const std::string& url = settings.ollama_url;
  if (!ping_ollama(url, stop)) {
    return TestResult{false, "No Ollama server at " + url + ". Start it with `ollama serve`."};
  }
  // Only success matters here; the returned vector is never read.
  auto embedding = embed_text(url, settings.embed_model, "ping", stop);
  if (!embedding) {
    return TestResult{false, "Server up, but embedding failed (" + embedding.error() +
                                 "). Run `ollama pull " + settings.embed_model + "`."};
  }
  return TestResult{
      true, "Connected. Models ready: " + settings.gen_model + " + " + settings.embed_model + "."};
}

namespace {

constexpr std::string_view kInvalidKeyText = "Invalid API key.";
constexpr std::string_view kNoPermissionText = "This API key lacks permission.";

// One row per cloud service. key_headers is a plain function pointer; the captureless lambdas in
// the table convert to it.
struct CloudProvider {
  std::string_view id;            // the `provider` argument
  std::string_view display_name;  // in "Unexpected response from ..."
  std::string_view account;       // its keychain account
  std::string_view public_base;
  std::string_view models_path;     // the model list, with its query
  bool bad_request_is_invalid_key;  // Google answers a malformed key with 400
  // The headers that carry `key`.
  std::vector<std::pair<std::string, std::string>> (*key_headers)(const std::string& key);
};

// Built once, on the first call, and returned by reference, so the provider pointers test_cloud
// takes stay valid for the program's life.
const std::array<CloudProvider, 3>& providers() {
  static const std::array<CloudProvider, 3> table = {{
      {"anthropic", "Anthropic", kClaudeKeyAccount, kAnthropicBase, "/v1/models?limit=1", false,
       [](const std::string& key) {
         return std::vector<std::pair<std::string, std::string>>{
             {"x-api-key", key}, {"anthropic-version", std::string(kAnthropicVersion)}};
       }},
      {"openai", "OpenAI", kOpenaiKeyAccount, kOpenaiBase, "/v1/models", false,
       [](const std::string& key) {
         return std::vector<std::pair<std::string, std::string>>{
             {"authorization", "Bearer " + key}};
       }},
      {"google", "Google", kGoogleKeyAccount, kGoogleBase, "/v1beta/models", true,
       [](const std::string& key) {
         return std::vector<std::pair<std::string, std::string>>{{"x-goog-api-key", key}};
       }},
  }};
  return table;
}

// Worked cases: Google 400 gives "Invalid API key."; OpenAI 400 gives "Unexpected response from
// OpenAI (HTTP 400)."; Google 403 gives "Invalid API key."; Anthropic 403 gives the permission
// sentence.
TestResult judge_status(const CloudProvider& provider, int status) {
  if (status == 200) return {true, "API key is valid."};
  if (status == 401 || (status == 400 && provider.bad_request_is_invalid_key)) {
    return {false, std::string(kInvalidKeyText)};
  }
  if (status == 403) {
    return {false,
            std::string(provider.bad_request_is_invalid_key ? kInvalidKeyText : kNoPermissionText)};
  }
  return {false, "Unexpected response from " + std::string(provider.display_name) + " (HTTP " +
                     std::to_string(status) + ")."};
}

}  // namespace

TestResult test_cloud(CredentialStore& keychain, std::string_view provider_id,
                      const std::optional<std::string>& api_key, std::string_view base_override,
                      const ModelHttpOptions& options) {
  const CloudProvider* provider = nullptr;
  // The match is exact and case-sensitive, so "Google" finds nothing. The ids in the table are
  // distinct, so at most one row matches.
  for (const auto& candidate : providers()) {
    if (candidate.id == provider_id) provider = &candidate;
  }
  if (provider == nullptr) return {false, "Unknown provider: " + std::string(provider_id)};

  std::string key;
  // A typed key of white space only trims to empty and counts as none, so the saved key is used
  // instead.
  const std::string_view typed = api_key ? trim_white_space(*api_key) : std::string_view();
  if (!typed.empty()) {
    key = typed;
  } else {
    // A missing saved credential becomes empty and is reported just below, before any client is
    // built.
    key = get_credential(keychain, provider->account).value_or(std::string());
  }
  if (key.empty()) return {false, "No API key saved yet."};

  auto client = build_model_http_client(options);
  if (!client) return {false, client.error()};

  http::Request request;
  request.method = "GET";
  request.url = std::string(cloud_base_or(base_override, provider->public_base)) +
                std::string(provider->models_path);
  request.headers = provider->key_headers(key);
  request.headers_carry_secret = true;
  // Only the status counts; the model list itself is never read.
  const http::Outcome outcome = client->fetch(std::move(request), [](int) { return false; });
  // A failure means no status arrived, so judge_status is never reached with a meaningless code.
  if (outcome.failure) return {false, cloud_failure_text(*outcome.failure)};
  return judge_status(*provider, outcome.head.status);
}

}  // namespace quorvane
