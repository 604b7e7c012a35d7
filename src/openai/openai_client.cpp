/*
 * Sends one prompt to the Chat Completions endpoint and reads the answer back. The JsonRead
 * specializations let decode_reply read the reply strictly from the outside in: the response needs
 * "choices", each choice needs "message", and each message's "content" may be left out.
 * generate_openai builds the body, posts it through post_cloud_request, decodes the reply and
 * picks the answer.
 */
#include "openai/openai_client.h"

#include <utility>

#include "common/json.h"

namespace quorvane {

template <>
struct JsonRead<ChatMessage> {
  static Result<ChatMessage> read(const JsonValue& value) {
    auto object = ObjectReader::of(value);
    if (!object) return object.err();
    // The nested optional accepts both an absent key and a null value as no content. A content of
    // any other non-text type is an error.
    auto content = object->optional<std::optional<std::string>>("content", std::nullopt);
    if (!content) return content.err();
    return ChatMessage{std::move(*content)};
  }
};

template <>
struct JsonRead<ChatChoice> {
  static Result<ChatChoice> read(const JsonValue& value) {
    auto object = ObjectReader::of(value);
    if (!object) return object.err();
    // A choice without "message" makes the whole reply fail to decode.
    auto message = object->required<ChatMessage>("message");
    if (!message) return message.err();
    return ChatChoice{std::move(*message)};
  }
};

template <>
struct JsonRead<ChatResponse> {
  static Result<ChatResponse> read(const JsonValue& value) {
    auto object = ObjectReader::of(value);
    if (!object) return object.err();
    auto choices = object->required<std::vector<ChatChoice>>("choices");
    if (!choices) return choices.err();
    return ChatResponse{std::move(*choices)};
  }
};

Result<std::string> openai_request_body(std::string_view model, std::string_view prompt) {
  // Only the token-cap field name is specific to OpenAI. The rest of the body comes from the
  // shared helper.
  return single_user_message_body("max_completion_tokens", model, prompt);
}

Result<ChatResponse> read_chat_response(std::string_view body) {
  return decode_reply<ChatResponse>(body);
}

Result<std::string> openai_answer(const ChatResponse& reply) {
  std::string answer;
  // A null or absent content becomes "", and so does an empty choice list. non_empty_answer then
  // gives kOpenaiEmptyText for it.
  if (!reply.choices.empty()) answer = reply.choices.front().message.content.value_or("");
  return non_empty_answer(answer, kOpenaiEmptyText);
}

Result<std::string> generate_openai(std::string_view base, std::string_view api_key,
                                    std::string_view model, std::string_view prompt,
                                    const ModelHttpOptions& options) {
  auto body = openai_request_body(model, prompt);
  if (!body) return body.err();
  auto reply_body =
      post_cloud_request(CloudPost{"OpenAI",
                                   std::string(base) + std::string(kOpenaiChatPath),
                                   {{"authorization", "Bearer " + std::string(api_key)},
                                    {"content-type", "application/json"}},
                                   std::move(*body)},
                         options);
  if (!reply_body) return reply_body.err();
  auto reply = read_chat_response(*reply_body);
  if (!reply) return reply.err();
  return openai_answer(*reply);
}

}  // namespace quorvane
