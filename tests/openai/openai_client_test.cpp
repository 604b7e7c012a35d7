/*
 * Checks the OpenAI chat client: the JSON request body built for a prompt, how an answer is drawn
 * from a reply body, and full exchanges with a local CloudStandin server whose last request is
 * inspected. Decoding (read_chat_response) and answer extraction (openai_answer) are tested as two
 * steps, so decoding errors stay distinct from empty-answer errors.
 */
#include "openai/openai_client.h"

#include <gtest/gtest.h>

#include "cloud_standin.h"

namespace quorvane {
namespace {

using testing::CloudStandin;
using testing::StandinReply;

TEST(OpenaiRequest, BodyIsCompactWithSortedKeys) {
  // The prompt holds a quote, a newline and a control byte, so the expected body shows each
  // escape; keys come out sorted with no spaces, and max_completion_tokens is always 2048.
  auto body = openai_request_body("gpt-x", "Say \"hi\"\n\x01");
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(*body, R"({"max_completion_tokens":2048,"messages":[{"content":"Say \"hi\"\n\u0001",)"
                   R"("role":"user"}],"model":"gpt-x"})");
}

struct AnswerCase {
  const char* name;
  const char* reply;
  bool ok;
  const char* expected;  // the answer or the error text
};

class OpenaiAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(OpenaiAnswer, FromReplyBody) {
  const AnswerCase& c = GetParam();
  auto reply = read_chat_response(c.reply);
  // A decoding failure is carried into the same Result type, so one comparison checks either step;
  // openai_answer runs only on a decoded reply.
  Result<std::string> answer = reply ? openai_answer(*reply) : Result<std::string>(reply.err());
  ASSERT_EQ(answer.ok(), c.ok) << (answer ? *answer : answer.error());
  EXPECT_EQ(answer ? *answer : answer.error(), c.expected);
}

// Only the first choice counts: null, absent or blank first content is an empty response even when
// a later choice has text. Any choice that fails to decode, such as a bare 7, fails the whole
// body. "  A\n" is trimmed to "A".
INSTANTIATE_TEST_SUITE_P(
    Cases, OpenaiAnswer,
    ::testing::Values(
        AnswerCase{"first_choice_trimmed",
                   R"({"choices":[{"message":{"content":"  A\n","role":"assistant"}},)"
                   R"({"message":{"content":"B"}}],"usage":{"total_tokens":3}})",
                   true, "A"},
        AnswerCase{"empty_choices", R"({"choices":[]})", false,
                   "OpenAI returned an empty response."},
        AnswerCase{"first_content_null_later_has_text",
                   R"({"choices":[{"message":{"content":null}},{"message":{"content":"B"}}]})",
                   false, "OpenAI returned an empty response."},
        AnswerCase{"first_content_absent",
                   R"({"choices":[{"message":{"refusal":"no"}},{"message":{"content":"B"}}]})",
                   false, "OpenAI returned an empty response."},
        AnswerCase{"blank_content", R"({"choices":[{"message":{"content":" \n "}}]})", false,
                   "OpenAI returned an empty response."},
        AnswerCase{"missing_choices", R"({"id":"x"})", false, "error decoding response body"},
        AnswerCase{"null_message", R"({"choices":[{"message":null}]})", false,
                   "error decoding response body"},
        AnswerCase{"later_choice_unreadable", R"({"choices":[{"message":{"content":"A"}},7]})",
                   false, "error decoding response body"}),
    [](const auto& p) { return std::string(p.param.name); });

// The key goes out only as a Bearer authorization header, never as x-api-key.
TEST(OpenaiExchange, SendsBearerKeyAndBody) {
  CloudStandin standin;
  auto answer = generate_openai(standin.base(), "sk-secret", "gpt-x", "Question?");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, testing::kStandinAnswer);
  const auto request = standin.last_request();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v1/chat/completions");
  EXPECT_EQ(request.header("authorization"), "Bearer sk-secret");
  EXPECT_EQ(request.header("content-type"), "application/json");
  EXPECT_FALSE(request.header("x-api-key").has_value());
  EXPECT_EQ(request.body,
            R"({"max_completion_tokens":2048,"messages":[{"content":"Question?","role":"user"}],)"
            R"("model":"gpt-x"})");
}

// A prompt of eight long passages goes out whole and unchanged.
TEST(OpenaiExchange, LongPromptArrivesWhole) {
  CloudStandin standin;
  std::string prompt;
  while (prompt.size() < 60000) prompt += "Clause 7.2 — the lessee’s \"notice\" period.\n";
  auto answer = generate_openai(standin.base(), "k", "gpt-x", prompt);
  ASSERT_TRUE(answer) << answer.error();
  // The expected body comes from the same builder, so the check is that 60000 bytes with quotes
  // and multibyte characters arrive uncut and unaltered.
  auto expected = openai_request_body("gpt-x", prompt);
  ASSERT_TRUE(expected);
  EXPECT_EQ(standin.last_request().body, *expected);
}

TEST(OpenaiExchange, RateLimitCarriesTheServiceMessage) {
  CloudStandin standin;
  // A scripted 429 reply: the error text joins the status with error.message from the body; the
  // code field is left out.
  standin.script("/v1/chat/completions",
                 StandinReply{429, R"({"error":{"code":"rate_limit","message":"Slow down"}})"});
  auto failed = generate_openai(standin.base(), "k", "m", "p");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "OpenAI API error (HTTP 429): Slow down");
}

}  // namespace
}  // namespace quorvane
