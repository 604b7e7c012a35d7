// One matter from import to a marked passage, through the test host as a real child process
// over loopback HTTP, with the local model server and cloud stand-ins: import the fixtures,
// ask, open the cited passage, lose the file, answer in the cloud.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "../support/cloud_standin.h"
#include "../support/ollama_standin.h"
#include "common/json.h"
#include "host_client.h"
#include "host_process.h"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;

std::string fixture(const std::string& name) {
  return std::string(QUORVANE_FIXTURES_DIR) + "/" + name;
}

// The UTF-16 length of a UTF-8 text: characters beyond U+FFFF count twice.
std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) == 0x80) continue;
    units += byte >= 0xF0 ? 2 : 1;
  }
  return units;
}

class AskFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ollama_.start());
    // The documents live in the test's folder so that one can be moved away.
    for (const char* name : {"lease.pdf", "lease.docx", "astral.md"}) {
      fs::copy_file(fixture(name), docs_.path() / name);
    }
    host_ = std::make_unique<HostProcess>(data_.path(), true,
                                          std::vector<std::string>{"--cloud-base", cloud_.base()},
                                          std::vector<std::string>{"OLLAMA_URL=" + ollama_.url()});
    client_ = HostClient(host_->line());
    matter_ = client_.ok("create_matter", R"({"name":"Harbor Point"})")["id"];
  }

  Json ask(const std::string& question, bool use_cloud) {
    return client_.ok(
        "ask",
        Json({{"matterId", matter_}, {"question", question}, {"useCloud", use_cloud}}).dump());
  }

  TempDir data_, docs_;
  OllamaStandin ollama_;
  CloudStandin cloud_;
  std::unique_ptr<HostProcess> host_;
  HostClient client_;
  std::string matter_;
};

TEST_F(AskFlowTest, ImportAskAndOpenTheCitedPassage) {
  std::vector<std::string> paths;
  for (const char* name : {"lease.pdf", "lease.docx", "astral.md"}) {
    paths.push_back((docs_.path() / name).string());
  }
  Json documents =
      client_.ok("import_documents", Json({{"matterId", matter_}, {"paths", paths}}).dump());
  ASSERT_EQ(documents.size(), 3U);
  EXPECT_EQ(documents[0]["chunkCount"], 3);
  EXPECT_EQ(documents[1]["chunkCount"], 3);
  EXPECT_EQ(documents[2]["chunkCount"], 1);
  const auto imported = client_.audit_entries("documents_imported");
  ASSERT_EQ(imported.size(), 1U);
  EXPECT_EQ(imported[0]["detail"], "3 file(s): lease.pdf, lease.docx, astral.md");
  EXPECT_EQ(imported[0]["model"], "nomic-embed-text");

  Json result = ask("How long does the indemnity clause survive termination?", false);
  const Json& citations = result["assistant"]["citations"];
  ASSERT_EQ(citations.size(), 7U);
  EXPECT_EQ(citations[0]["docName"], "astral.md");
  const std::string snippet = citations[0]["snippet"];

  // The click on the source: the current file, the passage marked in UTF-16 units. The
  // exhibit is one passage, so the mark starts at 0 and spans the whole text, in which the
  // characters beyond the Basic Multilingual Plane count twice.
  const Json request = {{"documentId", citations[0]["docId"]}, {"snippet", snippet}};
  Json view = client_.ok("get_document_view", request.dump());
  EXPECT_EQ(view["mode"], "full");
  const std::string text = view["fullText"];
  const auto end = text.find("seven years.");
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(view["matchOffset"], 0);
  EXPECT_EQ(view["matchLen"], utf16_length(std::string_view(text).substr(0, end + 12)));

  // The file moved away: the stored passages instead, with the note.
  fs::rename(docs_.path() / "astral.md", docs_.path() / "moved.md");
  view = client_.ok("get_document_view", request.dump());
  EXPECT_EQ(view["mode"], "chunks");
  EXPECT_EQ(view["note"],
            "The original file could not be found on disk \u2014 showing the indexed passages "
            "instead.");
  EXPECT_EQ(view["note"].get<std::string>().size(), 86U);
  // And a re-index of it says why it cannot.
  EXPECT_EQ(
      client_.refused("reindex_document", Json({{"documentId", citations[0]["docId"]}}).dump()),
      "No such file or directory");
}

TEST_F(AskFlowTest, CloudAnswerIsAuditedWithItsDestinationAndModel) {
  client_.ok(
      "import_documents",
      Json({{"matterId", matter_}, {"paths", {(docs_.path() / "astral.md").string()}}}).dump());
  Json saved = client_.ok("get_settings");
  saved["cloudEnabled"] = true;
  saved["cloudProvider"] = "openai";
  saved["openaiModel"] = "gpt-test";
  saved["openaiApiKey"] = "sk-test-1234";
  client_.ok("save_settings", Json({{"input", saved}}).dump());
  Json result = ask("Which clause survives termination?", true);
  EXPECT_EQ(result["assistant"]["content"], kStandinAnswer);
  EXPECT_EQ(result["assistant"]["citations"].size(), 1U);
  const auto answered = client_.audit_entries("question_answered");
  ASSERT_EQ(answered.size(), 1U);
  EXPECT_EQ(answered[0]["destination"], "openai");
  EXPECT_EQ(answered[0]["model"], "gpt-test");
}

TEST_F(AskFlowTest, FailedGenerationKeepsTheQuestionOnly) {
  client_.ok(
      "import_documents",
      Json({{"matterId", matter_}, {"paths", {(docs_.path() / "astral.md").string()}}}).dump());
  RouteSwitches failing;
  failing.status = 503;
  ollama_.set_route("/api/generate", failing);
  const std::string args =
      Json({{"matterId", matter_}, {"question", "Anything?"}, {"useCloud", false}}).dump();
  EXPECT_EQ(client_.refused("ask", args), "Ollama generate HTTP 503 Service Unavailable");
  Json stored = client_.ok("list_messages", Json({{"matterId", matter_}}).dump());
  ASSERT_EQ(stored.size(), 1U);
  EXPECT_EQ(stored[0]["role"], "user");
}

TEST_F(AskFlowTest, StopSignalEndsTheHostWithTransfersInFlight) {
  const std::string exhibit = (docs_.path() / "astral.md").string();
  ASSERT_EQ(client_
                .ok("import_documents",
                    Json({{"matterId", matter_}, {"paths", {exhibit}}}).dump())[0]["chunkCount"]
                .get<int>(),
            1);

  // A generation, an embedding and a model pull, each waiting on a server that never answers.
  auto wait_in_flight = [&](const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ollama_.in_flight(path) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ollama_.in_flight(path) > 0;
  };
  RouteSwitches never;
  never.stall = true;
  ollama_.set_route("/api/generate", never);
  ollama_.set_route("/api/pull", never);
  auto asking = std::async(std::launch::async, [&] {
    return client_.invoke(
        "ask", Json({{"matterId", matter_}, {"question", "rent"}, {"useCloud", false}}).dump(), 60);
  });
  ASSERT_TRUE(wait_in_flight("/api/generate"));
  ollama_.set_route("/api/embeddings", never);
  auto testing_server =
      std::async(std::launch::async, [&] { return client_.invoke("test_ollama", "{}", 60); });
  ASSERT_TRUE(wait_in_flight("/api/embeddings"));
  auto pulling = std::async(std::launch::async,
                            [&] { return client_.invoke("pull_required_models", "{}", 60); });
  ASSERT_TRUE(wait_in_flight("/api/pull"));

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(host_->terminate(SIGTERM), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The host is gone: each waiting call ends without an answer of the command's own.
  for (auto* call : {&asking, &testing_server, &pulling}) {
    EXPECT_NE(call->get().status, 200);
  }
}

}  // namespace
}  // namespace quorvane::testing
