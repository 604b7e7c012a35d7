/*
 * Builds a Gemini generateContent request, sends it and reads the answer text back out.
 * generate_google drives the whole path. google_request_body makes the JSON body, and
 * google_generate_url makes the address with the model percent-encoded. post_cloud_request sends
 * both with the key header, read_generate_response decodes the reply through the JsonRead
 * specialisations below, and google_answer joins the first candidate's texts. Each step returns
 * its error at once, so no later step runs on a failed one, and calls share no state.
 */
#include "google/google_client.h"

#include <utility>

#include "common/json.h"

namespace quorvane {

// Each reader takes one level of the reply: a missing key takes the default given, and an error
// from a nested reader is passed up unchanged.
template <>
struct JsonRead<google::Part> {
  static Result<google::Part> read(const JsonValue& value) {
    auto object = ObjectReader::of(value);
    if (!object) return object.err();
    auto text = object->optional<std::string>("text", std::string());
    if (!text) return text.err();
    return google::Part{std::move(*text)};
  }
};

template <>
struct JsonRead<google::Content> {
  static Result<google::Content> read(const JsonValue& value) {
    auto object = ObjectReader::of(value);
    if (!object) return object.err();
    auto parts = object->optional<std::vector<google::Part>>("parts", {});
    if (!parts) return parts.err();
    return google::Content{std::move(*parts)};
  }
};

template <>
struct JsonRead<google::Candidate> {
  static Result<google::Candidate> read(const JsonValue& value) {
    auto object = ObjectReader::of(value);
    if (!object) return object.err();
    // The inner optional lets a null "content" read as none, just like a missing one.
    auto content = object->optional<std::optional<google::Content>>("content", std::nullopt);
    if (!content) return content.err();
    return google::Candidate{std::move(*content)};
  }
};

template <>
struct JsonRead<google::GenerateResponse> {
  static Result<google::GenerateResponse> read(const JsonValue& value) {
    auto object = ObjectReader::of(value);
    if (!object) return object.err();
    auto candidates = object->optional<std::vector<google::Candidate>>("candidates", {});
    if (!candidates) return candidates.err();
    return google::GenerateResponse{std::move(*candidates)};
  }
};

Result<std::string> google_request_body(std::string_view prompt) {
  // Keys in alphabetical order at every level; the model travels in the path.
  Json part = Json::object();
  part["text"] = std::string(prompt);
  Json content = Json::object();
  content["parts"] = Json::array({std::move(part)});
  Json config = Json::object();
  config["maxOutputTokens"] = 2048;
  Json body = Json::object();
  body["contents"] = Json::array({std::move(content)});
  body["generationConfig"] = std::move(config);
  return to_json_text(body);
}

namespace {

// The bytes a URL parser percent-encodes in a path: C0 controls, DEL and non-ASCII, and
// the path's own set. '?' and '#' are encoded too, so that a model name can never start a
// query or a fragment.
bool encoded_in_path(unsigned char byte) {
  // A blank (0x20) and every byte from 0x80 up are encoded, while '/' and ':' pass unchanged.
  if (byte <= 0x20 || byte >= 0x7F) return true;
  return std::string_view("\"#<>?`{}").find(static_cast<char>(byte)) != std::string_view::npos;
}

std::string percent_encode_path(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (encoded_in_path(byte)) {
      encoded += '%';
      // The high nibble, then the low one, in upper-case hex: byte 0xE9 gives 'E' then '9', so
      // "%E9".
      encoded += kDigits[byte >> 4];
      encoded += kDigits[byte & 0xF];
    } else {
      encoded += c;
    }
  }
  return encoded;
}

}  // namespace

std::string google_generate_url(std::string_view base, std::string_view model) {
  return std::string(base) + std::string(kGoogleModelsPath) + percent_encode_path(model) +
         std::string(kGoogleGenerateSuffix);
}

Result<google::GenerateResponse> read_generate_response(std::string_view body) {
  return decode_reply<google::GenerateResponse>(body);
}

Result<std::string> google_answer(const google::GenerateResponse& reply) {
  std::string answer;
  // Only the first candidate is read; if it is missing or has no content, the text stays empty and
  // the reply becomes kGeminiEmptyText.
  if (!reply.candidates.empty() && reply.candidates.front().content) {
    for (const auto& part : reply.candidates.front().content->parts) answer += part.text;
  }
  return non_empty_answer(answer, kGeminiEmptyText);
}

Result<std::string> generate_google(std::string_view base, std::string_view api_key,
                                    std::string_view model, std::string_view prompt,
                                    const ModelHttpOptions& options) {
  auto body = google_request_body(prompt);
  if (!body) return body.err();
  // The "Gemini" name is the service label used in this request's error texts.
  auto reply_body = post_cloud_request(
      CloudPost{"Gemini",
                google_generate_url(base, model),
                {{"x-goog-api-key", std::string(api_key)}, {"content-type", "application/json"}},
                std::move(*body)},
      options);
  if (!reply_body) return reply_body.err();
  auto reply = read_generate_response(*reply_body);
  if (!reply) return reply.err();
  return google_answer(*reply);
}

}  // namespace quorvane
