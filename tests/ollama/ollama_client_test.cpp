#include "ollama/ollama_client.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "loopback_server.h"
#include "ollama_standin.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using quorvane::testing::OllamaStandin;
using quorvane::testing::RouteSwitches;

const std::string kDecoding = "error decoding response body";

// A loopback address nothing listens on.
std::string dead_url() {
  return "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port());
}

RouteSwitches with_status(int status) {
  RouteSwitches s;
  s.status = status;
  return s;
}

RouteSwitches with_body(std::string body) {
  RouteSwitches s;
  s.body = std::move(body);
  return s;
}

class OllamaClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(standin_.start()); }
  OllamaStandin standin_;
};

TEST_F(OllamaClientTest, PingIsTrueOnlyForASuccessStatus) {
  struct Case {
    std::optional<int> status;
    bool expected;
  };
  for (const auto& c : std::vector<Case>{
           {std::nullopt, true}, {204, true}, {299, true}, {404, false}, {500, false}}) {
    SCOPED_TRACE(c.status.value_or(200));
    standin_.set_route("/api/tags", c.status ? with_status(*c.status) : RouteSwitches{});
    EXPECT_EQ(ping_ollama(standin_.url()), c.expected);
  }
  EXPECT_FALSE(ping_ollama(dead_url()));
  EXPECT_FALSE(ping_ollama("not a url"));
  EXPECT_FALSE(ping_ollama(""));
}

TEST_F(OllamaClientTest, EmbeddingSendsTheRequestRecordAndReadsTheVector) {
  auto vector = embed_text(standin_.url(), "nomic-embed-text", "ping");
  ASSERT_TRUE(vector) << vector.error();
  EXPECT_EQ(*vector, testing::standin_embedding("ping"));
  EXPECT_EQ(standin_.last_body("/api/embeddings"),
            R"({"model":"nomic-embed-text","prompt":"ping"})");
}

// Every outcome of one embedding exchange, on a real loopback exchange.
TEST_F(OllamaClientTest, EmbeddingOutcomes) {
  struct Case {
    std::string name;
    RouteSwitches switches;
    std::optional<std::vector<float>> vector;  // nullopt: the error below
    std::string error;
  };
  const std::vector<Case> cases = {
      {"404", with_status(404), {}, "Ollama embeddings HTTP 404 Not Found"},
      {"500", with_status(500), {}, "Ollama embeddings HTTP 500 Internal Server Error"},
      {"599", with_status(599), {}, "Ollama embeddings HTTP 599 <unknown status code>"},
      {"empty list", with_body(R"({"embedding":[]})"), std::vector<float>{}, ""},
      {"integer and fraction", with_body(R"({"embedding":[1,2.5]})"),
       std::vector<float>{1.0F, 2.5F}, ""},
      {"exponent", with_body(R"({"embedding":[1e2,-2.5E-1]})"), std::vector<float>{100.0F, -0.25F},
       ""},
      {"other keys", with_body(R"({"model":null,"embedding":[0.5],"x":[{}]})"),
       std::vector<float>{0.5F}, ""},
      {"blanks around", with_body(" \t{\"embedding\":[3]}\r\n "), std::vector<float>{3.0F}, ""},
      {"any value in unread keys",
       with_body(R"({"x":1e400,"embedding":[1],"y":{"z":[-1e999,1)" + std::string(400, '9') +
                 "]}}"),
       std::vector<float>{1.0F}, ""},
      {"a number past a double in the list",
       with_body(R"({"embedding":[1,1e400]})"),
       {},
       kDecoding},
      {"byte-order mark", with_body("\xEF\xBB\xBF{\"embedding\":[1]}"), {}, kDecoding},
      {"form feed after", with_body("{\"embedding\":[1]}\f"), {}, kDecoding},
      {"no embedding", with_body(R"({"other":[1]})"), {}, kDecoding},
      {"null embedding", with_body(R"({"embedding":null})"), {}, kDecoding},
      {"null element", with_body(R"({"embedding":[1,null]})"), {}, kDecoding},
      {"text element", with_body(R"({"embedding":[1,"2"]})"), {}, kDecoding},
      {"repeated key", with_body(R"({"embedding":[1],"embedding":[2]})"), {}, kDecoding},
      {"two objects", with_body(R"({"embedding":[1]}{"embedding":[2]})"), {}, kDecoding},
      {"not JSON", with_body("<html>busy</html>"), {}, kDecoding},
      {"empty body", with_body(""), {}, kDecoding},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin_.set_route("/api/embeddings", c.switches);
    auto result = embed_text(standin_.url(), "m", "text");
    if (c.vector) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(*result, *c.vector);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

TEST_F(OllamaClientTest, GenerationOutcomes) {
  struct Case {
    std::string name;
    RouteSwitches switches;
    Result<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"500", with_status(500), fail("Ollama generate HTTP 500 Internal Server Error")},
      {"404", with_status(404), fail("Ollama generate HTTP 404 Not Found")},
      {"blank answer", with_body("{\"response\":\" \\n \\n\\t\",\"done\":true}"), std::string()},
      {"word in blanks", with_body(R"({"model":"m","response":"  word  ","done":true})"),
       std::string("word")},
      {"Unicode blanks", with_body("{\"response\":\"\\u3000\\u00a0Yes.\\u2029\"}"),
       std::string("Yes.")},
      {"two objects", with_body(R"({"response":"a","done":false}{"response":"b","done":true})"),
       fail(kDecoding)},
      {"null response", with_body(R"({"response":null})"), fail(kDecoding)},
      {"any value in unread keys",
       with_body(R"({"response":"a","context":[1,1e400],"done":1e999})"), std::string("a")},
      {"no response", with_body(R"({"done":true})"), fail(kDecoding)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin_.set_route("/api/generate", c.switches);
    auto result = generate_local(standin_.url(), "m", "p");
    ASSERT_EQ(result.ok(), c.expected.ok()) << (result ? *result : result.error());
    if (result) {
      EXPECT_EQ(*result, *c.expected);
    } else {
      EXPECT_EQ(result.error(), c.expected.error());
    }
  }
}

TEST_F(OllamaClientTest, GenerationSendsStreamFalseAndGetsTheStandInAnswer) {
  const std::string prompt =
      "[1] Source: Lease.pdf · excerpt 1\nRent is due.\n\n\n\nQUESTION: When?";
  auto answer = generate_local(standin_.url(), "qwen3:8b", prompt);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "Stand-in answer from qwen3:8b. Sources: [1] Source: Lease.pdf · excerpt 1");
  EXPECT_EQ(
      standin_.last_body("/api/generate"),
      R"({"model":"qwen3:8b","prompt":"[1] Source: Lease.pdf · excerpt 1\nRent is due.\n\n\n\nQUESTION: When?","stream":false})");
}

TEST_F(OllamaClientTest, RefusedConnectionGivesTheSendingTextWithTheFullUrl) {
  const std::string url = dead_url();
  auto embedding = embed_text(url, "m", "t");
  ASSERT_FALSE(embedding);
  EXPECT_EQ(embedding.error(), "error sending request for url (" + url + "/api/embeddings)");
  auto answer = generate_local(url, "m", "p");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "error sending request for url (" + url + "/api/generate)");
}

TEST_F(OllamaClientTest, AddressIsUsedUnchangedSoATrailingSlashDoublesIt) {
  auto embedding = embed_text(standin_.url() + "/", "m", "t");
  ASSERT_FALSE(embedding);  // "//api/embeddings" is no route of the server
  EXPECT_EQ(embedding.error(), "Ollama embeddings HTTP 404 Not Found");
  EXPECT_EQ(standin_.request_count("/api/embeddings"), 0);
}

// The 180-second limit, shown with a short one: a generation that answers too late fails
// with the client's sending text and does not wait for the answer.
TEST_F(OllamaClientTest, GenerationLimitCoversTheWholeExchange) {
  RouteSwitches late;
  late.delay = 3s;
  standin_.set_route("/api/generate", late);
  const auto start = std::chrono::steady_clock::now();
  auto answer = generate_local_within(standin_.url(), "m", "p", 200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "error sending request for url (" + standin_.url() + "/api/generate)");
  EXPECT_EQ(kGenerateTimeLimit, 180s);
}

TEST_F(OllamaClientTest, StopRequestEndsStalledCallsPromptly) {
  RouteSwitches stalled;
  stalled.stall = true;
  standin_.set_route("/api/embeddings", stalled);
  standin_.set_route("/api/generate", stalled);
  standin_.set_route("/api/tags", stalled);
  std::stop_source source;
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    source.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  std::thread ping([&] { EXPECT_FALSE(ping_ollama(standin_.url(), source.get_token())); });
  std::thread generate(
      [&] { EXPECT_FALSE(generate_local(standin_.url(), "m", "p", source.get_token())); });
  EXPECT_FALSE(embed_text(standin_.url(), "m", "t", source.get_token()));
  ping.join();
  generate.join();
  stopper.join();
  // The stop comes after 200 ms. Unstopped, the generation and the embedding would wait for
  // minutes and the probe for its own limit, so the bound stays below that limit.
  static_assert(kPingTimeLimit > 4s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

// The stand-in's vectors must rank text by shared words, or retrieval tests mean nothing.
TEST(OllamaStandinTest, EmbeddingsAreDeterministicUnitVectorsThatRankBySharedWords) {
  const auto question = testing::standin_embedding("When is the RENT due under the lease?");
  const auto related = testing::standin_embedding(
      "The tenant shall pay rent monthly; rent is due on the first day under this lease.");
  const auto unrelated =
      testing::standin_embedding("The hearing was adjourned by the court until spring.");
  auto dot = [](const std::vector<float>& a, const std::vector<float>& b) {
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) sum += static_cast<double>(a[i]) * b[i];
    return sum;
  };
  EXPECT_EQ(question.size(), 768U);
  EXPECT_NEAR(dot(question, question), 1.0, 1e-5);
  EXPECT_GT(dot(question, related), dot(question, unrelated) + 0.2);
  EXPECT_EQ(testing::standin_embedding("rent due"), testing::standin_embedding("Rent, DUE!"));
  EXPECT_EQ(testing::standin_embedding(" .,"), std::vector<float>(768, 0.0F));
}

TEST(OllamaStandinTest, UnknownModelIsNotFound) {
  OllamaStandin standin;
  standin.set_models({"nomic-embed-text", "qwen3:8b"});
  ASSERT_TRUE(standin.start());
  EXPECT_TRUE(embed_text(standin.url(), "nomic-embed-text:latest", "x"));
  auto missing = embed_text(standin.url(), "all-minilm", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Ollama embeddings HTTP 404 Not Found");
  EXPECT_TRUE(generate_local(standin.url(), "qwen3:8b", "x"));
}

// The stand-in as a program: it listens where OLLAMA_HOST says, as the real server does, and
// ends on SIGTERM.
TEST(OllamaStandinTest, ProgramListensOnOllamaHostAndEndsOnSigterm) {
  const int port = testing::unused_loopback_port();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::string program = QUORVANE_OLLAMA_STANDIN;
  std::string flag = "--models";
  std::string models = "nomic-embed-text";
  std::string host = "OLLAMA_HOST=127.0.0.1:" + std::to_string(port);
  char* argv[] = {program.data(), flag.data(), models.data(), nullptr};
  char* envp[] = {host.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string line;
  char c = 0;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(fds[0]);
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(line, "listening on " + url);
  EXPECT_TRUE(ping_ollama(url));
  auto vector = embed_text(url, "nomic-embed-text", "rent due");
  ASSERT_TRUE(vector) << vector.error();
  EXPECT_EQ(*vector, testing::standin_embedding("rent due"));
  EXPECT_FALSE(embed_text(url, "all-minilm", "x"));
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace quorvane
