// The Google Gemini generateContent API client: one prompt in, one answer text out.
//
// The prompt goes as a single user content with no system instruction, no history and no
// sampling settings, capped at 2048 output tokens; nothing is streamed or retried. The key
// and the model name are used as given (no trimming); the model goes into the path as a URL
// parser takes a path, its blanks, quotes and the like percent-encoded. Any thread; calls
// share nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/model_http.h"
#include "common/result.h"

namespace quorvane {

// The public endpoint: scheme and host, no trailing slash.
inline constexpr std::string_view kGoogleBase = "https://generativelanguage.googleapis.com";
inline constexpr std::string_view kGoogleModelsPath = "/v1beta/models/";
inline constexpr std::string_view kGoogleGenerateSuffix = ":generateContent";

inline constexpr std::string_view kGeminiEmptyText = "Gemini returned an empty response.";

// The reply records keep the service's own names, in a namespace of their own since the
// names are generic.
namespace google {
struct Part {
  std::string text;  // "" when absent
};
struct Content {
  std::vector<Part> parts;  // empty when absent
};
struct Candidate {
  std::optional<Content> content;  // absent and null: none
};
struct GenerateResponse {
  std::vector<Candidate> candidates;  // empty when absent
};
}  // namespace google

// {"contents":[{"parts":[{"text":<prompt>}]}],"generationConfig":{"maxOutputTokens":2048}}
// Error: the JSON writer's text for a prompt that is not valid UTF-8.
Result<std::string> google_request_body(std::string_view prompt);

// <base>/v1beta/models/<model>:generateContent, the model's bytes that a URL path may not
// hold as they are percent-encoded (upper-case hex): controls, blank, '"', '#', '<', '>',
// '?', '`', '{', '}', DEL and every byte from 0x80 up; everything else unchanged.
std::string google_generate_url(std::string_view base, std::string_view model);

// The reply read strictly: "candidates", "parts" and "text" optional but never null,
// "content" optional and nullable. Error: "error decoding response body".
Result<google::GenerateResponse> read_generate_response(std::string_view body);

// The texts of every part of the first candidate (later ones are never looked at),
// concatenated and trimmed, or kGeminiEmptyText when nothing remains.
Result<std::string> google_answer(const google::GenerateResponse& reply);

// POST <base>/v1beta/models/<model>:generateContent with "x-goog-api-key" and
// "content-type"; the answer (never empty). Errors: "builder error" (no client); "Network error: "
// + the HTTP client's text (also for a key that cannot go in a header, and a redirect to another
// scheme, host or port); "Gemini API error (HTTP <code>): <message>"; the HTTP client's text for a
// body that cannot be read or is longer than 64 MiB (an error body's included); "error decoding
// response body"; kGeminiEmptyText.
Result<std::string> generate_google(std::string_view base, std::string_view api_key,
                                    std::string_view model, std::string_view prompt,
                                    const ModelHttpOptions& options = {});

}  // namespace quorvane
