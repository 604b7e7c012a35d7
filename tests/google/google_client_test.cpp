/*
 * Tests the Gemini client in three layers: the JSON request body, the model name placed in the URL
 * path, and the answer drawn from a reply body. One exchange also goes over HTTP to CloudStandin.
 * That exchange checks the request as CloudStandin recorded it: method, target, headers and body.
 */
#include "google/google_client.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "cloud_standin.h"

namespace quorvane {
namespace {

using testing::CloudStandin;
using testing::StandinReply;

TEST(GoogleRequest, BodyHasNoModelAndSortedKeys) {
  // Only the quotes get escaped; '/' and 'à' pass through unchanged, and the body carries no model
  // field.
  auto body = google_request_body("Say \"hi\"/à");
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(*body, R"({"contents":[{"parts":[{"text":"Say \"hi\"/à"}]}],)"
                   R"("generationConfig":{"maxOutputTokens":2048}})");
}

// The model goes into the path as a URL parser takes it: the bytes a path may not hold are
// percent-encoded, everything else (':', '/', '%', '@') stays as written.
TEST(GoogleRequest, ModelNameInThePath) {
  // Each pair is a model name as given and the path segment expected between "models/" and
  // ":generateContent".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"gemini-x", "gemini-x"},
      {"gemini 2.5", "gemini%202.5"},
      {"a\"b<c>d`e{f}g", "a%22b%3Cc%3Ed%60e%7Bf%7Dg"},
      {"a?b#c", "a%3Fb%23c"},  // never a query or a fragment
      {"tab\tnl\ndel\x7f", "tab%09nl%0Adel%7F"},
      {"mod\xc3\xa8le", "mod%C3%A8le"},
      {"tuned/m:1@x%41", "tuned/m:1@x%41"},
  };
  for (const auto& [model, path] : cases) {
    EXPECT_EQ(google_generate_url("https://h", model),
              "https://h/v1beta/models/" + path + ":generateContent");
  }
}

// One reply body, whether reading it should succeed, and the text to compare against.
struct AnswerCase {
  const char* name;
  const char* reply;
  bool ok;
  const char* expected;  // the answer or the error text
};

class GoogleAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(GoogleAnswer, FromReplyBody) {
  const AnswerCase& c = GetParam();
  auto reply = read_generate_response(c.reply);
  // A failure to decode the body becomes the answer's error, so decoding errors and empty-answer
  // errors are checked by the same comparison.
  Result<std::string> answer = reply ? google_answer(*reply) : Result<std::string>(reply.err());
  ASSERT_EQ(answer.ok(), c.ok) << (answer ? *answer : answer.error());
  EXPECT_EQ(answer ? *answer : answer.error(), c.expected);
}

// Only the first candidate counts. Its text parts are joined and non-text parts are skipped; "
// Hel" + "lo " gives "Hello", so the ends are trimmed. A missing candidates, content or parts
// field gives the empty-response error, but an explicit null for candidates, parts or text fails
// decoding.
INSTANTIATE_TEST_SUITE_P(
    Cases, GoogleAnswer,
    ::testing::Values(
        AnswerCase{"parts_concatenated",
                   R"({"candidates":[{"content":{"parts":[{"text":" Hel"},{"inlineData":{}},)"
                   R"({"text":"lo "}]}},{"content":{"parts":[{"text":"X"}]}}]})",
                   true, "Hello"},
        AnswerCase{"no_candidates", R"({"promptFeedback":{"blockReason":"SAFETY"}})", false,
                   "Gemini returned an empty response."},
        AnswerCase{
            "first_candidate_without_content",
            R"({"candidates":[{"finishReason":"SAFETY"},{"content":{"parts":[{"text":"X"}]}}]})",
            false, "Gemini returned an empty response."},
        AnswerCase{"null_content", R"({"candidates":[{"content":null}]})", false,
                   "Gemini returned an empty response."},
        AnswerCase{"content_without_parts", R"({"candidates":[{"content":{"role":"model"}}]})",
                   false, "Gemini returned an empty response."},
        AnswerCase{"null_candidates", R"({"candidates":null})", false,
                   "error decoding response body"},
        AnswerCase{"null_parts", R"({"candidates":[{"content":{"parts":null}}]})", false,
                   "error decoding response body"},
        AnswerCase{"null_text", R"({"candidates":[{"content":{"parts":[{"text":null}]}}]})", false,
                   "error decoding response body"}),
    [](const auto& p) { return std::string(p.param.name); });

// The key travels in the x-goog-api-key header rather than the URL, and the body matches
// google_request_body's output.
TEST(GoogleExchange, ModelInPathAndKeyInHeader) {
  CloudStandin standin;
  auto answer = generate_google(standin.base(), "AIza-secret", "gemini-x", "Question?");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, testing::kStandinAnswer);
  const auto request = standin.last_request();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v1beta/models/gemini-x:generateContent");
  EXPECT_EQ(request.header("x-goog-api-key"), "AIza-secret");
  EXPECT_EQ(request.header("content-type"), "application/json");
  EXPECT_EQ(request.body, R"({"contents":[{"parts":[{"text":"Question?"}]}],)"
                          R"("generationConfig":{"maxOutputTokens":2048}})");
}

// Encoding also holds on the wire: the blank reaches the server as %20.
TEST(GoogleExchange, ModelWithABlankIsSentEncoded) {
  CloudStandin standin;
  auto answer = generate_google(standin.base(), "AIza-secret", "my model", "Q");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(standin.last_request().target, "/v1beta/models/my%20model:generateContent");
}

}  // namespace
}  // namespace quorvane
