// The OpenAI Chat Completions API client: one prompt in, one answer text out.
//
// The prompt goes as a single user message with no system prompt, no history and no
// sampling settings, capped at 2048 completion tokens; nothing is streamed or retried. The
// key and the model name are used as given (no trimming). Any thread; calls share nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/model_http.h"
#include "common/result.h"

namespace quorvane {

// The public endpoint: scheme and host, no trailing slash.
inline constexpr std::string_view kOpenaiBase = "https://api.openai.com";
inline constexpr std::string_view kOpenaiChatPath = "/v1/chat/completions";

inline constexpr std::string_view kOpenaiEmptyText = "OpenAI returned an empty response.";

struct ChatMessage {
  std::optional<std::string> content;  // absent and null: none
};

struct ChatChoice {
  ChatMessage message;
};

struct ChatResponse {
  std::vector<ChatChoice> choices;
};

// {"max_completion_tokens":2048,"messages":[{"content":<prompt>,"role":"user"}],
//  "model":<model>}
// Error: the JSON writer's text for a prompt or model that is not valid UTF-8.
Result<std::string> openai_request_body(std::string_view model, std::string_view prompt);

// The reply read strictly: "choices" required, each with a required "message" whose
// "content" is optional and nullable. Error: "error decoding response body".
Result<ChatResponse> read_chat_response(std::string_view body);

// The trimmed "content" of the first choice (later choices are never looked at), or
// kOpenaiEmptyText when there is no choice, no content or only white space.
Result<std::string> openai_answer(const ChatResponse& reply);

// POST <base>/v1/chat/completions with "authorization: Bearer <key>" and "content-type"; the
// answer (never empty). Errors: "builder error" (no client); "Network error: " + the HTTP
// client's text (also for a key that cannot go in a header, and a redirect to another scheme, host
// or port); "OpenAI API error (HTTP <code>): <message>"; the HTTP client's text for a body that
// cannot be read or is longer than 64 MiB (an error body's included); "error decoding response
// body"; kOpenaiEmptyText.
Result<std::string> generate_openai(std::string_view base, std::string_view api_key,
                                    std::string_view model, std::string_view prompt,
                                    const ModelHttpOptions& options = {});

}  // namespace quorvane
