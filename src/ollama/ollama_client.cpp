/*
 * Talks to the local model server with one HTTP exchange per call. post_json serializes a JSON
 * body, posts it with a time limit and stop token, and returns the raw body only for a 2xx status.
 * embed_text and generate_local_within then read one field from that body. Any parse failure
 * becomes the single decoding error text. generate_local is generate_local_within with
 * kGenerateTimeLimit.
 */
#include "ollama/ollama_client.h"

#include "common/http.h"
#include "common/json.h"
#include "common/whitespace.h"

namespace quorvane {

namespace {

// The whole body of a successful POST of `body` to `url`, or the error text of the step that
// failed: the client's own texts, or `status_prefix` and the status line.
Result<std::string> post_json(std::string url, const Json& body, std::string_view status_prefix,
                              std::chrono::milliseconds limit, std::stop_token stop) {
  // The JSON writer can fail, for example on text that is not valid UTF-8. Its error is returned
  // before any request is made.
  auto text = to_json_text(body);
  if (!text) return text.err();
  http::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {{"content-type", "application/json"}};
  request.body = std::move(*text);
  request.timeout = limit;
  request.stop = std::move(stop);
  const http::Outcome outcome = http::fetch(request, http::is_success);
  // A failed exchange passes on the client's own text unchanged, with no prefix.
  if (!outcome.ok()) return fail(outcome.failure->text);
  if (!http::is_success(outcome.head.status)) {
    // A status outside 200–299 becomes the prefix followed by the status line, such as "Ollama
    // generate HTTP " plus the line for 500.
    return fail(std::string(status_prefix) + http::status_line(outcome.head.status));
  }
  return outcome.body;
}

Result<std::vector<float>> read_embed_resp(std::string_view body) {
  auto parsed = parse_reply_json(body);
  if (!parsed) return parsed.err();
  auto reader = ObjectReader::of(*parsed);
  if (!reader) return reader.err();
  // A missing or non-list "embedding" is an error. An empty list is accepted as a success.
  return reader->required<std::vector<float>>("embedding");
}

Result<std::string> read_gen_resp(std::string_view body) {
  auto parsed = parse_reply_json(body);
  if (!parsed) return parsed.err();
  auto reader = ObjectReader::of(*parsed);
  if (!reader) return reader.err();
  return reader->required<std::string>("response");
}

}  // namespace

bool ping_ollama(std::string_view url, std::stop_token stop) {
  http::Request request;
  request.url = std::string(url) + "/api/tags";
  request.timeout = kPingTimeLimit;
  request.stop = std::move(stop);
  // Every status is answered false here, so the result rests only on the head's status code.
  const http::Outcome outcome = http::fetch(request, [](int) { return false; });
  return outcome.ok() && http::is_success(outcome.head.status);
}

Result<std::vector<float>> embed_text(std::string_view url, std::string_view model,
                                      std::string_view text, std::stop_token stop) {
  Json body = Json::object();
  body["model"] = model;
  body["prompt"] = text;
  auto reply = post_json(std::string(url) + "/api/embeddings", body, "Ollama embeddings HTTP ",
                         kEmbedTimeLimit, std::move(stop));
  if (!reply) return reply.err();
  auto embedding = read_embed_resp(*reply);
  // The parser's detailed error is dropped, so every malformed reply gives the same error text.
  if (!embedding) return fail(std::string(http::kDecodingErrorText));
  return embedding;
}

Result<std::string> generate_local(std::string_view url, std::string_view model,
                                   std::string_view prompt, std::stop_token stop) {
  return generate_local_within(url, model, prompt, kGenerateTimeLimit, std::move(stop));
}

Result<std::string> generate_local_within(std::string_view url, std::string_view model,
                                          std::string_view prompt, std::chrono::milliseconds limit,
                                          std::stop_token stop) {
  Json body = Json::object();
  body["model"] = model;
  body["prompt"] = prompt;
  body["stream"] = false;
  auto reply = post_json(std::string(url) + "/api/generate", body, "Ollama generate HTTP ", limit,
                         std::move(stop));
  if (!reply) return reply.err();
  auto response = read_gen_resp(*reply);
  if (!response) return fail(std::string(http::kDecodingErrorText));
  // A "response" made only of white space comes back as an empty string, which still counts as a
  // success.
  return std::string(trim_white_space(*response));
}

}  // namespace quorvane
