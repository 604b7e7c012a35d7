// test_cloud as the settings dialog meets it: through the test host, whose --cloud-base sends
// every provider to the cloud stand-in on loopback.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../testhost/host_client.h"
#include "../testhost/host_process.h"
#include "cloud_standin.h"
#include "common/json.h"

namespace quorvane {
namespace {

using testing::CloudStandin;
using testing::HostClient;
using testing::HostProcess;
using testing::StandinReply;
using testing::TempDir;

class TestCloudCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    process_ = std::make_unique<HostProcess>(
        dir_.path(), true, std::vector<std::string>{"--cloud-base", standin_.base()});
    host_ = HostClient(process_->line());
  }

  // The command's TestResult as {ok, detail}.
  std::pair<bool, std::string> test(const Json& args) const {
    const Json result = host_.ok("test_cloud", args.dump());
    if (!result.is_object()) return {false, "(no result)"};
    EXPECT_EQ(result.size(), 2U) << result.dump();
    return {result.at("ok").get<bool>(), result.at("detail").get<std::string>()};
  }

  void save_keys(const Json& keys) const {
    Json input = {{"ollamaUrl", "http://127.0.0.1:1"},
                  {"genModel", "g"},
                  {"embedModel", "e"},
                  {"cloudEnabled", true},
                  {"cloudProvider", "anthropic"},
                  {"claudeModel", "c"},
                  {"openaiModel", "o"},
                  {"googleModel", "gm"}};
    input.update(keys);
    host_.ok("save_settings", Json{{"input", input}}.dump());
  }

  CloudStandin standin_;
  TempDir dir_;
  std::unique_ptr<HostProcess> process_;
  HostClient host_;
};

TEST_F(TestCloudCommand, ProviderIsMatchedExactly) {
  save_keys({{"claudeApiKey", "sk-ant-saved"}});
  EXPECT_EQ(test({{"provider", "Anthropic"}}),
            std::make_pair(false, std::string("Unknown provider: Anthropic")));
  EXPECT_EQ(test({{"provider", "anthropic "}, {"apiKey", "k"}}),
            std::make_pair(false, std::string("Unknown provider: anthropic ")));
  EXPECT_TRUE(standin_.requests().empty());
  // A missing provider is the shell's argument error, not a result.
  EXPECT_EQ(host_.refused("test_cloud", R"({"apiKey":"k"})"),
            "invalid args `provider` for command `test_cloud`: command test_cloud missing "
            "required key provider");
}

TEST_F(TestCloudCommand, BlankTypedKeyFallsBackToTheSavedKey) {
  save_keys({{"claudeApiKey", "sk-ant-saved"}});
  EXPECT_EQ(test({{"provider", "anthropic"}, {"apiKey", " \t\u3000"}}),
            std::make_pair(true, std::string("API key is valid.")));
  auto request = standin_.last_request();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/v1/models?limit=1");
  EXPECT_EQ(request.header("x-api-key"), "sk-ant-saved");
  EXPECT_EQ(request.header("anthropic-version"), "2023-06-01");
  EXPECT_TRUE(request.body.empty());

  // Absent and null mean the same.
  EXPECT_TRUE(test({{"provider", "anthropic"}, {"apiKey", nullptr}}).first);
  EXPECT_EQ(standin_.last_request().header("x-api-key"), "sk-ant-saved");
}

TEST_F(TestCloudCommand, TypedKeyIsTrimmedUsedAndNeverSaved) {
  save_keys({{"openaiApiKey", "sk-saved"}});
  EXPECT_TRUE(test({{"provider", "openai"}, {"apiKey", "  sk-typed\n"}}).first);
  auto request = standin_.last_request();
  EXPECT_EQ(request.target, "/v1/models");
  EXPECT_EQ(request.header("authorization"), "Bearer sk-typed");
  EXPECT_FALSE(request.header("x-api-key").has_value());

  const Json settings = host_.ok("get_settings");
  EXPECT_EQ(settings.at("openaiKeyHint"), "…aved");

  EXPECT_TRUE(test({{"provider", "google"}, {"apiKey", "AIza-typed"}}).first);
  request = standin_.last_request();
  EXPECT_EQ(request.target, "/v1beta/models");
  EXPECT_EQ(request.header("x-goog-api-key"), "AIza-typed");
}

TEST_F(TestCloudCommand, NoKeyTypedAndNoneSaved) {
  const std::string kNoKey = "No API key saved yet.";
  EXPECT_EQ(test({{"provider", "google"}}), std::make_pair(false, kNoKey));
  EXPECT_EQ(test({{"provider", "openai"}, {"apiKey", "   "}}), std::make_pair(false, kNoKey));
  // A key removed by saving the empty text is no key either.
  save_keys({{"claudeApiKey", "sk-ant-saved"}});
  save_keys({{"claudeApiKey", ""}});
  EXPECT_EQ(test({{"provider", "anthropic"}}), std::make_pair(false, kNoKey));
  EXPECT_TRUE(standin_.requests().empty());
}

TEST_F(TestCloudCommand, StatusesAreJudgedAlone) {
  struct Case {
    const char* provider;
    const char* path;
    int status;
    bool ok;
    const char* detail;
  };
  const Case cases[] = {
      {"anthropic", "/v1/models", 200, true, "API key is valid."},
      {"anthropic", "/v1/models", 401, false, "Invalid API key."},
      {"anthropic", "/v1/models", 403, false, "This API key lacks permission."},
      {"anthropic", "/v1/models", 400, false, "Unexpected response from Anthropic (HTTP 400)."},
      {"openai", "/v1/models", 204, false, "Unexpected response from OpenAI (HTTP 204)."},
      {"openai", "/v1/models", 201, false, "Unexpected response from OpenAI (HTTP 201)."},
      {"openai", "/v1/models", 500, false, "Unexpected response from OpenAI (HTTP 500)."},
      {"openai", "/v1/models", 401, false, "Invalid API key."},
      {"openai", "/v1/models", 403, false, "This API key lacks permission."},
      {"google", "/v1beta/models", 400, false, "Invalid API key."},
      {"google", "/v1beta/models", 401, false, "Invalid API key."},
      {"google", "/v1beta/models", 403, false, "Invalid API key."},
      {"google", "/v1beta/models", 402, false, "Unexpected response from Google (HTTP 402)."},
      {"google", "/v1beta/models", 429, false, "Unexpected response from Google (HTTP 429)."},
  };
  const std::string key = "sk-secret-never-shown";
  for (const Case& c : cases) {
    standin_.script(c.path, StandinReply{c.status, R"({"error":{"message":"bad"}})"});
    const auto [ok, detail] = test({{"provider", c.provider}, {"apiKey", key}});
    EXPECT_EQ(ok, c.ok) << c.provider << " " << c.status;
    EXPECT_EQ(detail, c.detail) << c.provider << " " << c.status;
    EXPECT_EQ(detail.find(key), std::string::npos);
  }
}

}  // namespace
}  // namespace quorvane
