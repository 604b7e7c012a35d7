// test_ollama through the test host, against the local model server stand-in.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../testhost/host_client.h"
#include "../testhost/host_process.h"
#include "loopback_server.h"
#include "ollama_standin.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using quorvane::testing::HostClient;
using quorvane::testing::HostProcess;
using quorvane::testing::OllamaStandin;
using quorvane::testing::RouteSwitches;
using quorvane::testing::TempDir;

// A test host whose settings point at `url` with fixed model names.
struct HostAt {
  explicit HostAt(const std::string& url)
      : process(dir.path(), true, {},
                {"OLLAMA_URL=" + url, "QUORVANE_GEN_MODEL=qwen3:8b",
                 "QUORVANE_EMBED_MODEL=nomic-embed-text"}),
        client(process.line()) {}
  TempDir dir;
  HostProcess process;
  HostClient client;
};

Json result(bool ok, const std::string& detail) {
  return Json{{"ok", ok}, {"detail", detail}};
}

TEST(TestOllamaTest, ServerDownAnswersWithoutTryingTheEmbedding) {
  OllamaStandin failing;
  RouteSwitches broken;
  broken.status = 500;
  failing.set_route("/api/tags", broken);
  ASSERT_TRUE(failing.start());
  const std::string dead = "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port());
  // An address without its scheme is no URL, though a server listens there.
  OllamaStandin listening;
  listening.set_models({"nomic-embed-text"});
  ASSERT_TRUE(listening.start());
  const std::string no_scheme = listening.url().substr(std::string("http://").size());
  for (const std::string& url : {failing.url(), dead, no_scheme}) {
    SCOPED_TRACE(url);
    HostAt host(url);
    EXPECT_EQ(host.client.ok("test_ollama"),
              result(false, "No Ollama server at " + url + ". Start it with `ollama serve`."));
  }
  EXPECT_EQ(failing.request_count("/api/tags"), 1);
  EXPECT_EQ(failing.request_count("/api/embeddings"), 0);
  EXPECT_EQ(listening.request_count("/api/tags"), 0);
}

TEST(TestOllamaTest, EmbeddingModelMissingNamesThePullCommand) {
  OllamaStandin standin;
  standin.set_models({"qwen3:8b"});
  ASSERT_TRUE(standin.start());
  HostAt host(standin.url());
  EXPECT_EQ(host.client.ok("test_ollama"),
            result(false,
                   "Server up, but embedding failed (Ollama embeddings HTTP 404 Not Found). Run "
                   "`ollama pull nomic-embed-text`."));
  EXPECT_EQ(standin.last_body("/api/embeddings"),
            R"({"model":"nomic-embed-text","prompt":"ping"})");
}

// The generation model is only named: a server without it still passes.
TEST(TestOllamaTest, SuccessNamesBothModels) {
  OllamaStandin standin;
  standin.set_models({"nomic-embed-text"});
  ASSERT_TRUE(standin.start());
  HostAt host(standin.url());
  EXPECT_EQ(host.client.ok("test_ollama"),
            result(true, "Connected. Models ready: qwen3:8b + nomic-embed-text."));
  EXPECT_EQ(standin.request_count("/api/generate"), 0);
}

// Commands that wait on the network must not hold up the others: with more stalled
// embeddings in flight than the asynchronous run time had threads (2 to 8), a further
// test_ollama still answers.
TEST(TestOllamaTest, AnswersWhileManyCommandsWaitOnAStalledServer) {
  constexpr int kStalled = 16;
  OllamaStandin standin(64);
  RouteSwitches stall;
  stall.stall_first = kStalled;
  standin.set_route("/api/embeddings", stall);
  ASSERT_TRUE(standin.start());
  HostAt host(standin.url());
  std::vector<std::thread> waiting;
  for (int i = 0; i < kStalled; ++i) {
    waiting.emplace_back([&] { (void)host.client.invoke("test_ollama", "{}", 60); });
  }
  // Generous limits: on a loaded two-core machine the threads take a while to get going.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (standin.in_flight("/api/embeddings") < kStalled &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(standin.in_flight("/api/embeddings"), kStalled) << "the run time ran out of threads";
  const auto reply = host.client.invoke("test_ollama", "{}", 30);
  EXPECT_EQ(reply.status, 200) << reply.body;
  if (reply.status == 200) {
    EXPECT_EQ(Json::parse(reply.body),
              result(true, "Connected. Models ready: qwen3:8b + nomic-embed-text."));
  }
  standin.stop();  // the stalled embeddings fail now, and their commands answer
  for (auto& thread : waiting) thread.join();
}

}  // namespace
}  // namespace quorvane
