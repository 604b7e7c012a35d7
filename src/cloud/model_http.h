// The HTTP side shared by the three cloud model services: the client every cloud request
// goes through (a whole-exchange limit of 120 s), the road a generation request takes from
// sending to a reply body, and the services' common error body.
//
// Nothing here holds state or a lock: each call makes its own exchange. API keys travel only
// in request headers and never appear in a returned text. Any thread; calls may overlap.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/http.h"
#include "common/json.h"
#include "common/result.h"

namespace quorvane {

// The limit of a whole cloud exchange: connecting, sending, waiting for the head, reading
// the body.
inline constexpr std::chrono::milliseconds kModelHttpTimeLimit = std::chrono::seconds(120);

// How a cloud client is made. Converts from a stop token, so callers write
// `generate_openai(base, key, model, prompt, call.stop_token())`; tests shorten the limit.
struct ModelHttpOptions {
  ModelHttpOptions(std::stop_token stop_token = {},  // NOLINT(google-explicit-constructor)
                   std::chrono::milliseconds limit = kModelHttpTimeLimit)
      : stop(std::move(stop_token)), time_limit(limit) {}
  std::stop_token stop;  // a requested stop ends the exchange as a failed request
  std::chrono::milliseconds time_limit;
};

// A client with a fixed whole-exchange limit. Cheap to copy; holds no connection: each
// exchange opens its own.
class ModelHttpClient {
 public:
  std::chrono::milliseconds time_limit() const { return options_.time_limit; }

  // One exchange of `request` with this client's limit and stop token (those of `request`
  // are replaced). The body is read whole when `read_body(status)` answers true (null:
  // always). Failure texts: those of common/http.h.
  http::Outcome fetch(http::Request request,
                      const std::function<bool(int status)>& read_body = nullptr) const;

 private:
  friend Result<ModelHttpClient> build_model_http_client(const ModelHttpOptions& options);
  explicit ModelHttpClient(ModelHttpOptions options) : options_(std::move(options)) {}
  ModelHttpOptions options_;
};

// A new client whose whole-exchange limit is options.time_limit (120 s unless a test says
// otherwise). Every call makes a new client. Error: "builder error" when the limit is not
// positive (a client cannot be made without one); the HTTP layer reports a handle it cannot
// make as the same text when an exchange starts.
Result<ModelHttpClient> build_model_http_client(const ModelHttpOptions& options = {});

// The base a provider is reached at: `override_base` (tests and the test host: scheme and
// host only, e.g. "http://127.0.0.1:8080") when it is not empty, else the public base.
std::string_view cloud_base_or(std::string_view override_base, std::string_view public_base);

// The "message" of the "error" object of a service's error body, read strictly; the empty
// text when the body is not JSON, is not such an object, has no "error" (or a null or
// non-object one), or no "message" (or a null one).
std::string api_error_message(std::string_view body);

// One generation request as the three cloud clients send it: POST `url` with `headers` and
// the JSON `body`, through a new client of build_model_http_client(options). Returns the
// whole body of a reply with a status from 200 to 299. Errors:
//   the client cannot be made            "builder error"
//   nothing sent or no head (limit incl., "Network error: " + the HTTP client's text
//   a request it cannot build, a redirect
//   to another origin)
//   a status outside 200..299            "<service> API error (HTTP <code>): <message>"
//                                         (api_error_message of its body; "" when unreadable)
//   the body cannot be read to its end   the HTTP client's own text (an error body longer
//   or is longer than 64 MiB              than 64 MiB included)
// The request is marked as carrying a secret, so it follows redirects only to its own origin.
struct CloudPost {
  std::string_view service;  // "Claude", "OpenAI", "Gemini"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
Result<std::string> post_cloud_request(const CloudPost& post, const ModelHttpOptions& options);

// "Network error: " + the client's text for a request that could not be built or sent; the
// text alone for a body that cannot be read.
std::string cloud_failure_text(const http::Failure& failure);

// The body of a chat-style request: {<max_tokens_key>:2048,"messages":[{"content":<prompt>,
// "role":"user"}],"model":<model>}, compact, keys in alphabetical order at every level (the
// caller's key sorts before "messages"). Error: the JSON writer's text for text that is not
// valid UTF-8.
Result<std::string> single_user_message_body(std::string_view max_tokens_key,
                                             std::string_view model, std::string_view prompt);

// A reply body read as the record T with the reply reader, which passes over any value in a
// key the record does not read (JsonRead<T> must be visible where this is used); "error
// decoding response body" for anything unreadable.
template <class T>
Result<T> decode_reply(std::string_view body) {
  auto parsed = parse_reply_json(body);
  if (!parsed) return fail(std::string(http::kDecodingErrorText));
  auto record = read_as<T>(*parsed);
  if (!record) return fail(std::string(http::kDecodingErrorText));
  return record;
}

// The trimmed answer (Unicode White_Space removed at both ends), or `empty_text` as the error
// when nothing remains.
Result<std::string> non_empty_answer(std::string_view answer, std::string_view empty_text);

}  // namespace quorvane
