#include "lib/ask.h"

#include <utility>

#include "claude/claude_client.h"
#include "db/statements.h"
#include "db/transaction.h"
#include "google/google_client.h"
#include "lib/app.h"
#include "lib/require_stored.h"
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

// Whether a row may still be added under the matter: not once the application is closing,
// and not once the matter is gone (or never was). Asked inside the transaction of the insert
// it guards, so a delete_matter (of this process or another on the same file) cannot slip in
// between.
Result<void> may_store_under(const Connection& db, std::string_view matter_id,
                             const std::stop_token& stop) {
  if (auto open = unless_closing(stop); !open) return open;
  return require_matter(db, matter_id);
}

// One message under the matter, in a transaction that first finds the matter stored.
Result<ConversationMessage> store_message(DbState& state, std::string_view matter_id,
                                          std::string_view role, std::string_view content,
                                          const std::vector<Citation>& citations,
                                          const std::stop_token& stop) {
  auto lock = state.lock();
  if (!lock) return lock.err();
  const Connection& db = lock->db();
  return run_transaction(db, [&]() -> Result<ConversationMessage> {
    if (auto allowed = may_store_under(db, matter_id, stop); !allowed) return allowed.err();
    return insert_message(db, matter_id, role, content, citations);
  });
}

// The generated answer and its audit entry, stored together. A failed audit insert does not
// hold back an answer the user already has: the answer is then stored alone.
Result<ConversationMessage> store_answer_and_audit(
    DbState& state, std::string_view matter_id, std::string_view content,
    const std::vector<Citation>& citations, std::string_view destination, std::string_view model,
    std::string_view question, const std::stop_token& stop) {
  auto lock = state.lock();
  if (!lock) return lock.err();
  const Connection& db = lock->db();
  return run_transaction_with_entry(
      db,
      [&]() -> Result<ConversationMessage> {
        if (auto allowed = may_store_under(db, matter_id, stop); !allowed) return allowed.err();
        return insert_message(db, matter_id, "assistant", content, citations);
      },
      [&] {
        return insert_audit_entry(db, matter_id, audit_action::kQuestionAnswered, destination,
                                  model, cut_snippet(question));
      });
}

Result<AskResult> fixed_answer(DbState& state, std::string_view matter_id, ConversationMessage user,
                               std::string_view text, const std::stop_token& stop) {
  auto assistant = save_assistant_message(state, matter_id, std::string(text), {}, stop);
  if (!assistant) return assistant.err();
  return AskResult{std::move(user), std::move(*assistant)};
}

}  // namespace

Result<ConversationMessage> save_assistant_message(DbState& state, std::string_view matter_id,
                                                   std::string content,
                                                   const std::vector<Citation>& citations,
                                                   const std::stop_token& stop) {
  return store_message(state, matter_id, "assistant", content, citations, stop);
}

Result<AskResult> answer_question(DbState& state, CredentialStore& keychain,
                                  std::string_view matter_id, std::string_view question,
                                  bool use_cloud, const AskEndpoints& endpoints) {
  const std::stop_token& stop = endpoints.stop;

  // 1. The question is stored first and stays stored whatever follows; a matter that is not
  // stored gets nothing, not even the question.
  auto stored = store_message(state, matter_id, "user", question, {}, stop);
  if (!stored) return stored.err();
  ConversationMessage user = std::move(*stored);

  // 2. Settings and the chosen provider's key (a keychain call may take a while).
  auto read = read_ask_settings(state, keychain);
  if (!read) return read.err();
  const AskSettings settings = std::move(*read);
  if (auto open = unless_closing(stop); !open) return open.err();

  // 3. The question is always embedded locally, so the local server must answer even when a
  // cloud model would write the answer. A probe cut by the stop says nothing of the server.
  const bool reachable = ping_ollama(settings.ollama_url, stop);
  if (auto open = unless_closing(stop); !open) return open.err();
  if (!reachable) {
    return fixed_answer(state, matter_id, std::move(user), kEngineUnreachableAnswer, stop);
  }

  // 4. Every passage of the matter; a matter deleted meanwhile ends here, before any further
  // request is spent on it.
  std::vector<ChunkRow> chunks;
  {
    auto lock = state.lock();
    if (!lock) return lock.err();
    if (auto allowed = may_store_under(lock->db(), matter_id, stop); !allowed) {
      return allowed.err();
    }
    auto selected = select_matter_chunks(lock->db(), matter_id);
    if (!selected) return selected.err();
    chunks = std::move(*selected);
  }
  if (chunks.empty()) {
    return fixed_answer(state, matter_id, std::move(user), kNoIndexedTextAnswer, stop);
  }

  // 5. and 6. Embed, rank, keep the best, build the prompt.
  auto question_vector = embed_text(settings.ollama_url, settings.embed_model, question, stop);
  if (auto open = unless_closing(stop); !open) return open.err();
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
    answer = generate_local(settings.ollama_url, settings.gen_model, prompt, stop);
  } else if (settings.cloud_enabled && !settings.api_key.empty()) {
    answer = generate_in_cloud(settings, prompt, endpoints);
    destination = settings.cloud_provider;
    model = settings.cloud_model;
  } else {
    return fixed_answer(state, matter_id, std::move(user), kCloudNotConfiguredAnswer, stop);
  }
  if (auto open = unless_closing(stop); !open) return open.err();
  if (!answer) return answer.err();

  // 9. to 11. The answer with the passages that were in the prompt, numbered alike, and its
  // audit entry, in one transaction that finds the matter still stored.
  const std::vector<Citation> citations = build_citations(kept);
  auto assistant = store_answer_and_audit(state, matter_id, *answer, citations, destination, model,
                                          question, stop);
  if (!assistant) return assistant.err();
  return AskResult{std::move(user), std::move(*assistant)};
}

}  // namespace quorvane
