// The Anthropic Messages API client: one prompt in, one answer text out.
//
// The prompt goes as a single user message with no system prompt, no history and no
// sampling settings, capped at 2048 output tokens; nothing is streamed or retried. The key
// and the model name are used as given (no trimming). Any thread; calls share nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/model_http.h"
#include "common/result.h"

namespace quorvane {

// The public endpoint: scheme and host, no trailing slash.
inline constexpr std::string_view kAnthropicBase = "https://api.anthropic.com";
inline constexpr std::string_view kAnthropicMessagesPath = "/v1/messages";
// The API version every request names in the "anthropic-version" header.
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";

inline constexpr std::string_view kClaudeRefusalText = "Claude declined to answer this request.";
inline constexpr std::string_view kClaudeEmptyText = "Claude returned an empty response.";

struct ContentBlock {
  std::string type;
  std::string text;  // "" when absent
};

struct MessagesResponse {
  std::vector<ContentBlock> content;
  std::optional<std::string> stop_reason;  // absent and null: none
};

// {"max_tokens":2048,"messages":[{"content":<prompt>,"role":"user"}],"model":<model>}
// Error: the JSON writer's text for a prompt or model that is not valid UTF-8.
Result<std::string> anthropic_request_body(std::string_view model, std::string_view prompt);

// The reply read strictly: "content" required (a list of blocks with a required "type" and
// an optional, non-null "text"), "stop_reason" optional and nullable. Error: "error decoding
// response body".
Result<MessagesResponse> read_messages_response(std::string_view body);

// The "text" of each block whose "type" is exactly "text", in order.
std::vector<std::string> collect_text_blocks(const std::vector<ContentBlock>& blocks);

// The answer of a reply: kClaudeRefusalText when "stop_reason" is "refusal" (the content is
// not looked at); otherwise the text blocks joined by line feeds and trimmed, or
// kClaudeEmptyText when nothing remains.
Result<std::string> anthropic_answer(const MessagesResponse& reply);

// POST <base>/v1/messages with "x-api-key", "anthropic-version" and "content-type"; the
// answer (never empty). Errors: "builder error" (no client); "Network error: " + the HTTP
// client's text (also for a key that cannot go in a header, and a redirect to another scheme, host
// or port); "Claude API error (HTTP <code>): <message>"; the HTTP client's text for a body that
// cannot be read or is longer than 64 MiB (an error body's included); "error decoding response
// body"; kClaudeRefusalText; kClaudeEmptyText.
Result<std::string> generate_anthropic(std::string_view base, std::string_view api_key,
                                       std::string_view model, std::string_view prompt,
                                       const ModelHttpOptions& options = {});

}  // namespace quorvane
