// The ask command: a question about one matter, answered from the matter's indexed passages
// by the local model server or by the chosen cloud service, and stored with the answer as two
// conversation messages.
//
// The database lock is taken four times on the way to an answer (storing the question,
// reading the settings with the chosen provider's key, loading the passages, storing the
// answer with its audit entry), each time only around those statements; it is never held
// across the probe, the embedding or the generation request.
//
// Every row is added in the same lock hold that finds its matter still stored and the
// application not closing: a matter deleted meanwhile (or never stored) gets no row, and a
// request cut by the exit is never taken for the server's answer. So a question cut by the
// exit or by a delete leaves at most the question itself.
//
// Threads: a worker of the asynchronous run time; several questions may run at once.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "credentials/credential_store.h"
#include "db/records.h"
#include "lib/results.h"

namespace quorvane {

class DbState;

// The three answers stored in place of a generated one (no citations, no audit entry).
inline constexpr std::string_view kEngineUnreachableAnswer =
    "I can't reach the local AI engine (Ollama). Start Ollama and pull the models, then ask "
    "again.";
inline constexpr std::string_view kNoIndexedTextAnswer =
    "This matter has no indexed text yet. Add documents (PDF, DOCX, or TXT) and I'll read them, "
    "then ask again.";
inline constexpr std::string_view kCloudNotConfiguredAnswer =
    "Cloud assist isn't configured yet. Open Settings and add an API key for your chosen "
    "provider (or turn the toggle off to answer on-device).";

// Where the network requests of one question go and how they are stopped.
struct AskEndpoints {
  std::string cloud_base;  // empty: each cloud service's public endpoint
  std::stop_token stop;    // the application is exiting
};

// The question stored as a user message, then either a generated answer with citations and a
// "question_answered" audit entry (stored together; when the entry cannot be stored, the
// answer is stored alone), or one of the three fixed answers.
// Errors (the question stays stored when step 1 succeeded): kPoisonedLockText; the database's
// own text; kMatterGoneText when the matter is not stored, before the question is (nothing is
// stored then) or at any later step (the question went with the matter); kClosingText once
// `endpoints.stop` is requested (nothing more is stored); embed_text's texts; the called
// generation client's texts.
Result<AskResult> answer_question(DbState& state, CredentialStore& keychain,
                                  std::string_view matter_id, std::string_view question,
                                  bool use_cloud, const AskEndpoints& endpoints = {});

// Stores an assistant message with `content` and `citations` in one transaction that first
// finds the matter stored and `stop` not requested.
// Errors: kPoisonedLockText; kClosingText; kMatterGoneText; the database's own text.
Result<ConversationMessage> save_assistant_message(DbState& state, std::string_view matter_id,
                                                   std::string content,
                                                   const std::vector<Citation>& citations,
                                                   const std::stop_token& stop = {});

}  // namespace quorvane
