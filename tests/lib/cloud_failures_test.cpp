// The failure texts the three cloud clients share, each on a real loopback exchange with the
// cloud stand-in, and the key check's network failures.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <tuple>

#include "claude/claude_client.h"
#include "cloud_standin.h"
#include "cloud/model_http.h"
#include "credentials/memory_store.h"
#include "google/google_client.h"
#include "lib/connection_tests.h"
#include "loopback_server.h"
#include "openai/openai_client.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using testing::CloudStandin;
using testing::StandinReply;
using testing::unused_loopback_port;

constexpr const char* kKey = "sk-very-secret-key-1234";

using Generate = std::function<Result<std::string>(std::string_view base, std::string_view key,
                                                   std::string_view model, std::string_view prompt,
                                                   const ModelHttpOptions&)>;

struct Provider {
  const char* service;  // its name in error texts
  const char* path;     // where its answers come from (model "m")
  Generate generate;
  const char* answer_body;  // a well-formed reply answering "ok"
};

const Provider kProviders[] = {
    {"Claude", "/v1/messages", generate_anthropic,
     R"({"content":[{"type":"text","text":"ok"}],"stop_reason":"end_turn"})"},
    {"OpenAI", "/v1/chat/completions", generate_openai,
     R"({"choices":[{"message":{"content":"ok"}}]})"},
    {"Gemini", "/v1beta/models/m:generateContent", generate_google,
     R"({"candidates":[{"content":{"parts":[{"text":"ok"}]}}]})"},
};

struct FailureCase {
  const char* name;
  int status;
  const char* body;  // nullptr: the provider's well-formed answer
  const char* content_type;
  bool ok;
  const char* expected;  // the answer, or the text after "<service> API error (HTTP <code>): "
                         // for a status outside 200..299, else the whole error text
};

const FailureCase kCases[] = {
    {"rate_limit_with_message", 429, R"({"error":{"message":"Slow down","type":"rate"}})",
     "application/json", false, "Slow down"},
    {"html_error_body", 500, "<html><body>Oops</body></html>", "text/html", false, ""},
    {"error_as_a_string", 400, R"({"error":"bad key"})", "application/json", false, ""},
    {"null_message", 503, R"({"error":{"message":null}})", "application/json", false, ""},
    {"message_not_text", 500, R"({"error":{"message":7}})", "application/json", false, ""},
    {"empty_error_body", 404, "", "text/plain", false, ""},
    {"created_counts_as_success", 201, nullptr, "application/json", true, "ok"},
    {"two_json_objects", 200, R"({"a":1} {"a":2})", "application/json", false,
     "error decoding response body"},
    {"html_success_body", 200, "<html></html>", "text/html", false, "error decoding response body"},
};

class CloudFailures
    : public ::testing::TestWithParam<std::tuple<const Provider*, const FailureCase*>> {};

TEST_P(CloudFailures, OnLoopback) {
  const auto& [provider, c] = GetParam();
  CloudStandin standin;
  standin.script(provider->path, StandinReply{c->status, c->body ? c->body : provider->answer_body,
                                              c->content_type});
  auto answer = provider->generate(standin.base(), kKey, "m", "prompt", {});
  ASSERT_EQ(answer.ok(), c->ok) << (answer ? *answer : answer.error());
  if (c->ok) {
    EXPECT_EQ(*answer, c->expected);
    return;
  }
  const bool api_error = c->status < 200 || c->status > 299;
  EXPECT_EQ(answer.error(), api_error ? std::string(provider->service) + " API error (HTTP " +
                                            std::to_string(c->status) + "): " + c->expected
                                      : std::string(c->expected));
  EXPECT_EQ(answer.error().find(kKey), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CloudFailures,
    ::testing::Combine(::testing::Values(&kProviders[0], &kProviders[1], &kProviders[2]),
                       ::testing::Values(&kCases[0], &kCases[1], &kCases[2], &kCases[3], &kCases[4],
                                         &kCases[5], &kCases[6], &kCases[7], &kCases[8])),
    [](const auto& p) {
      return std::string(std::get<0>(p.param)->service) + "_" + std::get<1>(p.param)->name;
    });

class CloudNetwork : public ::testing::TestWithParam<const Provider*> {};

TEST_P(CloudNetwork, RefusedConnectionIsANetworkError) {
  const Provider& provider = *GetParam();
  const std::string base = "http://127.0.0.1:" + std::to_string(unused_loopback_port());
  auto answer = provider.generate(base, kKey, "m", "prompt", {});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(),
            "Network error: error sending request for url (" + base + provider.path + ")");
}

// A key that cannot be sent in a header (a line break would forge another header) fails in
// sending, and nothing reaches the service.
TEST_P(CloudNetwork, KeyThatCannotGoInAHeaderIsANetworkError) {
  const Provider& provider = *GetParam();
  CloudStandin standin;
  auto answer = provider.generate(standin.base(), "sk-a\r\nx-forged: 1", "m", "prompt", {});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Network error: builder error");
  EXPECT_TRUE(standin.requests().empty());
}

// The 120 s limit, shortened: a service that never sends its head.
TEST_P(CloudNetwork, LimitBeforeTheHeadIsANetworkError) {
  const Provider& provider = *GetParam();
  CloudStandin standin;
  standin.script(provider.path, StandinReply{200, provider.answer_body, "application/json", 10s});
  const auto started = std::chrono::steady_clock::now();
  auto answer = provider.generate(standin.base(), kKey, "m", "prompt", ModelHttpOptions({}, 300ms));
  ASSERT_FALSE(answer);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(answer.error(), "Network error: error sending request for url (" + standin.base() +
                                provider.path + ")");
}

// The limit covers the body too: a reading failure is the client's own text, with no prefix.
TEST_P(CloudNetwork, LimitWhileReadingIsTheClientsText) {
  const Provider& provider = *GetParam();
  CloudStandin standin;
  StandinReply stalled{200, provider.answer_body};
  stalled.stall_body = true;
  standin.script(provider.path, stalled);
  auto answer = provider.generate(standin.base(), kKey, "m", "prompt", ModelHttpOptions({}, 300ms));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().rfind("error reading response body: ", 0), 0U) << answer.error();
}

// An exiting application stops a request long before its limit.
TEST_P(CloudNetwork, StopRequestEndsTheExchange) {
  const Provider& provider = *GetParam();
  CloudStandin standin;
  standin.script(provider.path, StandinReply{200, provider.answer_body, "application/json", 10s});
  std::stop_source stop;
  std::thread stopper([&stop] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  auto answer = provider.generate(standin.base(), kKey, "m", "prompt", stop.get_token());
  stopper.join();
  ASSERT_FALSE(answer);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

bool carries_key(const testing::StandinRequest& request) {
  for (const auto& [name, value] : request.headers) {
    if (value.find(kKey) != std::string::npos) return true;
  }
  return false;
}

// A redirect to another port is another origin: the exchange ends before the key is repeated
// there, as a network error naming the service's URL.
TEST_P(CloudNetwork, KeyNeverFollowsARedirectToAnotherOrigin) {
  const Provider& provider = *GetParam();
  CloudStandin elsewhere;
  CloudStandin standin;
  for (const int status : {301, 302, 307, 308}) {
    SCOPED_TRACE(status);
    StandinReply moved{status, ""};
    moved.location = elsewhere.base() + provider.path;
    standin.script(provider.path, moved);
    auto answer = provider.generate(standin.base(), kKey, "m", "prompt", {});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Network error: error sending request for url (" + standin.base() +
                                  provider.path + ")");
  }
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_P(CloudNetwork, RedirectWithinTheOriginIsFollowed) {
  const Provider& provider = *GetParam();
  CloudStandin standin;
  const std::string moved_path = std::string("/moved") + provider.path;
  for (const std::string& location : {moved_path, standin.base() + moved_path}) {
    SCOPED_TRACE(location);
    StandinReply moved{307, ""};
    moved.location = location;
    standin.script(provider.path, moved);
    standin.script(moved_path, StandinReply{200, provider.answer_body});
    auto answer = provider.generate(standin.base(), kKey, "m", "prompt", {});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "ok");
    EXPECT_EQ(standin.last_request().target, moved_path);
    EXPECT_TRUE(carries_key(standin.last_request()));
  }
}

INSTANTIATE_TEST_SUITE_P(Providers, CloudNetwork,
                         ::testing::Values(&kProviders[0], &kProviders[1], &kProviders[2]),
                         [](const auto& p) { return std::string(p.param->service); });

TEST(ModelHttpClient, BuildsWithTheWholeExchangeLimit) {
  auto client = build_model_http_client();
  ASSERT_TRUE(client);
  EXPECT_EQ(client->time_limit(), 120s);
  auto unusable = build_model_http_client(ModelHttpOptions({}, 0ms));
  ASSERT_FALSE(unusable);
  EXPECT_EQ(unusable.error(), "builder error");
}

TEST(ApiErrorMessage, OnlyTheMessageOfAnErrorObject) {
  EXPECT_EQ(api_error_message(R"({"error":{"message":"X","code":1}})"), "X");
  EXPECT_EQ(api_error_message(R"({"error":null})"), "");
  EXPECT_EQ(api_error_message(R"({"error":{}})"), "");
  EXPECT_EQ(api_error_message(R"({"error":{"message":"X"},"error":{"message":"Y"}})"), "");
  EXPECT_EQ(api_error_message(R"(["error"])"), "");
  EXPECT_EQ(api_error_message(R"({"error":{"message":"X"}} trailing)"), "");
}

TEST(TestCloudNetwork, RefusedUnmadeAndStalledKeyChecks) {
  MemoryCredentialStore keychain;
  const std::string refused = "http://127.0.0.1:" + std::to_string(unused_loopback_port());
  TestResult down = test_cloud(keychain, "openai", std::string(kKey), refused);
  EXPECT_FALSE(down.ok);
  EXPECT_EQ(down.detail,
            "Network error: error sending request for url (" + refused + "/v1/models)");

  CloudStandin standin;
  TestResult unsendable = test_cloud(keychain, "anthropic", std::string("sk-a\nb"), standin.base());
  EXPECT_FALSE(unsendable.ok);
  EXPECT_EQ(unsendable.detail, "Network error: builder error");
  EXPECT_TRUE(standin.requests().empty());

  standin.script("/v1beta/models", StandinReply{200, "{}", "application/json", 10s});
  TestResult slow = test_cloud(keychain, "google", std::string(kKey), standin.base(),
                               ModelHttpOptions({}, 300ms));
  EXPECT_FALSE(slow.ok);
  EXPECT_EQ(slow.detail,
            "Network error: error sending request for url (" + standin.base() + "/v1beta/models)");
}

// The key check, typed key and saved key alike, never takes the key to another origin.
TEST(TestCloudNetwork, KeyCheckNeverFollowsARedirectToAnotherOrigin) {
  MemoryCredentialStore keychain;
  ASSERT_TRUE(set_credential(keychain, kOpenaiKeyAccount, kKey));
  CloudStandin elsewhere;
  CloudStandin standin;
  const std::tuple<const char*, const char*, std::optional<std::string>> cases[] = {
      {"anthropic", "/v1/models", std::string(kKey)},
      {"openai", "/v1/models", std::nullopt},
      {"google", "/v1beta/models", std::string(kKey)},
  };
  for (const auto& [provider, path, typed] : cases) {
    SCOPED_TRACE(provider);
    StandinReply moved{307, ""};
    moved.location = elsewhere.base() + path;
    standin.script(path, moved);
    const std::string sent_to = standin.base() + std::string(path) +
                                (std::string(provider) == "anthropic" ? "?limit=1" : "");
    TestResult result = test_cloud(keychain, provider, typed, standin.base());
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.detail, "Network error: error sending request for url (" + sent_to + ")");

    moved.location = std::string("/moved") + path;
    standin.script(path, moved);
    standin.script(std::string("/moved") + path, StandinReply{200, "{}"});
    EXPECT_EQ(test_cloud(keychain, provider, typed, standin.base()).detail, "API key is valid.");
    EXPECT_TRUE(carries_key(standin.last_request()));
  }
  EXPECT_TRUE(elsewhere.requests().empty());
}

}  // namespace
}  // namespace quorvane
