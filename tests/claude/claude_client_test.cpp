#include "claude/claude_client.h"

#include <gtest/gtest.h>

#include "cloud_standin.h"

namespace quorvane {
namespace {

using testing::CloudStandin;
using testing::StandinReply;

TEST(ClaudeRequest, BodyIsCompactWithSortedKeys) {
  auto body = anthropic_request_body("claude-x", "Say \"hi\"\nà");
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(*body, R"({"max_tokens":2048,"messages":[{"content":"Say \"hi\"\nà","role":"user"}],)"
                   R"("model":"claude-x"})");
}

struct AnswerCase {
  const char* name;
  const char* reply;
  bool ok;
  const char* expected;  // the answer or the error text
};

class ClaudeAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(ClaudeAnswer, FromReplyBody) {
  const AnswerCase& c = GetParam();
  Result<std::string> answer = fail("");
  auto reply = read_messages_response(c.reply);
  answer = reply ? anthropic_answer(*reply) : Result<std::string>(reply.err());
  ASSERT_EQ(answer.ok(), c.ok) << (answer ? *answer : answer.error());
  EXPECT_EQ(answer ? *answer : answer.error(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClaudeAnswer,
    ::testing::Values(
        AnswerCase{"refusal_ignores_blocks",
                   R"({"content":[{"type":"text","text":"A"}],"stop_reason":"refusal"})", false,
                   "Claude declined to answer this request."},
        AnswerCase{"text_blocks_joined_around_other_types",
                   R"({"content":[{"type":"text","text":"A"},{"type":"tool_use","id":"t"},)"
                   R"({"type":"Text","text":"C"},{"type":"text","text":"B"}]})",
                   true, "A\nB"},
        AnswerCase{"empty_text_block_keeps_its_line_feed",
                   R"({"content":[{"type":"text","text":"A"},{"type":"text"},)"
                   R"({"type":"text","text":"B"}]})",
                   true, "A\n\nB"},
        AnswerCase{"null_stop_reason_is_not_refusal",
                   R"({"content":[{"type":"text","text":" A "}],"stop_reason":null})", true, "A"},
        AnswerCase{"other_stop_reason",
                   R"({"content":[{"type":"text","text":"A"}],"stop_reason":"Refusal"})", true,
                   "A"},
        // A key the client does not read may hold any value a server sends.
        AnswerCase{"unread_huge_number",
                   R"({"content":[{"type":"text","text":"A"}],"usage":{"input_tokens":1e400}})",
                   true, "A"},
        AnswerCase{"empty_content", R"({"content":[]})", false,
                   "Claude returned an empty response."},
        AnswerCase{"blank_text", R"({"content":[{"type":"text","text":" \n\u3000 "}]})", false,
                   "Claude returned an empty response."},
        AnswerCase{"missing_content", R"({"stop_reason":"end_turn"})", false,
                   "error decoding response body"},
        AnswerCase{"null_text", R"({"content":[{"type":"text","text":null}]})", false,
                   "error decoding response body"},
        AnswerCase{"repeated_key", R"({"content":[],"content":[]})", false,
                   "error decoding response body"},
        AnswerCase{"two_objects", R"({"content":[]} {"content":[]})", false,
                   "error decoding response body"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ClaudeExchange, SendsHeadersAndBodyAndReturnsAnswer) {
  CloudStandin standin;
  auto answer = generate_anthropic(standin.base(), "sk-ant-secret", "claude-x", "Question?");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, testing::kStandinAnswer);
  const auto request = standin.last_request();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v1/messages");
  EXPECT_EQ(request.header("x-api-key"), "sk-ant-secret");
  EXPECT_EQ(request.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(request.header("content-type"), "application/json");
  EXPECT_EQ(request.headers.count("content-type"), 1U);
  EXPECT_FALSE(request.header("authorization").has_value());
  EXPECT_EQ(request.body,
            R"({"max_tokens":2048,"messages":[{"content":"Question?","role":"user"}],)"
            R"("model":"claude-x"})");
}

TEST(ClaudeExchange, ErrorStatusNamesClaudeAndRefusalTravelsTheWire) {
  CloudStandin standin;
  standin.script("/v1/messages", StandinReply{400, R"({"type":"error","error":{"type":)"
                                                   R"("invalid_request_error","message":"bad"}})"});
  auto failed = generate_anthropic(standin.base(), "k", "m", "p");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Claude API error (HTTP 400): bad");

  standin.script(
      "/v1/messages",
      StandinReply{200, R"({"content":[{"type":"text","text":"no"}],"stop_reason":"refusal"})"});
  auto refused = generate_anthropic(standin.base(), "k", "m", "p");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Claude declined to answer this request.");
}

}  // namespace
}  // namespace quorvane
