// Replies that never end, against every client that reads a reply whole: the local model
// server's generation and embedding, the three cloud services (answers and error bodies) and
// the release's checksum list. Each must give up at its limit with the client's body-reading
// text, promptly, without the process growing past a few times that limit.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <tuple>

#include "../db/db_fixture.h"
#include "claude/claude_client.h"
#include "cloud/model_http.h"
#include "endless_standin.h"
#include "engine/engine_folder.h"
#include "engine/engine_setup.h"
#include "google/google_client.h"
#include "ollama/ollama_client.h"
#include "openai/openai_client.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using testing::EndlessStandin;
using testing::TempDir;

constexpr const char* kModelLimitText =
    "error reading response body: the body is longer than the limit of 64 MiB";
constexpr const char* kChecksumLimitText =
    "error reading response body: the body is longer than the limit of 1 MiB";

// Each exchange gets a limit that a regression would run into instead of hanging the test.
constexpr auto kGuard = 60s;

struct Client {
  const char* name;
  const char* path;  // where its reply comes from
  int status;        // of the endless reply
  const char* expected;
  std::function<std::string(const std::string& base)> run;  // the error text, or "(ok)"
};

std::string text_of(const Result<std::string>& result) {
  return result ? "(ok)" : result.error();
}

const Client kClients[] = {
    {"generation", "/api/generate", 200, kModelLimitText,
     [](const std::string& base) {
       return text_of(generate_local_within(base, "m", "p", kGuard, {}));
     }},
    {"embedding", "/api/embeddings", 200, kModelLimitText,
     [](const std::string& base) {
       auto embedding = embed_text(base, "m", "p", {});
       return embedding ? std::string("(ok)") : embedding.error();
     }},
    {"claude_answer", "/v1/messages", 200, kModelLimitText,
     [](const std::string& base) {
       return text_of(generate_anthropic(base, "k", "m", "p", ModelHttpOptions({}, kGuard)));
     }},
    {"openai_error_body", "/v1/chat/completions", 500, kModelLimitText,
     [](const std::string& base) {
       return text_of(generate_openai(base, "k", "m", "p", ModelHttpOptions({}, kGuard)));
     }},
    {"gemini_answer", "/v1beta/models/m:generateContent", 200, kModelLimitText,
     [](const std::string& base) {
       return text_of(generate_google(base, "k", "m", "p", ModelHttpOptions({}, kGuard)));
     }},
    {"gemini_error_body", "/v1beta/models/m:generateContent", 429, kModelLimitText,
     [](const std::string& base) {
       return text_of(generate_google(base, "k", "m", "p", ModelHttpOptions({}, kGuard)));
     }},
    {"checksum_list", "/v0.31.1/sha256sum.txt", 200, kChecksumLimitText,
     [](const std::string& base) {
       TempDir dir;
       auto done = download_engine_release(dir.path(), {.release_base = base, .limit = kGuard}, {});
       return done ? std::string("(ok)") : done.error();
     }},
};

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

class EndlessReply
    : public ::testing::TestWithParam<std::tuple<const Client*, EndlessStandin::Length>> {};

// ctest runs each case in a process of its own, so the peak belongs to this case alone.
TEST_P(EndlessReply, EndsAtTheLimitWithBoundedMemory) {
  const auto& [client, length] = GetParam();
  EndlessStandin standin;
  standin.endless(client->path, client->status, length);
  // The release archive itself arrives whole; only the list after it is endless.
  standin.fixed("/" + std::string(kEngineReleaseVersion) + "/" + std::string(kEngineNames.asset),
                200, "archive bytes");
  ASSERT_TRUE(standin.start());

  const long peak_before = peak_rss_kib();
  const auto started = std::chrono::steady_clock::now();
  const std::string text = client->run(standin.url());
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const long grown_mib = (peak_rss_kib() - peak_before) / 1024;

  EXPECT_EQ(text, client->expected);
  EXPECT_LT(elapsed, 20s);
  // The 64 MiB body and the copies made while it grew; a sanitizer build keeps the freed
  // copies a while longer (about 320 MiB in all). Unbounded, the process grows by about
  // 100 MiB each second.
  EXPECT_LT(grown_mib, 512) << "the process grew by " << grown_mib << " MiB";
  std::printf("peak grew by %ld MiB in %lld ms\n", grown_mib,
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
}

INSTANTIATE_TEST_SUITE_P(
    Clients, EndlessReply,
    ::testing::Combine(::testing::Values(&kClients[0], &kClients[1], &kClients[2], &kClients[3],
                                         &kClients[4], &kClients[5], &kClients[6]),
                       ::testing::Values(EndlessStandin::Length::None,
                                         EndlessStandin::Length::Huge)),
    [](const auto& p) {
      return std::string(std::get<0>(p.param)->name) +
             (std::get<1>(p.param) == EndlessStandin::Length::None ? "_chunked" : "_huge_length");
    });

}  // namespace
}  // namespace quorvane
