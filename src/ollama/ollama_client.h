// The local model server's client: reachability probe, one embedding, one generation.
//
// Each call makes its own HTTP exchange (common/http.h) at `url` followed by the path, the
// address text used unchanged (an address ending in "/" gives a doubled slash). Nothing here
// reads settings, stores anything or takes a lock; callers release the database lock first.
// Reply bodies are read with parse_reply_json: keys beside the ones read may hold any value.
// A requested `stop` (the application is exiting) ends a call as a failed request.
// Any thread; calls share nothing and may overlap.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quorvane {

// Whole-exchange limits. The generation's is the system's; the probe's and the embedding's
// are ours, so that a server that accepts and never answers cannot hang an ask or an import
// for ever (reaching them is a failed request).
inline constexpr std::chrono::seconds kPingTimeLimit{5};
inline constexpr std::chrono::seconds kEmbedTimeLimit{300};
inline constexpr std::chrono::seconds kGenerateTimeLimit{180};

// True only when GET <url>/api/tags answers with a status from 200 to 299 (within 5 s; the
// body is never read). Never fails.
bool ping_ollama(std::string_view url, std::stop_token stop = {});

// POST <url>/api/embeddings {"model","prompt"} within 300 s: the "embedding" list as it came
// (possibly empty). Errors: the HTTP client's texts, "Ollama embeddings HTTP <status line>",
// "error decoding response body".
Result<std::vector<float>> embed_text(std::string_view url, std::string_view model,
                                      std::string_view text, std::stop_token stop = {});

// POST <url>/api/generate {"model","prompt","stream":false} within 180 s: "response" with
// surrounding Unicode white space removed (possibly empty). Errors: the HTTP client's texts,
// "Ollama generate HTTP <status line>", "error decoding response body".
Result<std::string> generate_local(std::string_view url, std::string_view model,
                                   std::string_view prompt, std::stop_token stop = {});

// generate_local with another whole-exchange limit in place of kGenerateTimeLimit, so tests
// can show the limit without waiting three minutes.
Result<std::string> generate_local_within(std::string_view url, std::string_view model,
                                          std::string_view prompt, std::chrono::milliseconds limit,
                                          std::stop_token stop = {});

}  // namespace quorvane
