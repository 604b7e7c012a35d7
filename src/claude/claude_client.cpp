/*
 * Sends one prompt to the Messages API and turns the reply into answer text. generate_anthropic
 * builds the body, posts it through post_cloud_request, decodes the 2xx body with decode_reply,
 * which uses the JsonRead specializations below, and hands the record to anthropic_answer. Nothing
 * is shared between calls.
 */
#include "claude/claude_client.h"

#include <utility>

#include "common/json.h"

namespace quorvane {

template <>
struct JsonRead<ContentBlock> {
  static Result<ContentBlock> read(const JsonValue& value) {
    auto object = ObjectReader::of(value);
    if (!object) return object.err();
    auto type = object->required<std::string>("type");
    if (!type) return type.err();
    auto text = object->optional<std::string>("text", std::string());
    if (!text) return text.err();
    return ContentBlock{std::move(*type), std::move(*text)};
  }
};

// Each element of "content" goes through JsonRead<ContentBlock>, so one block lacking "type" fails
// the whole reply, which decode_reply reports as the decoding error.
template <>
struct JsonRead<MessagesResponse> {
  static Result<MessagesResponse> read(const JsonValue& value) {
    auto object = ObjectReader::of(value);
    if (!object) return object.err();
    auto content = object->required<std::vector<ContentBlock>>("content");
    if (!content) return content.err();
    auto stop_reason = object->optional<std::optional<std::string>>("stop_reason", std::nullopt);
    if (!stop_reason) return stop_reason.err();
    return MessagesResponse{std::move(*content), std::move(*stop_reason)};
  }
};

Result<std::string> anthropic_request_body(std::string_view model, std::string_view prompt) {
  return single_user_message_body("max_tokens", model, prompt);
}

Result<MessagesResponse> read_messages_response(std::string_view body) {
  return decode_reply<MessagesResponse>(body);
}

std::vector<std::string> collect_text_blocks(const std::vector<ContentBlock>& blocks) {
  std::vector<std::string> texts;
  for (const auto& block : blocks) {
    if (block.type == "text") texts.push_back(block.text);
  }
  return texts;
}

Result<std::string> anthropic_answer(const MessagesResponse& reply) {
  // Checked before the content, so any text a refused reply carries is dropped.
  if (reply.stop_reason && *reply.stop_reason == "refusal") {
    return fail(std::string(kClaudeRefusalText));
  }
  std::string joined;
  // The flag puts a line feed only between texts: blocks "a" and "b" give "a\nb".
  bool first = true;
  for (const auto& text : collect_text_blocks(reply.content)) {
    if (!first) joined += '\n';
    joined += text;
    first = false;
  }
  // Trimming comes after joining: texts "" and " " join to "\n ", which trims to nothing and
  // yields kClaudeEmptyText.
  return non_empty_answer(joined, kClaudeEmptyText);
}

Result<std::string> generate_anthropic(std::string_view base, std::string_view api_key,
                                       std::string_view model, std::string_view prompt,
                                       const ModelHttpOptions& options) {
  // The body is built first, so text that is not valid UTF-8 fails before anything is sent.
  auto body = anthropic_request_body(model, prompt);
  if (!body) return body.err();
  auto reply_body =
      post_cloud_request(CloudPost{"Claude",
                                   std::string(base) + std::string(kAnthropicMessagesPath),
                                   {{"x-api-key", std::string(api_key)},
                                    {"anthropic-version", std::string(kAnthropicVersion)},
                                    {"content-type", "application/json"}},
                                   std::move(*body)},
                         options);
  if (!reply_body) return reply_body.err();
  // Reached only with a 2xx body, since post_cloud_request turns other statuses into errors.
  auto reply = read_messages_response(*reply_body);
  if (!reply) return reply.err();
  return anthropic_answer(*reply);
}

}  // namespace quorvane
