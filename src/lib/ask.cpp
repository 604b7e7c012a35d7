#include "lib/ask.h"

#include <utility>

#include "claude/claude_client.h"
#include "db/statements.h"
#include "google/google_client.h"
#include "lib/settings.h"
#include "lib/states.h"
#include "ollama/ollama_client.h"
#include "openai/openai_client.h"
#include "rag/ranking.h"

namespace quorvane {
namespace {

enum class Provider { anthropic, openai, google };

// What one question needs of the settings, copied out while the lock is held.
struct AskSettings {
  std::string ollama_url;
  std::string gen_model;
  std::string embed_model;
  bool cloud_enabled = false;
  std::string cloud_provider;  // as stored: the audit destination of a cloud answer
  Provider provider = Provider::anthropic;
  std::string cloud_model;
  std::string api_key;  // empty when the keychain holds none
};

// "openai" and "google" by exact bytes; any other text (the default "anthropic", a
// differently cased name, the empty text) is answered by Anthropic.
Provider provider_of(std::string_view cloud_provider) {
  if (cloud_provider == "openai") return Provider::openai;
  if (cloud_provider == "google") return Provider::google;
  return Provider::anthropic;
}

Result<AskSettings> read_ask_settings(DbState& state, CredentialStore& keychain) {
  auto lock = state.lock();
  if (!lock) return lock.err();
  SettingsView view = load_settings_view(lock->db(), keychain);
  AskSettings settings;
  settings.ollama_url = std::move(view.ollama_url);
  settings.gen_model = std::move(view.gen_model);
  settings.embed_model = std::move(view.embed_model);
  settings.cloud_enabled = view.cloud_enabled;
  settings.cloud_provider = std::move(view.cloud_provider);
  settings.provider = provider_of(settings.cloud_provider);
  std::string_view account;
  switch (settings.provider) {
    case Provider::openai:
      account = kOpenaiKeyAccount;
      settings.cloud_model = std::move(view.openai_model);
      break;
    case Provider::google:
      account = kGoogleKeyAccount;
      settings.cloud_model = std::move(view.google_model);
      break;
    case Provider::anthropic:
      account = kClaudeKeyAccount;
      settings.cloud_model = std::move(view.claude_model);
      break;
  }
  // Read on every question, with the lock held, also when the answer will be local.
  settings.api_key = get_credential(keychain, account).value_or("");
  return settings;
}

Result<std::string> generate_in_cloud(const AskSettings& settings, std::string_view prompt,
                                      const AskEndpoints& endpoints) {
  const ModelHttpOptions options(endpoints.stop);
  switch (settings.provider) {
    case Provider::openai:
      return generate_openai(cloud_base_or(endpoints.cloud_base, kOpenaiBase), settings.api_key,
                             settings.cloud_model, prompt, options);
    case Provider::google:
      return generate_google(cloud_base_or(endpoints.cloud_base, kGoogleBase), settings.api_key,
                             settings.cloud_model, prompt, options);
    case Provider::anthropic:
      break;
  }
  return generate_anthropic(cloud_base_or(endpoints.cloud_base, kAnthropicBase), settings.api_key,
                            settings.cloud_model, prompt, options);
}

Result<AskResult> fixed_answer(DbState& state, std::string_view matter_id, ConversationMessage user,
                               std::string_view text) {
  auto assistant = save_assistant_message(state, matter_id, std::string(text), {});
  if (!assistant) return assistant.err();
  return AskResult{std::move(user), std::move(*assistant)};
}

}  // namespace

Result<ConversationMessage> save_assistant_message(DbState& state, std::string_view matter_id,
                                                   std::string content,
                                                   const std::vector<Citation>& citations) {
  auto lock = state.lock();
  if (!lock) return lock.err();
  return insert_message(lock->db(), matter_id, "assistant", content, citations);
}

Result<AskResult> answer_question(DbState& state, CredentialStore& keychain,
                                  std::string_view matter_id, std::string_view question,
                                  bool use_cloud, const AskEndpoints& endpoints) {
  // 1. The question is stored first and stays stored whatever follows.
  ConversationMessage user;
  {
    auto lock = state.lock();
    if (!lock) return lock.err();
    auto stored = insert_message(lock->db(), matter_id, "user", question, {});
    if (!stored) return stored.err();
    user = std::move(*stored);
  }

  // 2. Settings and the chosen provider's key.
  auto read = read_ask_settings(state, keychain);
  if (!read) return read.err();
  const AskSettings settings = std::move(*read);

  // 3. The question is always embedded locally, so the local server must answer even when a
  // cloud model would write the answer.
  if (!ping_ollama(settings.ollama_url, endpoints.stop)) {
    return fixed_answer(state, matter_id, std::move(user), kEngineUnreachableAnswer);
  }

  // 4. Every passage of the matter.
  std::vector<ChunkRow> chunks;
  {
    auto lock = state.lock();
    if (!lock) return lock.err();
    auto selected = select_matter_chunks(lock->db(), matter_id);
    if (!selected) return selected.err();
    chunks = std::move(*selected);
  }
  if (chunks.empty()) {
    return fixed_answer(state, matter_id, std::move(user), kNoIndexedTextAnswer);
  }

  // 5. and 6. Embed, rank, keep the best, build the prompt.
  auto question_vector =
      embed_text(settings.ollama_url, settings.embed_model, question, endpoints.stop);
  if (!question_vector) return question_vector.err();
  std::vector<ScoredChunk> scored = score_chunks(chunks, *question_vector);
  if (scored.size() >= 2) sort_scored_chunks(scored);
  const std::vector<const ChunkRow*> kept = take_top_chunks(scored, kTopChunks);
  const std::string prompt = build_prompt(question, build_context_sources(kept));

  // 7. and 8. Who answers.
  Result<std::string> answer = fail("");
  std::string_view destination = "local";
  std::string_view model = settings.gen_model;
  if (!use_cloud) {
    answer = generate_local(settings.ollama_url, settings.gen_model, prompt, endpoints.stop);
  } else if (settings.cloud_enabled && !settings.api_key.empty()) {
    answer = generate_in_cloud(settings, prompt, endpoints);
    destination = settings.cloud_provider;
    model = settings.cloud_model;
  } else {
    return fixed_answer(state, matter_id, std::move(user), kCloudNotConfiguredAnswer);
  }
  if (!answer) return answer.err();

  // 9. and 10. The answer with the passages that were in the prompt, numbered alike.
  auto assistant =
      save_assistant_message(state, matter_id, std::move(*answer), build_citations(kept));
  if (!assistant) return assistant.err();

  // 11. The audit entry; a failed insert does not undo an answer the user already has.
  {
    auto lock = state.lock();
    if (!lock) return lock.err();
    auto audited = insert_audit_entry(lock->db(), matter_id, audit_action::kQuestionAnswered,
                                      destination, model, cut_snippet(question));
    static_cast<void>(audited);
  }
  return AskResult{std::move(user), std::move(*assistant)};
}

}  // namespace quorvane
