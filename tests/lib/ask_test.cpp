// The ask command through the dispatcher against the local and cloud stand-ins: an answer
// cited from the one document that holds it, the three fixed answers, a failed generation,
// the cloud providers with their audit destination and model.
#include "lib/ask.h"
#include "documents_fixture.h"

namespace quorvane::testing {
namespace {

constexpr const char* kIndemnityQuestion =
    "How many years does the indemnity clause survive termination of this agreement?";

class AskTest : public DocumentsTest {
 protected:
  void SetUp() override {
    DocumentsTest::SetUp();
    import({fixture("lease.txt"), fixture("astral.md")});
  }

  Json answered(const std::string& question, bool use_cloud = false) {
    Answer answer = ask(question, use_cloud);
    EXPECT_TRUE(answer.ok) << answer.text;
    return answer.ok ? Json::parse(answer.text) : Json();
  }

  std::vector<AuditEntry> answered_entries() {
    std::vector<AuditEntry> found;
    for (auto& entry : audit()) {
      if (entry.action == "question_answered") found.push_back(entry);
    }
    return found;
  }
};

TEST_F(AskTest, AnswerCitesThePassageThatHoldsItFirst) {
  Json result = answered(kIndemnityQuestion);
  EXPECT_EQ(result["user"]["role"], "user");
  EXPECT_EQ(result["user"]["content"], kIndemnityQuestion);
  EXPECT_EQ(result["assistant"]["role"], "assistant");
  const Json& citations = result["assistant"]["citations"];
  ASSERT_EQ(citations.size(), 4U);  // three passages of the lease and one of the exhibit
  EXPECT_EQ(citations[0]["docName"], "astral.md");
  EXPECT_EQ(citations[0]["locator"], "excerpt 1");
  EXPECT_NE(citations[0]["snippet"].get<std::string>().find("indemnity clause survives"),
            std::string::npos);
  // The model saw the same passages, numbered alike.
  EXPECT_NE(result["assistant"]["content"].get<std::string>().find(
                "[1] Source: astral.md \u00b7 excerpt 1"),
            std::string::npos);
  const std::string prompt = ollama_.last_body("/api/generate");
  EXPECT_NE(prompt.find("QUESTION: " + std::string(kIndemnityQuestion)), std::string::npos);

  const auto entries = answered_entries();
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0].destination, "local");
  EXPECT_EQ(entries[0].model, "qwen3:8b");
  EXPECT_EQ(entries[0].detail, kIndemnityQuestion);
  ASSERT_EQ(messages().size(), 2U);
}

TEST_F(AskTest, LongQuestionIsCutInTheAuditDetail) {
  const std::string question = std::string(239, 'q') + "\u00e9 and more";  // é spans 240-241
  answered(question);
  const auto entries = answered_entries();
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0].detail, std::string(239, 'q') + "\u2026");
  EXPECT_EQ(messages().front().content, question);
}

TEST_F(AskTest, RefusedAuditEntryStillStoresTheAnswer) {
  with_db([](const Connection& db) {
    ASSERT_TRUE(
        db.execute("CREATE TEMP TRIGGER refuse_audit BEFORE INSERT ON audit_log "
                   "BEGIN SELECT RAISE(ABORT, 'audit refused'); END"));
  });
  Json result = answered(kIndemnityQuestion);
  EXPECT_EQ(result["assistant"]["citations"].size(), 4U);
  const auto stored = messages();
  ASSERT_EQ(stored.size(), 2U);
  EXPECT_EQ(stored[1].id, result["assistant"]["id"]);
  EXPECT_TRUE(answered_entries().empty());
}

struct FixedCase {
  const char* name;
  bool server_down;
  bool empty_matter;
  bool use_cloud;
  std::string_view answer;
};

class FixedAnswers : public DocumentsTest, public ::testing::WithParamInterface<FixedCase> {};

TEST_P(FixedAnswers, AreStoredWithoutCitationsOrAuditEntry) {
  const FixedCase& c = GetParam();
  if (!c.empty_matter) import({fixture("astral.md")});
  // A configured provider does not matter while the cloud switch is off.
  ASSERT_TRUE(set_credential(*keychain_, "claude_api_key", "sk-ant-test"));
  if (c.server_down) ollama_.stop();
  const auto audit_before = audit().size();
  Answer answer = ask(kIndemnityQuestion, c.use_cloud);
  ASSERT_TRUE(answer.ok) << answer.text;
  Json result = Json::parse(answer.text);
  EXPECT_EQ(result["assistant"]["content"], std::string(c.answer));
  EXPECT_TRUE(result["assistant"]["citations"].empty());
  EXPECT_EQ(audit().size(), audit_before);
  EXPECT_EQ(messages().size(), 2U);
  EXPECT_EQ(ollama_.request_count("/api/generate"), 0);
  EXPECT_TRUE(cloud_.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Ask, FixedAnswers,
    ::testing::Values(FixedCase{"ServerDown", true, false, false, kEngineUnreachableAnswer},
                      FixedCase{"ServerDownWithCloud", true, false, true, kEngineUnreachableAnswer},
                      FixedCase{"NoPassages", false, true, false, kNoIndexedTextAnswer},
                      FixedCase{"CloudSwitchedOff", false, false, true, kCloudNotConfiguredAnswer}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(AskTest, CloudOnButNoKeyGivesTheCloudAnswerAfterEmbedding) {
  setting("cloud_enabled", "true");
  Json result = answered(kIndemnityQuestion, true);
  EXPECT_EQ(result["assistant"]["content"], std::string(kCloudNotConfiguredAnswer));
  EXPECT_EQ(ollama_.last_body("/api/embeddings").find("indemnity") != std::string::npos, true);
}

// A failed request after the question was stored: the command's error is the client's text,
// the question stays without an answer, and nothing is audited.
struct RequestFailure {
  const char* name;
  const char* route;
  int status;
  const char* text;
};

class FailedRequests : public AskTest, public ::testing::WithParamInterface<RequestFailure> {};

TEST_P(FailedRequests, LeaveTheQuestionWithoutAnswer) {
  RouteSwitches failing;
  failing.status = GetParam().status;
  ollama_.set_route(GetParam().route, failing);
  Answer answer = ask(kIndemnityQuestion);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.text, GetParam().text);
  const auto stored = messages();
  ASSERT_EQ(stored.size(), 1U);
  EXPECT_EQ(stored[0].role, "user");
  EXPECT_TRUE(answered_entries().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Ask, FailedRequests,
    ::testing::Values(RequestFailure{"Generation", "/api/generate", 500,
                                     "Ollama generate HTTP 500 Internal Server Error"},
                      RequestFailure{"QuestionEmbedding", "/api/embeddings", 404,
                                     "Ollama embeddings HTTP 404 Not Found"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct CloudCase {
  const char* provider;  // the stored cloud_provider text
  const char* account;
  const char* model_key;
  const char* path_part;  // where the stand-in saw the request
};

class CloudAnswers : public AskTest, public ::testing::WithParamInterface<CloudCase> {};

TEST_P(CloudAnswers, GoToTheChosenProviderAndAreAuditedWithItsModel) {
  const CloudCase& c = GetParam();
  setting("cloud_enabled", "true");
  setting("cloud_provider", c.provider);
  setting(c.model_key, "model-under-test");
  ASSERT_TRUE(set_credential(*keychain_, c.account, "key-1234"));
  Json result = answered(kIndemnityQuestion, true);
  EXPECT_EQ(result["assistant"]["content"], kStandinAnswer);
  EXPECT_EQ(result["assistant"]["citations"].size(), 4U);
  ASSERT_EQ(cloud_.requests().size(), 1U);
  EXPECT_NE(cloud_.requests()[0].target.find(c.path_part), std::string::npos);
  EXPECT_NE(cloud_.requests()[0].body.find("QUESTION: "), std::string::npos);
  EXPECT_EQ(ollama_.request_count("/api/generate"), 0);
  const auto entries = answered_entries();
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0].destination, c.provider);
  EXPECT_EQ(entries[0].model, "model-under-test");
}

INSTANTIATE_TEST_SUITE_P(
    Ask, CloudAnswers,
    ::testing::Values(CloudCase{"anthropic", "claude_api_key", "claude_model", "/v1/messages"},
                      CloudCase{"openai", "openai_api_key", "openai_model", "/v1/chat/completions"},
                      CloudCase{"google", "google_api_key", "google_model",
                                "model-under-test:generate"},
                      // Any other text is answered by Anthropic and audited as stored.
                      CloudCase{"OpenAI", "claude_api_key", "claude_model", "/v1/messages"}),
    [](const auto& param_info) { return std::string(param_info.param.provider); });

TEST_F(AskTest, LocalAnswerWhenCloudIsNotAskedForEvenIfConfigured) {
  setting("cloud_enabled", "true");
  ASSERT_TRUE(set_credential(*keychain_, "claude_api_key", "key-1234"));
  answered(kIndemnityQuestion, false);
  EXPECT_TRUE(cloud_.requests().empty());
  EXPECT_EQ(answered_entries().at(0).destination, "local");
}

}  // namespace
}  // namespace quorvane::testing
