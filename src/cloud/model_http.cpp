#include "cloud/model_http.h"

#include <optional>

#include "common/json.h"
#include "common/whitespace.h"

namespace quorvane {

http::Outcome ModelHttpClient::fetch(http::Request request,
                                     const std::function<bool(int status)>& read_body) const {
  request.timeout = options_.time_limit;
  request.stop = options_.stop;
  return http::fetch(request, read_body);
}

Result<ModelHttpClient> build_model_http_client(const ModelHttpOptions& options) {
  if (options.time_limit.count() <= 0) return fail(std::string(http::kBuilderErrorText));
  return ModelHttpClient(options);
}

std::string_view cloud_base_or(std::string_view override_base, std::string_view public_base) {
  return override_base.empty() ? public_base : override_base;
}

namespace {

// The "message" of an error body; an error for anything that is not the expected shape,
// which the caller turns into the empty message.
Result<std::string> read_error_message(std::string_view body) {
  auto parsed = parse_reply_json(body);
  if (!parsed) return parsed.err();
  auto top = ObjectReader::of(*parsed);
  if (!top) return top.err();
  auto error = top->find("error");
  if (!error) return error.err();
  if (*error == nullptr || (*error)->is_null()) return std::string();
  auto detail = ObjectReader::of(**error);
  if (!detail) return detail.err();
  auto message = detail->optional<std::optional<std::string>>("message", std::nullopt);
  if (!message) return message.err();
  return message->value_or(std::string());
}

}  // namespace

std::string api_error_message(std::string_view body) {
  return read_error_message(body).value_or(std::string());
}

std::string cloud_failure_text(const http::Failure& failure) {
  // The client exists by now, so a request it refuses to build (a key that cannot go in a
  // header) failed in sending.
  if (failure.kind != http::FailureKind::Body) return "Network error: " + failure.text;
  return failure.text;
}

Result<std::string> post_cloud_request(const CloudPost& post, const ModelHttpOptions& options) {
  auto client = build_model_http_client(options);
  if (!client) return client.err();

  http::Request request;
  request.method = "POST";
  request.url = post.url;
  request.headers = post.headers;
  request.body = post.body;
  request.headers_carry_secret = true;  // every service's key travels in a header
  http::Outcome outcome = client->fetch(std::move(request));

  const bool head_arrived = !outcome.failure || outcome.failure->kind == http::FailureKind::Body;
  const int status = outcome.head.status;
  if (head_arrived && (status < 200 || status > 299)) {
    // An error body longer than the limit is reported as such: a service does not send
    // 64 MiB to explain an error.
    if (outcome.failure && outcome.failure->over_limit) return fail(outcome.failure->text);
    // An error body that cannot be read to its end otherwise carries no message.
    const std::string message = outcome.failure ? std::string() : api_error_message(outcome.body);
    return fail(std::string(post.service) + " API error (HTTP " + std::to_string(status) +
                "): " + message);
  }
  if (outcome.failure) return fail(cloud_failure_text(*outcome.failure));
  return std::move(outcome.body);
}

Result<std::string> single_user_message_body(std::string_view max_tokens_key,
                                             std::string_view model, std::string_view prompt) {
  Json message = Json::object();
  message["content"] = std::string(prompt);
  message["role"] = "user";
  Json body = Json::object();
  body[std::string(max_tokens_key)] = 2048;
  body["messages"] = Json::array({std::move(message)});
  body["model"] = std::string(model);
  return to_json_text(body);
}

Result<std::string> non_empty_answer(std::string_view answer, std::string_view empty_text) {
  const std::string_view trimmed = trim_white_space(answer);
  if (trimmed.empty()) return fail(std::string(empty_text));
  return std::string(trimmed);
}

}  // namespace quorvane
